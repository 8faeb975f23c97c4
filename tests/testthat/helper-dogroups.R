# Builds the arguments of dogroups from a table the way the package's grouping
# code does: the groups found by ordering the key, the grouping environment
# with .SD sized for the largest group, .BY and .N, and the first group's value
# evaluated here, so that tests and benchmarks read as grouped queries.

# Where each run of equal keys begins, in keys already grouped; NA is a key of
# its own.
run_begins <- function(keys) {
  n <- length(keys[[1]])
  if (n == 0) return(logical())
  begins <- c(TRUE, logical(n - 1L))
  for (key in keys) {
    after <- key[-1L]
    before <- key[-n]
    differs <- after != before
    unknown <- is.na(differs)
    if (any(unknown)) differs[unknown] <- is.na(after[unknown]) != is.na(before[unknown])
    begins[-1L] <- begins[-1L] | differs
  }
  begins
}

# Groups of rows by the key columns: order (empty when the rows are already
# grouped), 1-based starts, lengths and each group's key values.
find_groups <- function(keys, gather = TRUE) {
  n <- length(keys[[1]])
  key <- keys[[1]]
  if (gather && length(keys) == 1L && is.integer(key) && n > 0L &&
      !anyNA(key) && min(key) >= 1L && max(key) <= 2 * n) {
    # Positive integer keys: counting gives the groups without comparing
    # neighbours of the ordered key.
    counts <- tabulate(key, max(key))
    present <- which(counts > 0L)
    lens <- counts[present]
    return(list(order = order(key, method = "radix"),
                starts = cumsum(lens) - lens + 1L, lens = lens,
                byval = list(present)))
  }
  order <- if (gather) do.call(base::order, c(unname(keys), method = "radix")) else integer()
  grouped <- if (gather) lapply(keys, function(key) key[order]) else keys
  starts <- which(run_begins(grouped))
  list(order = order, starts = starts, lens = diff(c(starts, n + 1L)),
       byval = lapply(grouped, function(key) key[starts]))
}

# A vector with cells of its own: a length-1 subset of a logical vector is the
# host's shared TRUE, FALSE or NA, which must never be written in place.
own_copy <- function(x) {
  copy <- vector(typeof(x), length(x))
  copy[] <- x
  copy
}

# The rows of kv that one group holds, in .SD order.
group_rows <- function(groups, g) {
  start <- groups$starts[[g]]
  if (start == 0L) return(integer())
  positions <- start - 1L + seq_len(groups$lens[[g]])
  if (length(groups$order)) groups$order[positions] else positions
}

# Assembles the fifteen arguments. `groups` comes from find_groups() or is
# built by hand; `i` and `inherit` describe a join.
build_dogroups_args <- function(kv, sdcols, groups, j, i = list(), inherit = character(),
                                unmatchedna = FALSE, allocrows = NULL, verbose = FALSE,
                                enclos = parent.frame()) {
  env <- new.env(parent = enclos)
  first <- group_rows(groups, 1L)
  unmatched_first <- groups$starts[[1]] == 0L
  first_sd <- lapply(kv[sdcols], function(column) {
    if (unmatched_first && unmatchedna) column[NA_integer_] else column[first]
  })
  # Every vector dogroups writes in place is made fresh here, never a
  # constant or a vector shared with the caller.
  by_values <- lapply(groups$byval, function(values) own_copy(values[1L]))
  inherited <- lapply(i[inherit], function(column) own_copy(column[1L]))
  dot_n <- own_copy(if (unmatched_first) 0L else groups$lens[[1]])

  list2env(first_sd, env)
  list2env(inherited, env)
  list2env(by_values, env)
  assign(".SD", first_sd, env)
  assign(".BY", by_values, env)
  assign(".N", dot_n, env)
  jval <- eval(j, env)

  matched <- groups$starts != 0L
  room <- max(0L, groups$lens[matched], if (unmatchedna && !all(matched)) 1L)
  sd <- lapply(kv[sdcols], function(column) vector(typeof(column), room))
  assign(".SD", sd, env)

  if (is.null(allocrows)) {
    first_rows <- max(0L, lengths(jval))
    allocrows <- max(1L, first_rows) * length(groups$starts)
  }
  list(kv = kv, kvcols = match(sdcols, names(kv)), order = as.integer(groups$order),
       starts = as.integer(groups$starts), lens = as.integer(groups$lens), jexpr = j,
       env = env, jval = jval, allocrows = as.integer(allocrows), byval = groups$byval,
       i = i, inheritcols = match(inherit, names(i)), inheritvals = inherited,
       unmatchedna = unmatchedna, verbose = verbose)
}

# A grouped query: j for each group of kv by the `by` columns.
group_query_args <- function(kv, by, j, sdcols = setdiff(names(kv), by), gather = TRUE,
                             enclos = parent.frame(), ...) {
  groups <- find_groups(kv[by], gather)
  names(groups$byval) <- by
  build_dogroups_args(kv, sdcols, groups, j, enclos = enclos, ...)
}

# A join: one group per row of i, holding the rows of kv whose `on` value
# equals it; unmatched rows of i give groups with start 0.
join_query_args <- function(kv, i, on, j, sdcols = setdiff(names(kv), on),
                            inherit = setdiff(names(i), on), enclos = parent.frame(), ...) {
  runs <- find_groups(kv[on], gather = TRUE)
  hit <- match(i[[on]], runs$byval[[1]])
  starts <- runs$starts[hit]
  lens <- runs$lens[hit]
  starts[is.na(hit)] <- 0L
  lens[is.na(hit)] <- 1L
  groups <- list(order = runs$order, starts = starts, lens = lens,
                 byval = stats::setNames(list(i[[on]]), on))
  build_dogroups_args(kv, sdcols, groups, j, i = i, inherit = inherit, enclos = enclos, ...)
}

run_dogroups <- function(a) {
  .Call("dogroups", a$kv, a$kvcols, a$order, a$starts, a$lens, a$jexpr, a$env, a$jval,
        a$allocrows, a$byval, a$i, a$inheritcols, a$inheritvals, a$unmatchedna, a$verbose,
        PACKAGE = "korvane")
}

# The result as a named list: by names, then the names of the first group's
# value.
group_query <- function(a) {
  result <- run_dogroups(a)
  names(result) <- c(names(a$byval), names(a$jval))
  result
}
