# In-place row reorder, and the other small services: deep copy of a table
# and reading a pair file.

reorder_rows <- function(tbl, order) {
  # Evaluated before the table, whose variable code in `order` may rebind
  # (columns added to a table without room) or whose columns it may change.
  if (missing(order)) fail("`order` is missing: give the row numbers in their new order")
  force(order)
  check_table(tbl)
  check_changeable(tbl, substitute(tbl), parent.frame())
  check_numbered_rows(tbl)
  nrow <- table_rows(tbl)
  if (!is.numeric(order) || is.factor(order))
    fail("`order` must be row numbers, not %s", describe_class_or_type(order))
  if (length(order) != nrow)
    fail("`order` has %.0f row numbers but the table has %d rows", length(order), nrow)
  row_order <- checked_row_numbers(order, nrow, once = TRUE)
  if (is.null(row_order)) fail("`order` must name every row from 1 to %d exactly once", nrow)
  # Rows moved away from the key's order, so the key no longer holds.
  move_rows(tbl, row_order, key = NULL)
  invisible(tbl)
}

# Columns shared with other objects are permuted in copies of the table's
# own (the library sees to that); row names move with their rows, as
# d[order(...), ] moves them, and automatic row names stay automatic. The
# table's key becomes `key` (NULL for none) in the same step as the rows
# move.
move_rows <- function(tbl, row_order, key) {
  check_ungrouped(tbl)
  unmovable <- .Call("firstunmovable", tbl, PACKAGE = "korvane")
  if (unmovable > 0L)
    fail("column '%s' is %s, whose rows cannot be moved in place; columns must be logical, integer, double, character or list",
         names(tbl)[unmovable], describe_type(.subset2(tbl, unmovable)), frames_up = 2L)
  # Every label is moved before the rows are, and every step that can fail
  # or allocate comes first: the table changes only once nothing can stop
  # the rows and their labels from moving together. Names taken before the
  # move: a vector held twice by the table gets the same moved names in
  # both places.
  labels <- lapply(cell_names(tbl), `[`, row_order)
  matrix_labels <- lapply(matrix_row_names(tbl), function(moved) {
    moved[[1L]] <- moved[[1L]][row_order]
    moved
  })
  # Automatic row names are stored compactly with a negative count; names
  # the caller set as 1:n are stored compactly too, with a positive one, and
  # move as any others (attr() gives them whole).
  row_labels <- if (.row_names_info(tbl, 1L) > 0L) attr(tbl, "row.names")[row_order]
  # A time series' times are its cells' positions: moved cells would sit
  # against other times, so they lose them, as x[i] drops them.
  series <- time_series_columns(tbl)
  # An interrupt taken between the writes below would leave rows moved under
  # labels, or a key, that no longer fit them; R takes it once they are done.
  suspendInterrupts({
    .Call("reorder", tbl, row_order, PACKAGE = "korvane")
    for (p in names(labels))
      set_attribute_in_place(.subset2(tbl, as.integer(p)), "names", labels[[p]])
    for (p in names(matrix_labels))
      set_attribute_in_place(.subset2(tbl, as.integer(p)), "dimnames", matrix_labels[[p]])
    if (!is.null(row_labels)) set_attribute_in_place(tbl, "row.names", row_labels)
    for (p in names(series)) {
      set_attribute_in_place(.subset2(tbl, as.integer(p)), "tsp", NULL)
      set_attribute_in_place(.subset2(tbl, as.integer(p)), "class", series[[p]])
    }
    if (!identical(table_key(tbl), key)) set_attribute_in_place(tbl, "sorted", key)
  })
  invisible(tbl)
}

# A grouped tibble records which rows form each group; rows moved in place
# would leave that record wrong, and every grouped summary after it.
check_ungrouped <- function(tbl) {
  if (inherits(tbl, "grouped_df") || inherits(tbl, "rowwise_df"))
    fail("`tbl` is a grouped tibble (dplyr's group_by()), whose record of the groups moving its rows would leave wrong; ungroup it first",
         frames_up = 3L)
}

# The names of the columns that have them (a list table keeps, say, the names
# sapply() gives), by column position: they label the cells, so they move
# with the rows, as x[order(...)] moves them.
cell_names <- function(tbl) {
  labels <- list()
  for (p in seq_along(tbl)) {
    cells <- names(.subset2(tbl, p))
    if (!is.null(cells)) labels[[as.character(p)]] <- cells
  }
  labels
}

# The dimnames of the matrix columns (one column wide: wider ones are
# refused) whose rows are labelled, by column position: the row labels move
# with their rows, as d[order(...), ] moves them. A one-dimensional array's
# labels are its names, which cell_names() moves.
# The classes each time series column keeps once its rows move (NULL for
# none), by column position.
time_series_columns <- function(tbl) {
  kept <- list()
  for (p in seq_along(tbl)) {
    classes <- oldClass(.subset2(tbl, p))
    if ("ts" %in% classes) {
      rest <- setdiff(classes, c("mts", "ts"))
      kept[as.character(p)] <- list(if (length(rest)) rest)
    }
  }
  kept
}

matrix_row_names <- function(tbl) {
  labels <- list()
  for (p in seq_along(tbl)) {
    if (length(dim(.subset2(tbl, p))) < 2L) next
    col_dimnames <- dimnames(.subset2(tbl, p))
    if (!is.null(col_dimnames[[1L]])) labels[[as.character(p)]] <- col_dimnames
  }
  labels
}

copy_table <- function(tbl) {
  # set_cols() leaves a data frame without columns but with its rows; it is
  # still a table.
  if (!is_columnless_frame(tbl)) check_table(tbl)
  .Call("copy", tbl, PACKAGE = "korvane")
}

read_pairs <- function(path, col_names = c("V1", "V2")) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    fail("`path` must be one file name")
  if (!is.character(col_names) || length(col_names) != 2L || anyNA(col_names) ||
      !all(nzchar(col_names)) || col_names[1L] == col_names[2L])
    fail("`col_names` must be two column names, non-empty and different")
  path <- path.expand(path)
  if (dir.exists(path)) fail("'%s' is a folder, not a file", path)
  if (!file.exists(path)) fail("there is no file '%s'", path)
  # The reader's own message for a file it cannot open says "not found".
  if (file.access(path, 4L) != 0L) fail("cannot read '%s': permission denied", path)
  # Called here, so that the reader's errors are reported against read_pairs().
  pairs <- .Call("readfile", path, PACKAGE = "korvane")
  as_result_table(pairs, col_names)
}
