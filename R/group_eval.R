# Grouped evaluation: finds the groups of a table, sets up the grouping
# environment, evaluates the expression for the first group and hands every
# further group to the library's group loop.

group_eval <- function(tbl, by, j, sd_cols = NULL, drop = TRUE,
                       alloc_rows = NULL, verbose = FALSE) {
  # Every argument but j is evaluated before the table is read: code in one
  # may delete or move its columns, and the positions of the by columns
  # found before would then name others.
  if (!missing(by)) force(by)
  force(sd_cols)
  force(drop)
  force(alloc_rows)
  force(verbose)
  check_table(tbl)
  check_numbered_rows(tbl)
  if (missing(j)) fail("`j` is missing: give the expression to evaluate for each group")
  jexpr <- substitute(j)
  if (missing(by) || length(by) == 0L) fail("`by` must name at least one column")
  by_pos <- column_positions(tbl, by, "by")
  check_integer_coded(tbl, by_pos, "by")
  sd_pos <- if (is.null(sd_cols)) columns_used_by(jexpr, tbl, by_pos)
            else column_positions(tbl, sd_cols, "sd_cols")
  check_sd_columns(tbl, sd_pos)
  if (!isTRUE(drop) && !isFALSE(drop)) fail("`drop` must be TRUE or FALSE")
  if (!isTRUE(verbose) && !isFALSE(verbose)) fail("`verbose` must be TRUE or FALSE")
  if (!is.null(alloc_rows) && (!is.numeric(alloc_rows) || length(alloc_rows) != 1L ||
                               is.na(alloc_rows) || alloc_rows < 0 || alloc_rows > .Machine$integer.max))
    fail("`alloc_rows` must be one number of rows, at least 0")

  keys <- columns_at(tbl, by_pos)
  if (!drop) check_level_grid(tbl, keys, by_pos)
  nrow <- table_rows(tbl)
  # Groups read the columns from a list of our own, taken before j first runs:
  # j may change the table itself (delete a column, say), and this list keeps
  # every column it reads alive and where it was.
  sd_sources <- columns_at(tbl, sd_pos)
  # Once done the lists let go of the columns, so that R's reference counts
  # do not go on counting the table's columns as shared with them (a later
  # in-place write would copy them).
  on.exit(release_columns(keys, sd_sources))
  # j made only of known aggregates is computed natively (R/aggregates.R).
  plan <- plan_aggregates(jexpr, tbl, by_pos, sd_pos, parent.frame(), verbose)
  if (!is.null(plan)) {
    aggregated <- aggregate_natively(plan, keys, by_pos, drop, verbose)
    if (!is.null(aggregated)) return(aggregated)
  }
  groups <- if (drop) observed_groups(tbl, keys, by_pos) else all_level_groups(tbl, keys, by_pos)
  # .j, the function j runs as, is bound in an enclosure of the grouping
  # environment, not in it: a column named .j is bound there, and R looks
  # past a value that is not a function when it calls .j().
  j_home <- new.env(parent = parent.frame())
  env <- new.env(parent = j_home)
  by_names <- names(tbl)[by_pos]
  sd_names <- names(tbl)[sd_pos]

  # The first group is evaluated here, on copies of its own rows; the library
  # takes over from the next group on, writing into .SD in place. Groups
  # whose j gives NULL (or no columns) add nothing, wherever they come, so
  # leading ones are evaluated here too and left out of what the library sees.
  jfun <- group_function(jexpr, env)
  assign(".j", jfun, envir = j_home)
  user_call <- sys.call()
  first <- 1L
  repeat {
    first_rows <- group_rows(groups, first)
    # Later groups' columns carry no names (the library writes their cells
    # only): the first group's must not either.
    first_sd <- lapply(sd_sources, function(col) {
      cells <- column_cells(col, first_rows)
      names(cells) <- NULL
      cells
    })
    names(first_sd) <- sd_names
    first_by <- lapply(groups$byval, function(v) fresh_copy(v[first]))
    names(first_by) <- by_names
    bind_group(env, first_sd, first_by, length(first_rows))
    if (groups$count == 0L) return(no_groups_result(env, keys, by_names, tbl))
    first_value <- naming_failed_group(eval(quote(.j()), env), jfun, env, by_names, user_call)
    if (!gives_no_rows(first_value) || first >= groups$count) break
    first <- first + 1L
  }
  if (is.null(first_value))
    return(as_result_table(lapply(keys, column_cells, 0L), by_names, like = tbl))
  if (first > 1L) groups <- without_leading_groups(groups, first - 1L)
  # j may have kept the first group's .BY or .N (list(.N), say); the library
  # writes later groups into vectors j has not seen.
  first_by <- lapply(groups$byval, function(v) fresh_copy(v[1L]))
  names(first_by) <- by_names
  assign(".BY", first_by, envir = env)
  assign(".N", fresh_copy(0L), envir = env)
  if (is.atomic(first_value) && !is.null(first_value)) {
    jval <- list(first_value)
    jexpr <- as.call(list(base::list, quote(.j())))
  } else {
    if (!is.null(first_value) && typeof(first_value) != "list")
      fail("j must give a list or an atomic vector; the first group gave a value %s",
           describe_type(first_value))
    # A broken-down time is a list of its fields, one value all the same.
    if (inherits(first_value, "POSIXlt"))
      fail("j gave a broken-down time (POSIXlt) for the first group, whose elements are not its rows; give as.POSIXct() of it")
    if (is.data.frame(first_value)) check_frame_columns(first_value)
    jval <- nulls_as_empty(own_list(first_value))
    jexpr <- if (makes_new_list(jexpr)) quote(.j())
             else as.call(list(own_later_value, quote(.j())))
  }
  check_first_value(jval)
  j_names <- result_names(jval)

  # .SD is sized for the largest group; the library sets its lengths per group.
  capacity <- max(1L, groups$lens)
  sd_slots <- lapply(sd_sources, empty_like, n = capacity)
  names(sd_slots) <- sd_names
  assign(".SD", sd_slots, envir = env)

  # The first group's rows must fit; beyond that the library grows as needed.
  first_rows_out <- if (length(jval)) max(lengths(jval)) else 0L
  if (first_rows_out > .Machine$integer.max)
    fail("j gave %.0f rows for the first group (%s), more than the %d a result can have",
         first_rows_out, group_label(groups$byval, by_names, 1L), .Machine$integer.max)
  alloc_rows <- if (is.null(alloc_rows)) estimate_rows(first_rows_out, groups$count, nrow)
                else max(alloc_rows, first_rows_out)
  result <- naming_failed_group(
    .Call("dogroups", sd_sources, seq_along(sd_pos), groups$order, groups$starts,
          groups$lens, jexpr, env, jval, as.integer(alloc_rows), groups$byval,
          no_join_table(), integer(0), list(), FALSE, verbose,
          PACKAGE = "korvane"),
    jfun, env, by_names, user_call)
  # The library returns plain integer by columns: give back the key's levels.
  for (k in seq_along(keys)) {
    key_attributes <- value_attributes(keys[[k]])
    for (name in names(key_attributes))
      set_attribute_in_place(result[[k]], name, key_attributes[[name]])
  }
  as_result_table(result, c(by_names, j_names), like = tbl)
}

