# Keys and keyed lookup: sorting a table by its key columns in place and
# recording the key, then finding rows of another table in that key.

set_key <- function(tbl, cols) {
  # Evaluated before the table is checked: code in `cols` may change it.
  if (missing(cols)) fail("`cols` is missing: name the key columns")
  force(cols)
  check_table(tbl)
  check_changeable(tbl, substitute(tbl), parent.frame())
  check_numbered_rows(tbl)
  if (length(cols) == 0L) fail("`cols` must name at least one key column")
  positions <- column_positions(tbl, cols, "cols")
  check_key_names_unique(tbl, positions)
  check_integer_coded(tbl, positions, "key")
  key_cols <- columns_at(tbl, positions)
  on.exit(release_columns(key_cols))
  # Rows already in key order (data read sorted, a key set again) are left
  # where they are without sorting them.
  row_order <- if (!rows_in_key_order(tbl, positions, key_cols)) key_order(key_cols)
  # Let go before the move, which would otherwise copy every key column.
  release_columns(key_cols)
  key <- names(tbl)[positions]
  if (is.unsorted(row_order)) move_rows(tbl, row_order, key = key)
  else set_attribute_in_place(tbl, "sorted", key)
  invisible(tbl)
}

key_lookup <- function(x, i, on = NULL,
                       roll = c("none", "forward", "backward", "nearest", "within"),
                       roll_limit = Inf, nomatch = NA_integer_) {
  # Every argument is evaluated before the key is read: code in one may
  # re-key or reorder x, and a search by the key read before would run over
  # rows no longer in its order.
  if (missing(i)) fail("`i` is missing: give the table of rows to look up in `x`")
  force(i)
  force(on)
  force(roll)
  force(roll_limit)
  force(nomatch)
  check_table(x, "x")
  check_table(i, "i")
  roll <- roll_choice(roll)
  if (!is.numeric(roll_limit) || length(roll_limit) != 1L || is.na(roll_limit) || roll_limit < 0)
    fail("`roll_limit` must be one number, 0 or more (Inf for no limit)")
  key <- table_key(x)
  if (is.null(key))
    fail("`x` has no key; give it one with set_key(x, cols)")
  # The attribute can be set by other code than set_key(): what does not
  # name columns of x is no key, and is reported as what it is rather than
  # as a fault of `on` or of the rows.
  if (!is.character(key) || is.object(key) || !length(key) || anyNA(key) ||
      anyDuplicated(key) || !all(key %in% names(x)))
    fail("the key recorded on `x` (its \"sorted\" attribute, %s) does not name columns of `x` once each; set it again with set_key()",
         deparse1(unclass(key)))
  if (!key_looks_current(x))
    fail("the key of `x` (%s) is out of date: its rows are no longer in key order; set it again with set_key()",
         paste(key, collapse = ", "))
  if (is.null(on)) on <- default_join_columns(i, key)
  if (length(on) == 0L || length(on) > length(key))
    fail(if (length(key) == 1L) "`on` must name 1 column of `i`, for the key column of `x`"
         else sprintf("`on` must name between 1 and %d columns of `i`, one for each key column of `x` in turn",
                      length(key)))
  if (length(nomatch) != 1L || !(is.na(nomatch) || (is.numeric(nomatch) && nomatch == 0)))
    fail("`nomatch` must be NA or 0")
  i_pos <- column_positions(i, on, "on", "`i`")
  x_pos <- column_positions(x, key[seq_along(on)], "the key of x")
  pairs <- vector("list", length(i_pos))
  i_cells <- x_cells <- NULL
  # The lists let go of the columns on every way out: an interrupt or an
  # error in the search must not leave them counted as shared, or the
  # tables' next in-place writes would copy them (see release_columns()).
  on.exit({
    for (p in pairs) release_columns(p)
    release_columns(i_cells, x_cells)
  })
  for (k in seq_along(i_pos))
    pairs[[k]] <- join_cells(.subset2(i, i_pos[k]), .subset2(x, x_pos[k]), names(i)[i_pos[k]], names(x)[x_pos[k]])
  last <- pairs[[length(pairs)]]
  if ((roll == "nearest" || is.finite(roll_limit)) && !last$measurable)
    fail("%s needs a last join column with a distance (a number, Date, POSIXct, difftime or integer64); key column '%s' of `x` is %s",
         if (roll == "nearest") "`roll = \"nearest\"`" else "a finite `roll_limit`",
         names(x)[x_pos[length(x_pos)]], describe_key(.subset2(x, x_pos[length(x_pos)])))
  if (table_rows(x) > .Machine$integer.max || table_rows(i) > .Machine$integer.max)
    fail("`x` and `i` can have at most %d rows", .Machine$integer.max)
  i_cells <- lapply(pairs, `[[`, "i")
  x_cells <- lapply(pairs, `[[`, "x")
  kinds <- vapply(pairs, `[[`, 1L, "kind")
  for (p in pairs) release_columns(p)
  found <- .Call("keysearch", i_cells, x_cells, kinds,
                 match(roll, c("none", "forward", "backward", "nearest", "within")) - 1L,
                 as.double(roll_limit), PACKAGE = "korvane")
  release_columns(i_cells, x_cells)
  first <- found[[1L]]
  last <- found[[2L]]
  if (is.na(nomatch)) {
    missed <- first == 0L
    first[missed] <- NA_integer_
    last[missed] <- NA_integer_
  }
  as_result_table(list(first, last), c("first", "last"), like = x)
}

