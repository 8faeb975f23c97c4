# Joins that give a table: key_join builds the joined table from the rows
# key_lookup finds, and join_update writes columns of i into the matching
# rows of x by reference. Matching is key_lookup's; the rows are gathered
# natively (joinrows, joingather).

key_join <- function(x, i, on = NULL, how = c("left", "inner"),
                     mult = c("all", "first", "last"), roll = "none",
                     roll_limit = Inf) {
  # Every argument before the key is read (see key_lookup()).
  if (missing(i)) fail("`i` is missing: give the table of rows to join to `x`")
  force(i)
  force(on)
  force(how)
  force(mult)
  force(roll)
  force(roll_limit)
  check_table(x, "x")
  check_table(i, "i")
  how <- one_of(how, c("left", "inner"), "how")
  mult <- one_of(mult, c("all", "first", "last"), "mult")
  found <- matching_rows(x, i, on, roll, roll_limit)
  # R counts a data frame's rows in an integer (its compact row names), so a
  # join past .Machine$integer.max rows cannot be a table: the native count
  # comes back alone, before gigabytes of row numbers are allocated.
  pairs <- .Call("joinrows", found$first, found$last,
                 match(mult, c("all", "first", "last")) - 1L, how == "left",
                 table_rows(x), as.double(.Machine$integer.max), PACKAGE = "korvane")
  if (is.double(pairs))
    fail("the join would give %.0f rows, more than the %d a table can have; join fewer rows of `i` at a time, or pick one match per row with `mult`",
         pairs, .Machine$integer.max)
  i_rows <- pairs[[1L]]
  x_rows <- pairs[[2L]]
  # Lists of the tables' own columns let go of them once gathered, and on
  # every way out, running out of memory or an interrupt while gathering
  # included (see release_columns()); i's stay where they are the join's own.
  i_cols <- x_cols <- i_part <- x_part <- NULL
  on.exit(release_columns(i_cols, x_cols, i_part, x_part))
  # Every row of i once, in order: its columns are the result's as they are.
  i_part <- column_list(i)
  if (!is.null(i_rows)) {
    i_cols <- i_part
    i_part <- .Call("joingather", i_cols, i_rows, PACKAGE = "korvane")
    release_columns(i_cols)
  }
  joined <- table_key(x)[seq_along(if (is.null(on)) table_key(x) else on)]
  x_keep <- setdiff(seq_along(x), match(joined, names(x)))
  x_cols <- column_list(x, x_keep)
  x_part <- .Call("joingather", x_cols, x_rows, PACKAGE = "korvane")
  release_columns(x_cols)
  x_names <- names(x)[x_keep]
  # A clashing name of x gets "x." in front, again while the name is still
  # taken (i may have an "x.v" of its own), so no two columns share a name.
  clash <- x_names %in% names(i)
  while (any(clash)) {
    x_names[clash] <- paste0("x.", x_names[clash])
    clash <- clash & (x_names %in% names(i) | x_names %in% x_names[!clash])
  }
  joined_cols <- c(i_part, x_part)
  # The parts let go of the columns, which only the result (and i, for
  # columns it passes through) then holds.
  release_columns(i_part, x_part)
  # A tibble i gives a tibble where tibble is installed.
  as_result_table(joined_cols, c(names(i), x_names), like = i)
}

