# Assignment by reference: writes values into columns and rows of a table,
# adds and deletes columns, without copying the table.

set_cols <- function(tbl, cols, value, rows = NULL) {
  check_table(tbl)
  if (missing(value)) fail("`value` is missing; use NULL to delete columns")
  col_names <- names(tbl)
  ncol <- length(tbl)
  if (length(cols) == 0L) fail("`cols` must name at least one column")
  if (is.character(cols)) {
    if (anyNA(cols) || !all(nzchar(cols))) fail("`cols` must not hold NA or empty names")
    if (anyDuplicated(cols)) fail("`cols` names column '%s' more than once", cols[anyDuplicated(cols)])
    positions <- match(cols, col_names)
    added <- is.na(positions)
    positions[added] <- ncol + seq_len(sum(added))
    new_names <- cols[added]
  } else {
    positions <- column_positions(tbl, cols, "cols")
    added <- rep(FALSE, length(positions))
    new_names <- character(0)
  }
  if (is.null(value) && any(added))
    fail("`value` is NULL, which deletes columns, but the table has no column %s",
         paste0("'", new_names, "'", collapse = ", "))
  if (!is.null(rows)) {
    if (is.null(value)) fail("`value` is NULL, which deletes whole columns; leave `rows` out")
    rows <- row_numbers(rows, table_rows(tbl))
    # An empty row set writes nothing; the library would read it as whole columns.
    if (length(rows) == 0L) return(invisible(tbl))
  } else {
    rows <- integer(0)
  }
  key <- table_key(tbl)
  drop_key <- any(col_names[positions[!added]] %in% key)
  caller_variable <- substitute(tbl)
  if (!is.symbol(caller_variable)) caller_variable <- NULL
  result <- .Call("assign", tbl, rows, positions, if (length(new_names)) new_names,
                  value, drop_key, caller_variable, parent.frame(),
                  order(positions, decreasing = TRUE), PACKAGE = "korvane")
  invisible(result)
}

# 1-based row numbers from positions or a logical row mask, every one a row.
row_numbers <- function(rows, nrow) {
  if (is.logical(rows)) {
    if (length(rows) != nrow || anyNA(rows))
      fail("a logical `rows` must have one TRUE or FALSE per row (%d)", nrow, frames_up = 2L)
    return(which(rows))
  }
  if (!is.numeric(rows) || is.factor(rows))
    fail("`rows` must be row numbers or a logical row mask, not %s", describe_type(rows),
         frames_up = 2L)
  if (!valid_row_numbers(rows, nrow))
    fail("`rows` must hold row numbers between 1 and %d", nrow, frames_up = 2L)
  as.integer(rows)
}