# The columns a group needs: those j names, or every column but the keys when
# j may reach columns without naming them (through .SD, get() and the like).
columns_used_by <- function(jexpr, tbl, by_pos) {
  indirect <- c(".SD", "get", "get0", "mget", "exists", "eval", "evalq", "local", "do.call",
                "environment", "sys.frame", "sys.function", "parent.frame", "ls", "objects")
  candidates <- setdiff(seq_along(tbl), by_pos)
  if (any(indirect %in% all.names(jexpr))) return(candidates)
  candidates[names(tbl)[candidates] %in% all.vars(jexpr)]
}

check_sd_columns <- function(tbl, sd_pos) {
  carried <- c("logical", "integer", "double", "character", "list")
  for (p in sd_pos) {
    if (!typeof(.subset2(tbl, p)) %in% carried)
      fail("column '%s' is %s, which grouped evaluation cannot carry; leave it out with `sd_cols`",
           names(tbl)[p], describe_type(.subset2(tbl, p)), frames_up = 2L)
  }
}

# Groups of rows with equal keys, in key order (NA first). When the table is
# keyed by the by columns, or already in their order, rows are read in place.
observed_groups <- function(tbl, keys, by_pos) {
  nrow <- table_rows(tbl)
  if (nrow == 0L)
    return(list(count = 0L, order = integer(0), starts = integer(0), lens = integer(0),
                byval = lapply(keys, column_cells, 0L)))
  row_order <- if (keyed_by(tbl, names(tbl)[by_pos])) integer(0) else key_order(keys)
  if (length(row_order) && !is.unsorted(row_order)) row_order <- integer(0)
  cells <- lapply(keys, key_cells)
  starts <- .Call("keyruns", cells, vapply(keys, key_kind_code, 1L), row_order, PACKAGE = "korvane")
  release_columns(cells)
  run_count <- length(starts)
  first_rows <- if (length(row_order)) row_order[starts] else starts
  list(count = run_count, order = row_order, starts = starts,
       lens = diff(c(starts, nrow + 1L)),
       byval = lapply(keys, column_cells, first_rows))
}