join_update <- function(x, i, cols, from = cols, on = NULL) {
  # Every argument before x is checked: code in one may delete, add or
  # re-key its columns, and the positions and key read before would then
  # name others.
  if (missing(i)) fail("`i` is missing: give the table whose columns to write into `x`")
  if (missing(cols)) fail("`cols` is missing: name the columns of `x` to write")
  force(i)
  force(cols)
  force(from)
  force(on)
  check_table(x, "x")
  check_changeable(x, substitute(x), parent.frame(), "x")
  shape <- table_shape(x, substitute(x), parent.frame())
  check_table(i, "i")
  targets <- update_targets(x, cols)
  if (missing(from) && !is.character(cols))
    fail("`from` is needed when `cols` gives column numbers")
  if (missing(from) && !all(cols %in% names(i)))
    fail("`i` has no column named like %s of `cols`; name the columns of `i` to write with `from`",
         paste0("'", setdiff(cols, names(i)), "'", collapse = ", "))
  # One column of i may feed several columns of x.
  sources <- column_positions(i, unique(from), "from", "`i`")[match(from, unique(from))]
  if (length(sources) != length(targets$positions))
    fail("`from` names %d columns of `i` but `cols` names %d columns of `x`; give one for each",
         length(sources), length(targets$positions))
  check_update_types(x, i, targets, sources)
  check_groups_kept(x, names(targets$positions)[!targets$added])
  # Lists of i's own columns let go of them on every way out, an error or an
  # interrupt in the search included (see release_columns()).
  source_values <- existing_values <- added_values <- NULL
  on.exit(release_columns(source_values, existing_values, added_values))
  source_values <- update_values(x, i, targets, sources, sys.call())
  existing <- !targets$added
  existing_values <- source_values[existing]
  added_values <- source_values[targets$added]
  release_columns(source_values)
  found <- matching_rows(x, i, on, "none", Inf)
  # Every write is made, the last one to a row winning: no table's row
  # limit applies, only a vector's.
  pairs <- .Call("joinrows", found$first, found$last, 0L, FALSE, table_rows(x), Inf,
                 PACKAGE = "korvane")
  x_rows <- pairs[[2L]]
  # NULL when every row of i matched one row of x, in i's order.
  i_rows <- pairs[[1L]]
  caller_variable <- substitute(x)
  env <- parent.frame()
  check_shape_kept(x, shape, caller_variable, env, "x")
  if (!is.symbol(caller_variable)) caller_variable <- NULL
  # Every value is gathered before the first write: running out of memory
  # (or being interrupted) while gathering must leave x as it was, not with
  # some columns written and the new ones missing.
  updates <- NULL
  if (any(existing) && length(x_rows)) {
    positions <- targets$positions[existing]
    updates <- list(
      values = if (is.null(i_rows)) existing_values
               else .Call("joingather", existing_values, i_rows, PACKAGE = "korvane"),
      positions = positions,
      drop_key = any(names(x)[positions] %in% table_key(x)))
  }
  additions <- NULL
  if (any(targets$added)) {
    winner <- rep.int(NA_integer_, table_rows(x))
    winner[x_rows] <- if (is.null(i_rows)) seq_along(x_rows) else i_rows
    additions <- list(
      values = .Call("joingather", added_values, winner, PACKAGE = "korvane"),
      positions = targets$positions[targets$added])
  }
  # The writes go together, prepared in one native call before either is
  # made: running out of memory, or an interrupt, between them would leave
  # the updated columns written and the added ones missing.
  update_order <- if (!is.null(updates)) order(updates$positions, decreasing = TRUE)
  addition_names <- if (!is.null(additions)) names(additions$positions)
  addition_order <- if (!is.null(additions)) order(additions$positions, decreasing = TRUE)
  if (!is.null(updates) || !is.null(additions)) suspendInterrupts({
    # Rows are written in order, so when rows of i share a row of x the last wins.
    grown <- .Call("assignjoined", x, x_rows, updates$positions, updates$values,
                   isTRUE(updates$drop_key), update_order, additions$positions,
                   addition_names, additions$values, addition_order,
                   if (!is.null(additions)) caller_variable, env, PACKAGE = "korvane")
    if (!is.null(additions)) {
      rebind_element(substitute(x), x, grown, env)
      x <- grown
    }
  })
  release_columns(existing_values, added_values)
  invisible(x)
}

# The rows of x that key_lookup finds for each row of i. key_lookup checks
# the key, `on` and `roll`; its errors are reported against the caller's call.
matching_rows <- function(x, i, on, roll, roll_limit) {
  call <- sys.call(-1L)
  takes_limit <- "roll_limit" %in% names(formals(key_lookup))
  if (!takes_limit && !identical(roll_limit, Inf))
    fail("`roll_limit` is not supported by this version of key_lookup(); leave it at Inf",
         frames_up = 2L)
  # Called through a variable: the static check of calls would flag
  # roll_limit on versions without it, where this branch never runs.
  lookup <- key_lookup
  tryCatch(
    if (takes_limit) lookup(x, i, on, roll = roll, roll_limit = roll_limit)
    else lookup(x, i, on, roll = roll),
    error = function(e) stop(simpleError(conditionMessage(e), call = call))
  )
}