# The cells of a join column of i and a key column of x in one kernel kind:
# numbers compare as numbers (integer against double as doubles), character
# against factor by level strings, Date, POSIXct and difftime only with
# their own kind (POSIXct as instants, difftime in x's units). Anything else
# is refused, naming both columns.
join_cells <- function(i_col, x_col, i_name, x_name) {
  fi <- key_family(i_col)
  fx <- key_family(x_col)
  # No closures are made here: a frame they held would go on counting the
  # columns as shared once it is dropped.
  if (is.na(fi)) refuse_join(i_col, x_col, i_name, x_name)
  if (fx == "factor" && fi %in% c("factor", "character")) {
    # Levels are compared as key cells are: by their key forms.
    if (fi == "factor" && identical(key_forms(levels(i_col)), key_forms(levels(x_col))))
      return(key_pair(i_col, x_col, 0L))
    # A missing string in i stays missing even where x has an NA level.
    # Indexing by the factor itself takes its codes: unclass() of a long
    # column gives a wrapper that keeps hold of it, which then counts as
    # shared and is copied whole on its next in-place write.
    codes <- if (fi == "factor") form_match(levels(i_col), levels(x_col))[i_col]
             else form_match(i_col, levels(x_col), missing_matches = FALSE)
    return(key_pair(codes, x_col, 0L))
  }
  if (fx == "character" && fi %in% c("factor", "character")) {
    strings <- if (fi == "factor") key_forms(levels(i_col))[i_col] else key_cells(i_col)
    return(key_pair(strings, key_cells(x_col), 3L))
  }
  if (fi != fx) refuse_join(i_col, x_col, i_name, x_name)
  switch(fx,
    logical = key_pair(i_col, x_col, 0L),
    number = if (is.integer(i_col) && is.integer(x_col)) key_pair(i_col, x_col, 0L, TRUE)
             else key_pair(as_real_cells(i_col), as_real_cells(x_col), 1L, TRUE),
    integer64 = key_pair(i_col, x_col, 2L, TRUE),
    difftime = {
      if (!identical(units(i_col), units(x_col))) units(i_col) <- units(x_col)
      key_pair(as_real_cells(i_col), as_real_cells(x_col), 1L, TRUE)
    },
    if (is.integer(i_col) && is.integer(x_col)) key_pair(i_col, x_col, 0L, TRUE)
    else key_pair(as_real_cells(i_col), as_real_cells(x_col), 1L, TRUE))
}

refuse_join <- function(i_col, x_col, i_name, x_name)
  fail("join column '%s' of `i` is %s but key column '%s' of `x` is %s; these cannot be compared: convert one to the other's type first",
       i_name, describe_key(i_col), x_name, describe_key(x_col), frames_up = 3L)

# The key is recorded by name, so a key column whose name an earlier column
# also has would be read back as that other column.
check_key_names_unique <- function(tbl, positions) {
  first_named <- match(names(tbl)[positions], names(tbl))
  shadowed <- which(first_named != positions)
  if (length(shadowed))
    fail("key column %d is named '%s' like column %d before it; the key is recorded by name, so give the key columns names of their own first",
         positions[shadowed[1L]], names(tbl)[positions[shadowed[1L]]], first_named[shadowed[1L]],
         frames_up = 2L)
}

roll_choices <- c("none", "forward", "backward", "nearest", "within")

# One of roll_choices (a unique prefix will do); the whole default picks "none".
roll_choice <- function(roll) {
  if (identical(roll, roll_choices)) return("none")
  at <- if (is.character(roll) && length(roll) == 1L && !is.na(roll)) pmatch(roll, roll_choices)
        else NA_integer_
  if (is.na(at))
    fail("`roll` should be one of %s", paste0("\"", roll_choices, "\"", collapse = ", "),
         frames_up = 2L)
  roll_choices[at]
}

# The columns of i named like the key of x, as many of them in turn as the
# key has: a key column that i lacks is named, with `on` as the way out.
default_join_columns <- function(i, key) {
  missing_cols <- setdiff(key, names(i))
  if (length(missing_cols))
    fail("`i` has no column named like key column %s of `x`; name the join columns of `i` with `on`",
         paste0("'", missing_cols, "'", collapse = ", "), frames_up = 2L)
  key
}

key_pair <- function(i, x, kind, measurable = FALSE)
  list(i = i, x = x, kind = kind, measurable = measurable)

as_real_cells <- function(col) if (is.double(col)) col else as.double(unclass(col))