# Every combination of the levels of factor keys, with groups that have no
# rows marked by a start of 0; combinations with NA appear when rows have them.
all_level_groups <- function(tbl, keys, by_pos) {
  check_level_grid(tbl, keys, by_pos, frames_up = 3L)
  observed <- observed_groups(tbl, keys, by_pos)
  level_counts <- vapply(keys, nlevels, 1L)
  # A group's number in mixed radix, code 0 standing for NA: in the same
  # order as key_order() puts rows.
  radix <- level_counts + 1
  group_number <- function(codes) {
    number <- 0
    for (k in seq_along(codes)) {
      code <- as.integer(unclass(codes[[k]]))
      code[is.na(code)] <- 0L
      number <- number * radix[k] + code
    }
    number
  }
  grid <- expand.grid(lapply(level_counts, seq_len), KEEP.OUT.ATTRS = FALSE)
  observed_numbers <- group_number(observed$byval)
  numbers <- sort(unique(c(group_number(grid), observed_numbers)))
  count <- length(numbers)
  at <- match(observed_numbers, numbers)
  starts <- integer(count)
  lens <- integer(count)
  starts[at] <- observed$starts
  lens[at] <- observed$lens
  # A first group without rows still passes the library's first-group test,
  # which wants a length of at least 1; its start of 0 marks it empty.
  if (count > 0L && starts[1L] == 0L) lens[1L] <- 1L
  byval <- vector("list", length(keys))
  rest <- numbers
  for (k in rev(seq_along(keys))) {
    code <- as.integer(rest %% radix[k])
    rest <- rest %/% radix[k]
    code[code == 0L] <- NA_integer_
    attributes(code) <- value_attributes(keys[[k]])
    byval[[k]] <- code
  }
  list(count = count, order = observed$order, starts = starts, lens = lens, byval = byval)
}

# drop = FALSE needs factor keys whose level grid can be counted. group_eval()
# checks this before choosing how to compute j, so that the message is
# reported against its call whichever way j is then computed.
check_level_grid <- function(tbl, keys, by_pos, frames_up = 2L) {
  is_factor <- vapply(keys, is.factor, NA)
  if (!all(is_factor))
    fail("`drop = FALSE` keeps empty levels, so every by column must be a factor; '%s' is not",
         names(tbl)[by_pos][!is_factor][1L], frames_up = frames_up)
  level_counts <- vapply(keys, nlevels, 1L)
  combinations <- prod(level_counts)
  if (prod(level_counts + 1) > .Machine$integer.max || combinations > 1e7)
    fail("`drop = FALSE` would make %.0f groups; group fewer levels", combinations,
         frames_up = frames_up)
}

# A table without groups gives no rows. j is evaluated once on no rows only
# to learn the types and names of its columns: nothing of that phantom group
# reaches the caller, neither its warnings nor an error (j may well need a
# row), and a value that cannot make columns leaves the key columns alone.
no_groups_result <- function(env, keys, by_names, tbl) {
  value <- tryCatch(
    withCallingHandlers(eval(quote(.j()), env),
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) NULL)
  columns <- if (is.atomic(value) && !is.null(value)) list(value)
             else if (typeof(value) == "list") nulls_as_empty(c(value))
             else list()
  carried <- c("logical", "integer", "double", "character", "list")
  in_frame <- is.data.frame(value)
  if (!all(vapply(columns, function(v) typeof(v) %in% carried && is.null(unstackable_kind(v, in_frame)), NA)) ||
      inherits(value, "POSIXlt"))
    columns <- list()
  # Later groups' cells carry no names, and a group's never reach the result.
  as_result_table(c(lapply(keys, column_cells, 0L), lapply(columns, function(v) unname(v[0L]))),
                  c(by_names, result_names(columns)), like = tbl)
}