# One value of a fixed set; the whole default set picks the first.
one_of <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices))
    fail("`%s` must be one of %s", arg, paste0("\"", choices, "\"", collapse = ", "),
         frames_up = 2L)
  value
}

# The columns of a table (or those at `positions`) as a plain list, sharing
# the column objects.
column_list <- function(tbl, positions = seq_along(tbl)) {
  cols <- lapply(positions, function(p) .subset2(tbl, p))
  names(cols) <- NULL
  cols
}

# Positions in x of the columns to write, named by column; new names get the
# positions past the last column.
update_targets <- function(x, cols) {
  if (length(cols) == 0L) fail("`cols` must name at least one column", frames_up = 2L)
  if (is.character(cols)) {
    if (anyNA(cols) || !all(nzchar(cols)))
      fail("`cols` must not hold NA or empty names", frames_up = 2L)
    if (anyDuplicated(cols))
      fail("`cols` names column '%s' more than once", cols[anyDuplicated(cols)],
           frames_up = 2L)
    positions <- match(cols, names(x))
    added <- is.na(positions)
    positions[added] <- length(x) + seq_len(sum(added))
  } else {
    # Reported against the caller's call, not this helper's.
    call <- sys.call(-1L)
    positions <- tryCatch(column_positions(x, cols, "cols"),
                          error = function(e) stop(simpleError(conditionMessage(e), call = call)))
    added <- rep(FALSE, length(positions))
    cols <- names(x)[positions]
  }
  list(positions = structure(positions, names = cols), added = added)
}

# The writes that the assignment would refuse part-way, refused before the
# first row is written.
check_update_types <- function(x, i, targets, sources) {
  for (k in seq_along(sources)) {
    value <- .subset2(i, sources[k])
    from_name <- names(i)[sources[k]]
    if (targets$added[k]) next
    target <- .subset2(x, targets$positions[k])
    to_name <- names(targets$positions)[k]
    writable <- typeof(target) %in% c("logical", "integer", "double", "character", "list")
    if (!writable)
      fail("column '%s' of `x` is %s, which join_update cannot write into",
           to_name, describe_type(target), frames_up = 2L)
    if (is.factor(target) && !(is.character(value) || is.factor(value) || all(is.na(value))))
      fail("column '%s' of `i` is %s but column '%s' of `x` is a factor; give strings or a factor",
           from_name, describe_type(value), to_name, frames_up = 2L)
    if (is.list(value) && !is.list(target))
      fail("column '%s' of `i` is a list but column '%s' of `x` is %s",
           from_name, to_name, describe_type(target), frames_up = 2L)
  }
}

# The columns of i to write, one per target: those written into columns of
# x in the column's own terms (dates as dates, narrower numbers converted
# with a warning), as set_cols() writes them; new columns take i's as they are.
# The list is filled in place, one element at a time: replacing an element
# of a list that another binding also holds would make R copy the list, and
# the copy's hold on every column of i would outlast it, leaving them looking
# shared (copied whole on their next in-place write).
update_values <- function(x, i, targets, sources, call) {
  values <- vector("list", length(sources))
  for (k in seq_along(sources)) {
    source_column <- .subset2(i, sources[k])
    if (!targets$added[k]) {
      to_name <- names(targets$positions)[k]
      column <- sprintf("column '%s' of `x`", to_name)
      value <- sprintf("column '%s' of `i`", names(i)[sources[k]])
      v <- classed_value(column_prototype(x, targets$positions[k]), source_column, to_name,
                         column, value, frames_up = 3L)
      converted <- converted_value(column_prototype(x, targets$positions[k]), v, to_name, value,
                                   column, call, frames_up = 3L)
      # A conversion that gives the cells back as they are leaves i's column
      # itself to be written from.
      if (!identical(converted, source_column, num.eq = FALSE)) source_column <- converted
    }
    values[[k]] <- source_column
  }
  values
}
