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
# The pass over the columns is native: a call on a table of many columns
# costs the same R code as one on a table of a few.
check_table <- function(tbl, arg = "tbl") {
  if (typeof(tbl) != "list")
    fail("`%s` must be a table (a data frame or a named list of columns), not %s",
         arg, describe_type(tbl), frames_up = 2L)
  problem <- .Call("tablecheck", tbl, arg, PACKAGE = "korvane")
  if (!is.null(problem)) fail("%s", problem, frames_up = 2L)
  # Columns are found by the names stored on the list, while the R code
  # reads names() and length(): a class whose methods for them say other
  # things would have its calls write or read columns other than those named.
  if (is.object(tbl) && !identical(oldClass(tbl), "data.frame")) {
    stored <- attr(tbl, "names", exact = TRUE)
    if (length(tbl) != length(stored) || !identical(names(tbl), stored))
      fail("`%s` is of class '%s', whose length() or names() method does not tell its columns as they are stored; give unclass(%s) or as.data.frame(%s)",
           arg, class(tbl)[1L], arg, arg, frames_up = 2L)
  }
  # Row names count the rows too; moved or kept by the writing calls, names
  # that disagree with the columns would leave a data frame R calls corrupt.
  if (!is.null(.row_names_info(tbl, 0L)) &&
      .row_names_info(tbl, 2L) != length(.subset2(tbl, 1L)))
    fail("`%s` has %d row names for columns of %.0f rows; set its row names again first (row.names(%s) <- NULL)",
         arg, .row_names_info(tbl, 2L), as.double(length(.subset2(tbl, 1L))), arg, frames_up = 2L)
  invisible(tbl)
}

# What the checks of a writing call read of its table before its first
# write: its columns' count, names and rows, its key, and whether the
# caller's variable names it. A warning handler, a finalizer or a method of
# a value's class run by the checks may delete, add or re-key columns (a
# table without room for a new column is rebound to a grown copy): column
# positions worked out before would then name other columns, or the write
# would go to a list the variable no longer holds. Read without dispatch:
# check_table() has found the class's methods to agree with what is stored.
table_shape <- function(tbl, expr, env) {
  bound <- .Call("boundtotable", expr, env, tbl, PACKAGE = "korvane")
  stored <- attr(tbl, "names", exact = TRUE)
  list(stored, if (length(stored)) length(.subset2(tbl, 1L)) else .row_names_info(tbl, 2L),
       attr(tbl, "sorted", exact = TRUE), bound)
}

check_shape_kept <- function(tbl, shape, expr, env, arg = "tbl") {
  if (!identical(table_shape(tbl, expr, env), shape))
    fail("`%s` was changed while the arguments were checked (by a warning handler, a finalizer or a method they ran); nothing was written: call again",
         arg, frames_up = 2L)
}

# A call changes the table it was given, so a table that must not change (a
# locked binding, package data reached through the search path, `::` or any
# variable bound to the package's own object, a locked binding of an
# environment named as env$name) is refused before anything is written.
# `expr` is the caller's expression for the table, `env` the frame it was
# written in.
check_changeable <- function(tbl, expr, env, arg = "tbl") {
  locked <- if (is.symbol(expr)) .Call("bindinglocked", expr, env, tbl, sys.frames(), PACKAGE = "korvane")
            else is.call(expr) && (identical(expr[[1L]], quote(`::`)) ||
                                   identical(expr[[1L]], quote(`:::`)) ||
                                   locked_in_environment(expr, env))
  if (locked)
    fail("`%s` (%s) is locked (package data or a locked binding) and cannot be changed in place; work on a copy: x <- copy_table(%s)",
         arg, deparse1(expr), deparse1(expr), frames_up = 2L)
  held <- .Call("packagedata", tbl, data_homes(), PACKAGE = "korvane")
  if (!is.null(held))
    fail("`%s` (%s) is the package data %s and cannot be changed in place; work on a copy: %s <- copy_table(%s)",
         arg, deparse1(expr), held, if (is.symbol(expr)) deparse1(expr) else "x", deparse1(expr),
         frames_up = 2L)
}