# NULL, or a list of no columns (list(), data.frame()): the library adds no
# rows for such a later group, so a leading one is passed over like NULL
# rather than taken as the shape every group must have.
gives_no_columns <- function(value) {
  is.null(value) || (typeof(value) == "list" && length(value) == 0L)
}

# What the library takes from a later group as adding no rows: no columns,
# or one column that is NULL (j = v over a list column v, for a group whose
# one cell holds NULL). A leading such group is passed over the same way;
# only when no group gives anything else is the lone NULL refused, as the
# first group's value.
gives_no_rows <- function(value) {
  gives_no_columns(value) ||
    (typeof(value) == "list" && length(value) == 1L && is.null(value[[1L]]))
}

# The groups after the first `skipped` ones.
without_leading_groups <- function(groups, skipped) {
  kept <- -seq_len(skipped)
  groups$count <- groups$count - skipped
  groups$starts <- groups$starts[kept]
  groups$lens <- groups$lens[kept]
  groups$byval <- lapply(groups$byval, function(v) v[kept])
  # An empty first group still passes the library's first-group test.
  if (groups$starts[1L] == 0L) groups$lens[1L] <- 1L
  groups
}

# Row numbers of group g, as the library reads them.
group_rows <- function(groups, g) {
  if (groups$count == 0L || groups$starts[g] == 0L) return(integer(0))
  positions <- seq.int(groups$starts[g], length.out = groups$lens[g])
  if (length(groups$order)) groups$order[positions] else positions
}

# .SD, .BY, .N and the names the expression may use, bound as the library
# binds them: a .BY name wins over a .SD column of the same name, a name two
# columns share means the first (as `$` reads it), and a column or key named
# .SD, .BY or .N is reached through .SD or .BY only.
bind_group <- function(env, sd, by, n) {
  assign(".SD", sd, envir = env)
  assign(".BY", by, envir = env)
  assign(".N", fresh_copy(as.integer(n)), envir = env)
  bind_named(env, sd)
  bind_named(env, by)
}

# Bound by position: a lookup by name walks the list from its start, and
# over a table of many columns that walk for every name cost time growing
# with the square of the column count.
bind_named <- function(env, values) {
  labels <- names(values)
  for (k in which(!duplicated(labels) & !labels %in% grouping_names))
    assign(labels[k], values[[k]], envir = env)
}

grouping_names <- c(".SD", ".BY", ".N")

# The library writes each group's values into .BY and .N in place, so they
# must be vectors of their own: a length-1 subset can be one of R's shared
# constants (TRUE, FALSE and NA are), and writing into that would change
# every TRUE in the session.
fresh_copy <- function(v) {
  out <- vector(typeof(v), length(v))
  out[seq_along(v)] <- unclass(v)
  attributes(out) <- value_attributes(v)
  out
}

# A vector of the column's type and attributes with room for n cells. The
# attributes go on in place: `attributes<-` would hand back an ALTREP
# wrapper for a long vector, which the library cannot write into.
empty_like <- function(col, n) {
  slot <- vector(typeof(col), n)
  kept <- value_attributes(col)
  for (name in names(kept)) set_attribute_in_place(slot, name, kept[[name]])
  slot
}

# The library may write into a group's value list in place (filling empty
# columns), so it gets a list of its own, never one the expression returned
# from elsewhere. NULL (no rows) becomes an empty list.
own_list <- function(value) if (is.null(value)) list() else c(value)

# A NULL beside other columns is an empty column, which becomes missing
# values, as the library treats it in every later group: the first group
# must not refuse what a later one accepts. A lone NULL is still refused.
nulls_as_empty <- function(jval) {
  if (length(jval) < 2L) return(jval)
  for (k in which(vapply(jval, is.null, NA))) jval[k] <- list(logical(0))
  jval
}

# The columns of a data frame j gave must be one cell a row, as the data
# frame's own rows are.
check_frame_columns <- function(value) {
  names <- result_names(value)
  for (k in seq_along(value)) {
    unstackable <- unstackable_kind(value[[k]], in_frame = TRUE)
    if (!is.null(unstackable))
      fail("j gave a data frame whose column '%s' is %s for the first group; %s",
           names[k], unstackable, stacking_remedy(value[[k]]), frames_up = 2L)
  }
}

