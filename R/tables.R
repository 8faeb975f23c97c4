# Argument preparation shared by the exported functions: what a table is,
# how columns are named by the caller, and how results become data frames.
# Nothing here touches a column's cells.

# Raises an error reported against the exported function that called the
# helper that failed, so messages read "Error in group_eval(...): ...".
fail <- function(fmt, ..., frames_up = 1L) {
  call <- sys.call(-frames_up)
  stop(simpleError(sprintf(fmt, ...), call = call))
}

# A table is a list of equal-length columns with a name for each. The library
# reads the row count from the first column, so an empty list is refused too.
check_table <- function(tbl, arg = "tbl") {
  if (typeof(tbl) != "list")
    fail("`%s` must be a table (a data frame or a named list of columns), not %s",
         arg, describe_type(tbl), frames_up = 2L)
  if (length(tbl) == 0L)
    fail("`%s` has no columns", arg, frames_up = 2L)
  col_names <- names(tbl)
  if (is.null(col_names) || anyNA(col_names) || !all(nzchar(col_names)))
    fail("every column of `%s` needs a name", arg, frames_up = 2L)
  usable <- vapply(tbl, function(col) is.atomic(col) || typeof(col) == "list", NA)
  if (!all(usable))
    fail("column '%s' of `%s` is %s; columns must be vectors or lists",
         col_names[!usable][1L], arg, describe_type(tbl[[which(!usable)[1L]]]),
         frames_up = 2L)
  lengths <- lengths(tbl, use.names = FALSE)
  if (any(lengths != lengths[1L])) {
    bad <- which(lengths != lengths[1L])[1L]
    fail("columns of `%s` differ in length: '%s' has %d rows but '%s' has %d",
         arg, col_names[1L], lengths[1L], col_names[bad], lengths[bad],
         frames_up = 2L)
  }
  invisible(tbl)
}

table_rows <- function(tbl) length(tbl[[1L]])

describe_type <- function(x) {
  if (is.factor(x)) "a factor"
  else if (is.null(x)) "NULL"
  else sprintf("of type %s", typeof(x))
}

# Positions (1-based) of the named or numbered columns of tbl; every one must
# exist and none may repeat.
column_positions <- function(tbl, cols, arg) {
  if (is.character(cols)) {
    if (anyNA(cols)) fail("`%s` contains NA", arg, frames_up = 2L)
    positions <- match(cols, names(tbl))
    if (anyNA(positions))
      fail("`%s` names columns that the table does not have: %s", arg,
           paste0("'", cols[is.na(positions)], "'", collapse = ", "),
           frames_up = 2L)
  } else if (is.numeric(cols)) {
    if (anyNA(cols) || any(cols != trunc(cols)) || any(cols < 1 | cols > length(tbl)))
      fail("`%s` must hold column numbers between 1 and %d", arg, length(tbl),
           frames_up = 2L)
    positions <- as.integer(cols)
  } else {
    fail("`%s` must be column names or numbers, not %s", arg, describe_type(cols),
         frames_up = 2L)
  }
  if (anyDuplicated(positions))
    fail("`%s` names column '%s' more than once", arg,
         names(tbl)[positions[anyDuplicated(positions)]], frames_up = 2L)
  positions
}

# Are these whole numbers, none NA, all between 1 and nrow?
valid_row_numbers <- function(x, nrow) {
  if (!length(x)) return(TRUE)
  if (anyNA(x) || (is.double(x) && any(x != trunc(x)))) return(FALSE)
  bounds <- range(x)
  bounds[1L] >= 1 && bounds[2L] <= nrow
}

# Key columns are searched and compared as 32-bit integers.
is_integer_coded <- function(col) typeof(col) %in% c("integer", "logical")

check_integer_coded <- function(tbl, positions, role) {
  for (p in positions) {
    if (!is_integer_coded(tbl[[p]]))
      fail("%s column '%s' is %s; %s columns must be integer, factor or logical (convert with as.integer() or factor() first)",
           role, names(tbl)[p], describe_type(tbl[[p]]), role, frames_up = 2L)
  }
}

# The columns at the given positions as a plain list, sharing the objects.
columns_at <- function(tbl, positions) {
  lapply(positions, function(p) tbl[[p]])
}

# Row order that sorts by the given columns as signed 32-bit integers do: NA
# (the most negative integer) first, ties kept in row order.
key_order <- function(keys) {
  do.call(base::order, c(unname(keys), list(na.last = FALSE, method = "radix")))
}

# The key recorded on a table, NULL when it has none.
table_key <- function(tbl) attr(tbl, "sorted", exact = TRUE)

# Is the table already in the order of these columns, by its recorded key?
keyed_by <- function(tbl, col_names) {
  key <- table_key(tbl)
  length(key) >= length(col_names) &&
    identical(as.character(key[seq_along(col_names)]), col_names) &&
    key_looks_current(tbl)
}

# Base R's own assignments keep the `sorted` attribute while they change a
# key column, so a recorded key can be out of date. The first key column is
# checked (one pass, no allocation); deeper staleness is not detected.
key_looks_current <- function(tbl) {
  first <- tbl[[table_key(tbl)[1L]]]
  if (is.null(first)) return(FALSE)
  # Without missing keys one pass answers; na.rm = TRUE copies the column.
  unsorted <- is.unsorted(unclass(first))
  if (!is.na(unsorted)) return(!unsorted)
  !is.unsorted(unclass(first), na.rm = TRUE)
}

set_attribute_in_place <- function(x, name, value) {
  invisible(.Call("setattrib", x, name, value, PACKAGE = "korvane"))
}

# Every attribute that describes a column's cells (class, levels, time zone,
# ...), leaving out those that describe its shape.
value_attributes <- function(col) {
  a <- attributes(col)
  a[setdiff(names(a), c("names", "dim", "dimnames"))]
}

# Turns a fresh list of equal-length columns into a data frame without
# copying a column.
as_result_table <- function(cols, col_names) {
  names(cols) <- col_names
  attr(cols, "row.names") <- .set_row_names(if (length(cols)) length(cols[[1L]]) else 0L)
  class(cols) <- "data.frame"
  cols
}