# The environments that hold packages' lazily loaded data, one entry per
# loaded namespace that has any: its data environment, its package
# environment when attached (NULL otherwise), its name and the bindings of
# both (see datacells in src/table_checks.cpp). Built again only
# when the loaded namespaces or the search path change, so a writing call
# compares the table with the data's bindings, looking up no names.
data_homes <- local({
  seen <- NULL
  homes <- list()
  function() {
    spaces <- loadedNamespaces()
    now <- c(spaces, "", search())
    # A namespace unloaded and loaded again has new data environments under
    # the same name. Its name is loaded when this is asked.
    stale <- !identical(now, seen)
    for (home in homes) {
      if (stale) break
      stale <- !identical(home[[1L]], getNamespace(home[[3L]])[[".__NAMESPACE__."]][["lazydata"]])
    }
    if (stale) {
      found <- lapply(spaces, function(ns) {
        data <- .getNamespaceInfo(asNamespace(ns), "lazydata")
        if (!is.environment(data) || !length(names(data))) return(NULL)
        attached <- paste0("package:", ns)
        attached <- if (attached %in% search()) as.environment(attached)
        list(data, attached, ns, .Call("datacells", data, attached, PACKAGE = "korvane"))
      })
      homes <<- Filter(Negate(is.null), found)
      seen <<- now
    }
    homes
  }
})

# Whether expr is env$name or env[["name"]] for a variable env that is an
# environment whose binding of name is locked.
locked_in_environment <- function(expr, env) {
  if (length(expr) != 3L || !(identical(expr[[1L]], quote(`$`)) || identical(expr[[1L]], quote(`[[`))))
    return(FALSE)
  holder <- expr[[2L]]
  name <- expr[[3L]]
  if (is.symbol(name) && identical(expr[[1L]], quote(`$`))) name <- as.character(name)
  if (!is.symbol(holder) || !is.character(name) || length(name) != 1L) return(FALSE)
  holder <- get0(as.character(holder), envir = env, inherits = TRUE)
  is.environment(holder) && exists(name, envir = holder, inherits = FALSE) &&
    bindingIsLocked(name, holder)
}

# A data frame without columns keeps its row count in its row names.
table_rows <- function(tbl) {
  if (length(tbl)) length(.subset2(tbl, 1L)) else .row_names_info(tbl, 2L)
}

# Rows are numbered in int where they cross into the library (orders, group
# starts), so a table of long vectors (seq_len(2^31) as a column costs no
# memory until read) is refused before its cells are read or ordered.
check_numbered_rows <- function(tbl, arg = "tbl") {
  rows <- table_rows(tbl)
  if (rows > .Machine$integer.max)
    fail("`%s` has %.0f rows, more than the %d this function can number", arg, rows,
         .Machine$integer.max, frames_up = 2L)
}

describe_type <- function(x) {
  if (is.factor(x)) "a factor"
  # Its type is double, but its cells are not doubles.
  else if (inherits(x, "integer64")) "an integer64"
  else if (is.null(x)) "NULL"
  else sprintf("of type %s", typeof(x))
}

# describe_type(), except that a classed value other than a factor is named
# by its class: a Date is of type double, yet that is not why it is refused.
describe_class_or_type <- function(x) {
  if (is.object(x) && !is.factor(x)) sprintf("of class '%s'", class(x)[1L]) else describe_type(x)
}