# Later groups must give a list too once the first did: the library reads
# whatever comes back as a list.
own_later_value <- function(value) {
  if (!is.null(value) && typeof(value) != "list") {
    # The library evaluates this call in the grouping environment, whose .BY
    # holds the group's key values.
    env <- parent.frame()
    fail("j gave a list for the first group, so every group must give a list or NULL; one gave a value %s: %s",
         describe_type(value), current_group(env, names(get0(".BY", envir = env, inherits = FALSE))),
         frames_up = 4L)
  }
  own_list(value)
}

# j runs as the body of a function (.j) whose enclosure is the grouping
# environment: it sees .SD, .BY, .N and the columns there, while anything it
# assigns (x[1] <- 0, say) stays in its own frame, so a later group never
# sees a previous group's local copy in place of its own column. A list(...)
# call is pinned to base::list so that a masking function cannot return
# something else.
group_function <- function(jexpr, env) {
  if (makes_new_list(jexpr)) jexpr[[1L]] <- base::list
  fn <- function() NULL
  body(fn) <- jexpr
  environment(fn) <- env
  fn
}

makes_new_list <- function(jexpr) is.call(jexpr) && identical(jexpr[[1L]], quote(list))

check_first_value <- function(jval) {
  names <- result_names(jval)
  for (k in seq_along(jval)) {
    v <- jval[[k]]
    if (!typeof(v) %in% c("logical", "integer", "double", "character", "list"))
      fail("j column '%s' is %s for the first group; j columns must be logical, integer, double, character or list",
           names[k], describe_type(v), frames_up = 2L)
    unstackable <- unstackable_kind(v)
    if (!is.null(unstackable))
      fail("j column '%s' is %s for the first group, whose elements are not its rows; %s",
           names[k], unstackable, stacking_remedy(v), frames_up = 2L)
  }
}

# A value whose elements are not its rows: stacked element by element, a
# data frame's columns would pass for rows (and the result would keep its
# class over cells that are not its columns), a broken-down time's fields
# would, and a matrix of several columns in a data frame j gives would be
# read cell by cell, past the rows that data frame has. NULL for a value
# that stacks by its elements.
unstackable_kind <- function(v, in_frame = FALSE) {
  if (is.data.frame(v)) "a data frame"
  else if (inherits(v, "POSIXlt")) "a broken-down time (POSIXlt)"
  else if (in_frame && length(dim(v)) >= 2L && prod(dim(v)[-1L]) != 1) "a matrix (or array) of several columns"
}

stacking_remedy <- function(v) {
  if (inherits(v, "POSIXlt")) "give as.POSIXct() of it"
  else if (is.data.frame(v)) "give its columns as j columns of their own, or list(df) for a list column of data frames"
  else "give its columns as j columns of their own"
}

result_names <- function(jval) {
  given <- names(jval)
  if (is.null(given)) given <- character(length(jval))
  given[is.na(given)] <- ""
  unnamed <- !nzchar(given)
  given[unnamed] <- paste0("V", which(unnamed))
  given
}

# Room for the result: one block per group of the first group's size, at most
# the table's row count unless the first group alone needs more.
estimate_rows <- function(first, group_count, nrow) {
  max(first, min(first * group_count, max(nrow, group_count)))
}

no_join_table <- function() structure(list(), names = character(0))

# An error raised while j runs names the group it ran for: over many groups
# the bare message rarely tells which rows to look at. The condition keeps
# its class and fields. Left as they are: the library's own errors (they name
# the group already), conditions whose message is built by a method of their
# class, and a warning that options(warn = 2) turned into an error, which the
# native aggregates raise as R words it (both ways of computing j agree).
naming_failed_group <- function(expr, jfun, env, by_names, call) {
  withCallingHandlers(expr, error = function(e) {
    if (!is_running(jfun)) {
      # The library's own errors would name this handler's frame as their call.
      if (is.call(e$call) && identical(e$call[[1L]], quote(withCallingHandlers))) {
        e$call <- call
        stop(e)
      }
      return()
    }
    if (!raised_as_error() || !is_plain_message(e) || is_converted_warning(e)) return()
    e$message <- sprintf("j failed for %s: %s", current_group(env, by_names), e$message)
    e$call <- call
    stop(e)
  })
}

