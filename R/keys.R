# Keys and keyed lookup: sorting a table by its key columns in place and
# recording the key, then finding rows of another table in that key.

set_key <- function(tbl, cols) {
  check_table(tbl)
  check_changeable(tbl, substitute(tbl), parent.frame())
  if (length(cols) == 0L) fail("`cols` must name at least one key column")
  positions <- column_positions(tbl, cols, "cols")
  check_integer_coded(tbl, positions, "key")
  row_order <- key_order(columns_at(tbl, positions))
  if (is.unsorted(row_order)) move_rows(tbl, row_order)
  set_attribute_in_place(tbl, "sorted", names(tbl)[positions])
  invisible(tbl)
}

key_lookup <- function(x, i, on = NULL, roll = c("none", "forward", "within"),
                       nomatch = NA_integer_) {
  check_table(x, "x")
  check_table(i, "i")
  roll <- match.arg(roll)
  key <- table_key(x)
  if (is.null(key))
    fail("`x` has no key; give it one with set_key(x, cols)")
  if (!all(key %in% names(x)) || !key_looks_current(x))
    fail("the key of `x` (%s) is out of date: its rows are no longer in key order; set it again with set_key()",
         paste(key, collapse = ", "))
  if (is.null(on)) on <- key
  if (length(on) == 0L || length(on) > length(key))
    fail("`on` must name between 1 and %d columns of `i`, one for each key column of `x` in turn",
         length(key))
  if (length(nomatch) != 1L || !(is.na(nomatch) || (is.numeric(nomatch) && nomatch == 0)))
    fail("`nomatch` must be NA or 0")
  i_pos <- column_positions(i, on, "on")
  x_pos <- column_positions(x, key[seq_along(on)], "the key of x")
  i_cols <- columns_at(i, i_pos)
  recoded <- FALSE
  for (k in seq_along(i_pos)) {
    x_col <- x[[x_pos[k]]]
    check_join_types(i_cols[[k]], x_col, names(i)[i_pos[k]], names(x)[x_pos[k]])
    if (is.factor(x_col) && !identical(levels(i_cols[[k]]), levels(x_col))) {
      i_cols[[k]] <- in_levels_of(i_cols[[k]], x_col)
      recoded <- TRUE
    }
  }
  probes <- structure(i_cols, names = names(i)[i_pos])
  nrow_i <- table_rows(i)
  first <- integer(nrow_i)
  last <- integer(nrow_i)
  .Call("binarysearch", probes, x, seq_along(i_pos) - 1L, x_pos - 1L,
        !recoded && rows_in_key_order(i, i_pos, i_cols), roll == "forward", roll == "within",
        first, last, PACKAGE = "korvane")
  if (is.na(nomatch)) {
    missed <- first == 0L
    first[missed] <- NA_integer_
    last[missed] <- NA_integer_
  }
  as_result_table(list(first, last), c("first", "last"))
}

# The library compares join columns as 32-bit integers of one type.
check_join_types <- function(i_col, x_col, i_name, x_name) {
  if (!is_integer_coded(i_col))
    fail("join column '%s' of `i` is %s; join columns must be integer, factor or logical",
         i_name, describe_type(i_col), frames_up = 2L)
  if (is.factor(i_col) != is.factor(x_col) || typeof(i_col) != typeof(x_col))
    fail("join column '%s' of `i` is %s but key column '%s' of `x` is %s; convert one to the other's type first",
         i_name, describe_type(i_col), x_name, describe_type(x_col), frames_up = 2L)
}

# Factor codes of i re-expressed in x's levels; a level x lacks matches nothing.
in_levels_of <- function(i_col, x_col) {
  match(levels(i_col), levels(x_col))[unclass(i_col)]
}

# Rows of i already in key order let each search start where the last ended.
# Recoded factor columns may be out of that order, so they never count.
rows_in_key_order <- function(i, i_pos, i_cols) {
  if (keyed_by(i, names(i)[i_pos])) return(TRUE)
  if (length(i_cols) != 1L) return(FALSE)
  isFALSE(is.unsorted(unclass(i_cols[[1L]])))
}