# Positions (1-based) of the named or numbered columns of tbl; every one must
# exist and none may repeat. `table` names tbl in the message.
column_positions <- function(tbl, cols, arg, table = "the table") {
  if (is.character(cols)) {
    if (anyNA(cols)) fail("`%s` contains NA", arg, frames_up = 2L)
    positions <- match(cols, names(tbl))
    if (anyNA(positions))
      fail("`%s` names columns that %s does not have: %s", arg, table,
           paste0("'", cols[is.na(positions)], "'", collapse = ", "),
           frames_up = 2L)
  } else if (is.numeric(cols)) {
    # More numbers than columns must hold one that is out of range or
    # repeated among the first of them; the tests below would read every
    # element of a long sequence (seq_len(n) is stored as two numbers) into
    # memory first.
    if (length(cols) > length(tbl)) cols <- cols[seq_len(length(tbl) + 1L)]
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

# The row numbers x names as integers (whole numbers, none NA, all between
# 1 and nrow; with once, none twice), or NULL when x is not such a set.
checked_row_numbers <- function(x, nrow, once = FALSE) {
  # Classed numbers by their values: a 64-bit integer's cells are not doubles.
  if (is.object(x)) x <- as.double(x)
  .Call("rownumbers", x, nrow, once, PACKAGE = "korvane")
}

# Key columns: what each family of column is, how its cells are handed to
# the compare kernel (src/key_compare.h) and in what order rows are put.
# Order is that of order(..., na.last = FALSE, method = "radix") on the
# columns, strings taken in their key forms, so it is byte order whatever
# the collation locale; equality is duplicated()'s.

# The family names which columns may be compared with which; NA for a
# column that cannot be a key.
key_family <- function(col) {
  if (is.factor(col)) return("factor")
  if (inherits(col, "integer64")) return(if (is.double(col)) "integer64" else NA_character_)
  for (cls in c("Date", "POSIXct", "difftime"))
    if (inherits(col, cls)) return(if (typeof(col) %in% c("integer", "double")) cls else NA_character_)
  if (is.object(col)) return(NA_character_)
  switch(typeof(col), logical = "logical", integer = "number", double = "number",
         character = "character", NA_character_)
}

# The kernel's cell kind: 0 four-byte integers, 1 doubles, 2 64-bit
# integers, 3 strings.
key_kind_code <- function(col) {
  if (inherits(col, "integer64")) 2L
  else switch(typeof(col), character = 3L, double = 1L, 0L)
}

# The cells the kernel compares: the column itself where its cells serve
# (attributes are ignored natively), key forms of strings.
key_cells <- function(col) {
  if (is.character(col)) key_forms(col) else col
}

# The strings as the key paths compare them (src/key_compare.h): each in
# UTF-8 where it is text, and a native string the session cannot read as
# text (bytes that are not UTF-8 in a UTF-8 session) kept as it is.
# enc2utf8() would write its bytes as escapes, making "\xff" equal the text
# "<ff>". The strings themselves when none needs a change, which is the
# common case.
key_forms <- function(x) .Call("keyforms", x, PACKAGE = "korvane")

# Positions of the strings' key forms in those of `table`, NA for none; a
# missing string matches a missing one only when `missing_matches`.
form_match <- function(x, table, missing_matches = TRUE)
  .Call("formmatch", key_forms(x), key_forms(table), missing_matches, PACKAGE = "korvane")

# A classed column that cannot be a key (AsIs, a class of some package) is
# named by its class: its type alone may be the very type a key may have.
describe_key <- function(col) {
  family <- key_family(col)
  if (is.na(family) && is.object(col)) sprintf("of class '%s' (type %s)", class(col)[1L], typeof(col))
  else if (is.na(family) || family %in% c("number", "logical", "character")) describe_type(col)
  else if (family == "integer64") "an integer64"
  else sprintf("a %s", family)
}

# Kept under its old name for its callers: every key family is accepted now.
check_integer_coded <- function(tbl, positions, role) {
  for (p in positions) {
    if (is.na(key_family(.subset2(tbl, p))))
      fail("%s column '%s' is %s; %s columns must be logical, integer, double, character, factor, Date, POSIXct, difftime or integer64",
           role, names(tbl)[p], describe_key(.subset2(tbl, p)), role, frames_up = 2L)
  }
}

# The columns at the given positions as a plain list, sharing the objects.
# A caller that only reads through the list empties it with
# release_columns() once done.
columns_at <- function(tbl, positions) {
  lapply(positions, function(p) .subset2(tbl, p))
}

# Empties a list of columns built here and about to be dropped. R counts the
# list's hold on each column but never counts it down when the list is
# collected: a dropped list would leave the table's columns looking shared,
# and its next in-place write would copy them. Only for lists no one else
# holds.
release_columns <- function(...) {
  for (cols in list(...)) .Call("releasecolumns", cols, PACKAGE = "korvane")
  invisible()
}

# Row order that sorts by the given key columns (see the top of this
# section): NA first, ties kept in row order.
#
# order() keeps what it is given in a list of its own, which R never counts
# down: a column handed to it whole would look shared from then on, and the
# next in-place write would copy it. It is given vectors of its own instead
# (a class's unclass() is one already), and the class methods of anyNA()
# and is.nan() never see the column either.
key_order <- function(keys) {
  forms <- list()
  for (col in keys) {
    if (inherits(col, "integer64")) {
      forms <- c(forms, .Call("int64orderparts", col, PACKAGE = "korvane"))
      next
    }
    # Strings marked as bytes go as their ranks: radix order would tie them
    # with the text they spell (see stringordercells in src/key_codes.cpp).
    # unclass() of a long column gives a wrapper that keeps hold of the
    # column itself, which then counts as shared for good: its next
    # in-place write would copy it whole. A copy of our own is unclassed.
    cells <- if (is.character(col)) .Call("stringordercells", col, PACKAGE = "korvane")
             else if (is.object(col)) unclass(.Call("copy", col, PACKAGE = "korvane"))
             else .Call("copy", col, PACKAGE = "korvane")
    forms <- c(forms, list(cells))
    # Radix order ties NA with NaN; the kernel puts NA first, so a column
    # holding both gets a tie-break that does the same.
    if (is.double(cells) && anyNA(cells)) {
      nan <- is.nan(cells)
      if (any(nan) && !all(nan[is.na(cells)])) forms <- c(forms, list(nan))
    }
  }
  do.call(base::order, c(forms, list(na.last = FALSE, method = "radix")))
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
# key column, so a recorded key can be out of date. Every key column is
# checked, in one native pass over the rows (threaded on large tables); kinds
# of column that pass does not compare are checked through their order.
key_looks_current <- function(tbl) {
  positions <- match(table_key(tbl), names(tbl))
  if (!length(positions) || anyNA(positions)) return(FALSE)
  key_cols <- columns_at(tbl, positions)
  on.exit(release_columns(key_cols))
  if (anyNA(vapply(key_cols, key_family, ""))) return(FALSE)
  rows_in_key_order(tbl, positions, key_cols)
}

# Whether the rows are in the order of the key columns at `positions`
# (`key_cols`, every one of a key family).
rows_in_key_order <- function(tbl, positions, key_cols) {
  kinds <- vapply(key_cols, key_kind_code, 1L)
  in_order <- .Call("keyinorder", tbl, positions, kinds, PACKAGE = "korvane")
  if (is.na(in_order)) in_order <- !is.unsorted(key_order(key_cols))
  in_order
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

# col[rows] for a column of a table, with its value attributes (class,
# levels, time zone, ...) and names, without dispatching on its class: the
# frame of a method such as `[.factor` goes on counting the column as held
# once the call is over, and its next in-place write would copy it whole.
column_cells <- function(col, rows) {
  cells <- .subset(col, rows)
  kept <- value_attributes(col)
  for (name in names(kept)) set_attribute_in_place(cells, name, kept[[name]])
  cells
}

# An empty vector of column `position`'s type with its value attributes:
# what checks and conversions need to know of a column, without holding the
# column itself (a frame that holds it when the call is over leaves it
# counted as shared, and the next in-place write would copy it). Builtins
# only, so that no frame here outlives the call. Attributes that describe
# the cells' layout rather than their kind are left out: R refuses some of
# them on an empty vector (a time series' tsp).
column_prototype <- function(tbl, position) {
  if (is.null(.subset2(tbl, position))) return(NULL)
  like <- vector(typeof(.subset2(tbl, position)), 0L)
  kept <- attributes(.subset2(tbl, position))
  kept <- kept[!names(kept) %in% c("names", "dim", "dimnames", "row.names", "tsp")]
  if (length(kept)) attributes(like) <- kept
  like
}

# Turns a fresh list of equal-length columns into a data frame without
# copying a column; a tibble when `like`, the caller's table, is one.
# The attributes are set on the list itself: the callers still hold it, so
# R's replacement functions would make a second list holding the columns,
# and the result's columns would look shared, copied whole on their first
# write.
as_result_table <- function(cols, col_names, like = NULL) {
  set_attribute_in_place(cols, "names", col_names)
  set_attribute_in_place(cols, "row.names", .set_row_names(if (length(cols)) length(cols[[1L]]) else 0L))
  set_attribute_in_place(cols, "class",
    if (inherits(like, "tbl_df") && requireNamespace("tibble", quietly = TRUE))
      c("tbl_df", "tbl", "data.frame") else "data.frame")
  cols
}