# Whether the condition being handled will stop evaluation: signalCondition()
# (or warning() and message() given an error condition) only signal it, and
# evaluation goes on when no handler takes it; re-raising it would turn a
# mere signal into an error. Called from the handler: the nearest signalling
# function below it tells (warning() and message() signal through restarts,
# a few frames down).
raised_as_error <- function() {
  signalling_only <- list(signalCondition, warning, message)
  raising <- list(stop, .handleSimpleError)
  for (k in rev(seq_len(sys.nframe() - 2L))) {
    fn <- sys.function(k)
    if (any(vapply(raising, identical, NA, fn))) return(TRUE)
    if (any(vapply(signalling_only, identical, NA, fn))) return(FALSE)
  }
  TRUE
}

# A message that is one string, as stop() makes it and as a prefix can lead;
# any other (NULL, a number, several strings) is left as its author made it.
is_plain_message <- function(e) {
  msg <- e$message
  is.character(msg) && length(msg) == 1L && identical(conditionMessage(e), msg)
}

# Whether fn has a frame on the call stack: j's own errors are raised below
# the .j() call, the library's outside it.
is_running <- function(fn) {
  for (k in seq_len(sys.nframe())) if (identical(sys.function(k), fn)) return(TRUE)
  FALSE
}

is_converted_warning <- function(e) {
  prefix <- sub("%s", "", gettext("(converted from warning) %s", domain = "R"), fixed = TRUE)
  startsWith(conditionMessage(e), prefix)
}

# The group being evaluated: its key values are in .BY, unless j rebound .BY
# itself with <<-.
current_group <- function(env, by_names) {
  by <- get0(".BY", envir = env, inherits = FALSE)
  if (!is.list(by) || length(by) != length(by_names) || any(lengths(by) != 1L))
    return("one of the groups")
  paste("the group with", group_label(by, by_names, 1L))
}

# The group numbered g, by its key values, for messages.
group_label <- function(byval, by_names, g) {
  keys <- vapply(seq_along(byval), function(k)
    sprintf("%s = %s", by_names[k], format(byval[[k]][g])), "")
  if (!length(keys)) return(sprintf("group %d", g))
  paste(keys, collapse = ", ")
}

# Called by the library's group loop when group g's value for j column
# j_name cannot join the values before it: names the group by its key
# values and reports against the group_eval() call.
combine_failure <- function(byval, by_names, g, j_name, types) {
  frames_up <- if (called_by_group_eval()) 4L else 2L
  fail("j column '%s' is %s for the group with %s, but %s in the groups before it; these cannot be combined",
       j_name, types[2L], group_label(byval, by_names, g), types[1L],
       frames_up = frames_up)
}

# Called by the library's group loop when group g's value holds something
# other than a vector (a function, an environment). Only group_eval() words
# it; other callers of the library get its own message.
kind_failure <- function(byval, by_names, g, type) {
  if (!called_by_group_eval()) return(invisible(NULL))
  fail("j must give a list or an atomic vector; the group with %s gave a value of type %s",
       group_label(byval, by_names, g), type, frames_up = 4L)
}

# Called by the library's group loop when group g gives an empty element
# for j column j_name, which holds a list: a list has no missing value to
# fill the group's rows with. Only group_eval() words it; other callers of
# the library get its own message.
empty_list_failure <- function(byval, by_names, g, j_name) {
  if (!called_by_group_eval()) return(invisible(NULL))
  fail("j column '%s' is a list, but empty for the group with %s, and a list has no missing value to fill its rows with; give list(NULL) for a row holding NULL",
       j_name, group_label(byval, by_names, g), frames_up = 4L)
}

# Called by the library's group loop when j column j_name of group g has
# counts[1] values, which do not recycle to the group's counts[2] rows.
# Only group_eval() words it; other callers of the library get its own
# message.
recycle_failure <- function(byval, by_names, g, j_name, counts) {
  if (!called_by_group_eval()) return(invisible(NULL))
  fail("j column '%s' has %.0f values for the group with %s, whose longest j column has %.0f; each must have as many or a number that divides it",
       j_name, counts[1L], group_label(byval, by_names, g), counts[2L], frames_up = 4L)
}

# Whether the library's caller, the frame above the one asking, is
# group_eval(), which calls it through naming_failed_group().
called_by_group_eval <- function() {
  identical(sys.function(-2L), withCallingHandlers) &&
    identical(sys.function(-3L), naming_failed_group) &&
    identical(sys.function(-4L), group_eval)
}
