# Grouped aggregates without R evaluation per group. The planner reads j and,
# when every element is a known aggregate of a column (or .N), or arithmetic
# between such, the library computes each aggregate for all groups in one
# native pass; arithmetic then runs once on whole columns, which gives what
# it gives group by group. Anything the planner is not sure of goes to the
# general path, so both paths always give the same answer.

aggregate_codes <- c(sum = 1L, mean = 2L, min = 3L, max = 4L, prod = 5L, any = 6L,
                     all = 7L, median = 8L, var = 9L, sd = 10L, distinct = 11L, cor = 12L,
                     largest = 13L, smallest = 14L)

# Where the host defines each function j may call; a binding that j would
# find first and that is not this very function sends j to the general path.
aggregate_homes <- c(sum = "base", mean = "base", min = "base", max = "base",
                     prod = "base", any = "base", all = "base", length = "base",
                     unique = "base", `[` = "base", `(` = "base", `+` = "base",
                     `-` = "base", `*` = "base", `/` = "base", `^` = "base",
                     `%%` = "base", `%/%` = "base", median = "stats", var = "stats",
                     sd = "stats", cor = "stats", head = "utils", tail = "utils",
                     sort = "base")

arithmetic_ops <- c("+", "-", "*", "/", "^", "%%", "%/%")

# The plan for j, or NULL (with the reason said under verbose) when j takes
# the general path. `caller` is where group_eval was called from: j's
# functions are found from there.
plan_aggregates <- function(jexpr, tbl, by_pos, sd_pos, caller, verbose) {
  decline <- function(why) {
    if (verbose) cat(sprintf("group_eval: general path (%s)\n", why))
    NULL
  }
  if (!isTRUE(getOption("korvane.native_aggregates", TRUE)))
    return(decline("option korvane.native_aggregates is FALSE"))
  elements <- if (makes_new_list(jexpr)) as.list(jexpr)[-1L] else list(jexpr)
  if (!length(elements)) return(decline("j is an empty list"))
  columns <- names(tbl)[sd_pos]
  context <- list(tbl = tbl, columns = columns, sd_pos = sd_pos, caller = caller,
                  by_names = names(tbl)[by_pos])
  nodes <- vector("list", length(elements))
  for (k in seq_along(elements)) {
    node <- plan_node(elements[[k]], context, top = TRUE)
    if (is.character(node)) return(decline(node))
    nodes[[k]] <- node
  }
  # Several rows per group are native for j of that one element: beside
  # others, R's recycling of each group's values would decide.
  if (length(nodes) > 1L && any(vapply(nodes, function(node) node$kind == "leading", NA)))
    return(decline("the leading sorted values are not alone in j"))
  masked <- masked_function(unique(unlist(lapply(nodes, node_functions))), caller)
  if (!is.null(masked)) return(decline(masked))
  j_names <- if (makes_new_list(jexpr)) names(elements) else NULL
  list(nodes = nodes, names = result_names(structure(elements, names = j_names)), tbl = tbl)
}

# Why j would not reach the host's own function for some name among `used`,
# or NULL. The lookup runs none of the caller's code: a promise not yet
# forced or an active binding under that name (or a missing argument) is
# left for the general path to meet as R meets it, when j calls the
# function; forced here, its error would be reported against this lookup.
masked_function <- function(used, caller) {
  for (name in used) {
    found <- .Call("callablefunction", as.name(name), caller, PACKAGE = "korvane")
    if (is.null(found))
      return(sprintf("`%s` is bound to what only running the caller's code can tell", name))
    if (!identical(found, get(name, envir = asNamespace(aggregate_homes[[name]]))))
      return(sprintf("`%s` is not the host's own function", name))
  }
  NULL
}

node_functions <- function(node) {
  c(node$functions, if (node$kind == "op") c(node$op, unlist(lapply(node$args, node_functions))))
}

# A node of the plan, or a string saying why j is not covered.
plan_node <- function(e, context, top = FALSE) {
  if (identical(e, quote(.N))) return(list(kind = "N"))
  if (is.numeric(e) && length(e) == 1L && is.null(attributes(e))) {
    if (top) return("an element of j is a constant")
    return(list(kind = "constant", value = e))
  }
  if (!is.call(e) || !is.symbol(e[[1L]]))
    return(sprintf("`%s` is not a known aggregate", deparse_short(e)))
  fun <- as.character(e[[1L]])
  if (fun == "(" && length(e) == 2L) {
    node <- plan_node(e[[2L]], context, top)
    if (is.list(node)) node$functions <- c("(", node$functions)
    return(node)
  }
  if (fun %in% arithmetic_ops && length(e) %in% 2:3) {
    if (length(e) == 2L && !fun %in% c("-", "+"))
      return(sprintf("`%s` is not a known aggregate", deparse_short(e)))
    args <- lapply(as.list(e)[-1L], plan_node, context = context)
    for (a in args) if (is.character(a)) return(a)
    if (any(vapply(args, function(a) isTRUE(a$classed), NA)))
      return(sprintf("`%s` does arithmetic on a column with a class", deparse_short(e)))
    if (any(vapply(args, function(a) isFALSE(a$numeric), NA)))
      return(sprintf("`%s` does arithmetic on a column that is not numeric", deparse_short(e)))
    if (all(vapply(args, function(a) a$kind == "constant", NA)))
      return(sprintf("`%s` holds no aggregate", deparse_short(e)))
    return(list(kind = "op", op = fun, args = args, call = e))
  }
  node <- plan_call(e, fun, context)
  if (!top && is.list(node) && node$kind == "leading")
    return(sprintf("`%s` gives several rows per group", deparse_short(e)))
  node
}

deparse_short <- function(e) paste(deparse(e, width.cutoff = 60L, nlines = 1L), collapse = "")

# A call of one of the known aggregates on columns of the table.
plan_call <- function(e, fun, context) {
  what <- deparse_short(e)
  args <- as.list(e)[-1L]
  arg_names <- names(args)
  if (is.null(arg_names)) arg_names <- character(length(args))
  positional <- args[!nzchar(arg_names)]
  named <- args[nzchar(arg_names)]
  # .SD, .BY and .N mean the group's own, whatever the table's columns are
  # called (see bind_group).
  column_of <- function(arg) {
    if (!is.symbol(arg)) return(NULL)
    name <- as.character(arg)
    if (name %in% context$by_names || !name %in% context$columns || name %in% grouping_names)
      return(NULL)
    # A group sees the first of its columns of that name; the native path
    # reads the table's first, which must be that one.
    if (match(name, names(context$tbl)) != context$sd_pos[match(name, context$columns)])
      return(NULL)
    name
  }
  na_rm <- function(allowed = TRUE) {
    if (!length(named)) return(FALSE)
    if (!allowed || !identical(names(named), "na.rm")) return(NA)
    value <- named[[1L]]
    if (isTRUE(value) || isFALSE(value)) value else NA
  }
  unknown <- sprintf("`%s` is not a known aggregate", what)

  # x[1L], x[.N], head(x, 1L), tail(x, 1L): the row of each group is found
  # natively, the cells are then taken by R's own `[`, class and all.
  if (fun == "[" && length(args) == 2L && !any(nzchar(arg_names))) {
    col <- column_of(args[[1L]])
    if (is.null(col)) return(unknown)
    position <- args[[2L]]
    kind <- if (identical(position, 1L) || identical(position, 1)) "first"
            else if (identical(position, quote(.N))) "last" else NULL
    if (is.null(kind)) return(unknown)
    return(edge_node(kind, col, context, "[", what, empty_ok = kind == "first"))
  }
  if (fun %in% c("head", "tail") && length(args) == 2L &&
      all(arg_names %in% c("", "x", "n")) && !anyDuplicated(arg_names[nzchar(arg_names)])) {
    x <- if ("x" %in% arg_names) args[["x"]] else positional[[1L]]
    n <- if ("n" %in% arg_names) args[["n"]] else positional[[length(positional)]]
    if (fun == "head" && is.call(x) && identical(x[[1L]], quote(sort)))
      return(leading_node(x, n, column_of, context, what))
    col <- column_of(x)
    if (is.null(col) || !(identical(n, 1L) || identical(n, 1))) return(unknown)
    return(edge_node(if (fun == "head") "first" else "last", col, context, fun, what,
                     empty_ok = FALSE))
  }
  if (fun == "length" && length(args) == 1L && !nzchar(arg_names)) {
    inner <- args[[1L]]
    col <- column_of(inner)
    if (!is.null(col)) {
      if (is.object(.subset2(context$tbl, col)) && !is.factor(.subset2(context$tbl, col)))
        return(sprintf("column '%s' has a class of its own", col))
      return(list(kind = "N", functions = "length"))
    }
    if (is.call(inner) && identical(inner[[1L]], quote(unique)) && length(inner) == 2L &&
        is.null(names(inner))) {
      col <- column_of(inner[[2L]])
      if (is.null(col)) return(unknown)
      return(aggregate_node("distinct", col, NULL, FALSE, e, context,
                            c("length", "unique"), c("logical", "integer", "double")))
    }
    return(unknown)
  }
  if (fun == "cor") {
    if (length(args) != 2L || any(nzchar(arg_names))) return(unknown)
    x <- column_of(args[[1L]])
    y <- column_of(args[[2L]])
    if (is.null(x) || is.null(y)) return(unknown)
    return(aggregate_node("cor", x, y, FALSE, e, context, "cor",
                          c("logical", "integer", "double")))
  }
  if (!fun %in% names(aggregate_codes) || length(positional) != 1L) return(unknown)
  col <- column_of(positional[[1L]])
  if (is.null(col)) return(unknown)
  narm <- na_rm()
  if (is.na(narm)) return(unknown)
  types <- switch(fun, any = , all = "logical", median = c("integer", "double"),
                  c("logical", "integer", "double"))
  aggregate_node(fun, col, NULL, narm, e, context, fun, types)
}

# head(sort(x), n) and head(sort(x, decreasing = TRUE), n) for a literal
# whole n of at least 1 on a plain integer or double column: each group's
# first values of sort()'s order, NA and NaN dropped, so that a group gives
# between none and n rows.
leading_node <- function(sort_call, n, column_of, context, what) {
  unknown <- sprintf("`%s` is not a known aggregate", what)
  whole <- (is.integer(n) || is.double(n)) && length(n) == 1L && is.null(attributes(n)) &&
    !is.na(n) && n >= 1 && n <= .Machine$integer.max && n == trunc(n)
  if (!whole) return(unknown)
  args <- as.list(sort_call)[-1L]
  arg_names <- names(args)
  if (is.null(arg_names)) arg_names <- character(length(args))
  if (sum(!nzchar(arg_names)) != 1L || !all(arg_names[nzchar(arg_names)] == "decreasing") ||
      anyDuplicated(arg_names[nzchar(arg_names)]))
    return(unknown)
  decreasing <- if ("decreasing" %in% arg_names) args[["decreasing"]] else FALSE
  if (!isTRUE(decreasing) && !isFALSE(decreasing)) return(unknown)
  col <- column_of(args[!nzchar(arg_names)][[1L]])
  if (is.null(col)) return(unknown)
  node <- aggregate_node(if (decreasing) "largest" else "smallest", col, NULL, FALSE, sort_call,
                         context, c("head", "sort"), c("integer", "double"))
  if (is.character(node)) return(node)
  node$kind <- "leading"
  node$count <- as.integer(n)
  node
}

# Columns whose class has a method for the function take the general path;
# Date and date-time min and max are done here and keep the class, as R's
# own methods do.
aggregate_node <- function(fun, col, col2, narm, call, context, functions, types) {
  for (name in c(col, col2)) {
    values <- .subset2(context$tbl, name)
    if (!typeof(values) %in% types)
      return(sprintf("column '%s' is %s, which %s() is not native for", name,
                     describe_type(values), fun))
    if (!is.null(attributes(values)) &&
        !(fun %in% c("min", "max") && is_plain_time(values)))
      return(sprintf("column '%s' has attributes or a class of its own", name))
  }
  list(kind = "aggregate", fun = fun, col = col, col2 = col2, narm = narm, call = call,
       functions = functions, classed = is_plain_time(.subset2(context$tbl, col)))
}

# A Date, or a date-time with nothing beside its class and time zone.
is_plain_time <- function(x) {
  is.double(x) && (identical(attributes(x), list(class = "Date")) ||
    (identical(oldClass(x), c("POSIXct", "POSIXt")) &&
       all(names(attributes(x)) %in% c("class", "tzone"))))
}

# First and last cells of each group. Groups without rows give NA for x[1L]
# (as R does); for the others the general path decides.
edge_node <- function(kind, col, context, fun, what, empty_ok) {
  values <- .subset2(context$tbl, col)
  if (is.object(values) && !is.factor(values) && !is_plain_time(values))
    return(sprintf("column '%s' has a class of its own", col))
  if (!is.atomic(values)) return(sprintf("column '%s' is not atomic", col))
  list(kind = kind, col = col, functions = fun, empty_ok = empty_ok,
       classed = is.object(values), numeric = typeof(values) %in% c("logical", "integer", "double"))
}

# Aggregates read straight from each row's group, with no row order: those
# whose partial results combine exactly (64-bit integer sums, the host's long
# double sum of integers, which is exact, extremes, tests) on threads over
# rows; sums and means of doubles in row order, means on threads over groups
# once their rows are laid out group by group, as cor() lays out its two
# columns (see aggregateids).
order_free <- function(fun, type) {
  fun == "cor" || shares_row_pass(fun, type) || (type == "double" && fun %in% c("sum", "mean"))
}

needs_order <- function(node, tbl) {
  switch(node$kind,
         op = any(vapply(node$args, needs_order, NA, tbl = tbl)),
         aggregate = !order_free(node$fun, typeof(.subset2(tbl, node$col))),
         leading = TRUE,
         FALSE)
}

# Whether a node that reads each group's cells together can read them from
# its column laid out group by group (see grouped_cells) rather than through
# a row order: one column of plain cells.
can_lay_out <- function(node, tbl) {
  is.null(node$col2) && typeof(.subset2(tbl, node$col)) %in% c("integer", "logical", "double")
}

# Whether some node needs a row order that no layout can stand in for.
needs_row_order <- function(nodes, tbl) {
  any(vapply(nodes, function(node) {
    if (node$kind == "op") return(needs_row_order(node$args, tbl))
    needs_order(node, tbl) && !can_lay_out(node, tbl)
  }, NA))
}

# How to read each group's cells of a node's column: with each row's group
# known, from the column laid out group by group (`laid`, built once and
# kept in the cache for the nodes after it on the same column, one column at
# a time, so that at most one layout is alive), read with no order; else
# (`laid` NULL) from the column itself through the groups' row order. The
# table's own column is never put in the list: a list that held it would
# leave it counted as shared (see release_columns()).
grouped_cells <- function(node, tbl, groups, cache) {
  if (is.null(groups$rows) || !can_lay_out(node, tbl)) {
    if (!is.null(groups$rows) && is.null(groups$order))
      stop("internal error: no row order for column '", node$col, "'", call. = FALSE)
    return(list(laid = NULL, order = groups$order, starts = groups$starts))
  }
  if (!identical(cache$laid_col, node$col)) {
    cache$laid <- NULL
    cache$laid <- .Call("layoutcolumn", .subset2(tbl, node$col), groups$rows$key,
                        groups$rows$map, groups$rows$low, PACKAGE = "korvane")
    cache$laid_col <- node$col
  }
  list(laid = cache$laid, order = integer(0), starts = groups$laid_starts)
}

# The groups of integer-coded keys by one native counting sort: the shape
# observed_groups() gives (order and starts only when asked for), plus each
# row's group (see integergroups in src/integer_grouping.cpp) and each group's
# first and last row (no row groups when the keys are sorted by number
# rather than counted). NULL when the keys' ranges are too wide for either.
integer_coded_groups <- function(keys, want_order = TRUE) {
  nrow <- length(keys[[1L]])
  if (nrow == 0L) return(NULL)
  codes <- lapply(keys, integer_codes)
  names(codes) <- NULL
  # Integer keys are their own codes, and one is its own row key: these
  # lists let go of them on the way out (the caller lets go of `rows`).
  found <- NULL
  on.exit(release_columns(codes, found))
  if (any(vapply(codes, is.null, NA))) return(NULL)
  found <- .Call("integergroups", codes, min(2^18, max(256, 2 * nrow)), want_order,
                 PACKAGE = "korvane")
  if (is.null(found)) return(NULL)
  lens <- found[[4L]]
  list(count = length(lens), order = found[[7L]], starts = found[[8L]],
       lens = lens, byval = lapply(keys, first_values, rows = found[[5L]]),
       rows = if (!is.null(found[[1L]])) list(key = found[[1L]], map = found[[2L]], low = found[[3L]]),
       # where each group begins in a column laid out group by group
       laid_starts = cumsum(c(1L, lens[-length(lens)])),
       first = found[[5L]], last = found[[6L]])
}

# A key as integers that order and compare as its values do: integer and
# logical keys as they are, a double key of whole numbers in the integer
# range (days, seconds, counts) as those numbers, a character key as the
# ranks of its strings among its distinct ones (few enough to count). NULL
# otherwise: a double key with fractions, NaN (it would merge with NA) or
# values past the range, a character key with too many strings or strings
# marked as bytes (they have no UTF-8 form to rank by), other types.
integer_codes <- function(k) {
  if (typeof(k) %in% c("integer", "logical")) return(k)
  if (is.double(k) && (!is.object(k) || inherits(k, c("Date", "POSIXct", "difftime"))))
    return(.Call("wholenumbercodes", k, PACKAGE = "korvane"))
  if (!is.character(k)) return(NULL)
  .Call("stringcodes", k, as.integer(min(2^18, length(k))), PACKAGE = "korvane")
}

# The key's values at the given rows with the key's attributes, as k[rows]
# gives them for the key types counted here, without a method's cost.
first_values <- function(k, rows) {
  values <- .subset(k, rows)
  attributes(values) <- value_attributes(k)
  values
}

# The natively computed result of the plan, or NULL when a group's answer
# would change a column's type (the general path then decides). Groups come
# from the counting sort when the keys allow, else as group_eval finds them.
aggregate_natively <- function(plan, keys, by_pos, drop, verbose) {
  tbl <- plan$tbl
  direct <- if (drop) one_pass_by_keys(plan, keys)
  if (!is.null(direct))
    return(run_aggregates(plan, direct$groups, keys, names(tbl)[by_pos], verbose, direct$cache))
  groups <- if (drop) integer_coded_groups(keys, needs_row_order(plan$nodes, tbl))
  on.exit(release_columns(groups$rows))
  if (is.null(groups))
    groups <- if (drop) observed_groups(tbl, keys, by_pos) else all_level_groups(tbl, keys, by_pos)
  run_aggregates(plan, groups, keys, names(tbl)[by_pos], verbose)
}

# The result of the plan over the groups, or NULL (see aggregate_natively).
# A cache passed in already holds every aggregate of j.
run_aggregates <- function(plan, groups, keys, by_names, verbose, cache = NULL) {
  decline <- function(why) {
    if (verbose) cat(sprintf("group_eval: general path (%s)\n", why))
    NULL
  }
  if (groups$count == 0L) return(decline("no groups"))
  empty <- groups$starts == 0L
  if (!is.null(groups$rows) || !is.null(cache)) empty <- logical(groups$count)
  if (is.null(cache)) {
    cache <- new.env(parent = emptyenv())
    if (!is.null(groups$rows)) share_row_pass(plan$nodes, plan$tbl, groups, cache)
  }
  cache$overflowing <- 0L
  cache$group_warnings <- list()
  values <- vector("list", length(plan$nodes))
  # The groups' warnings are given once every node is computed: a node that
  # then takes j to the general path must not leave them given twice.
  held <- list()
  withCallingHandlers(
    for (k in seq_along(plan$nodes)) {
      value <- evaluate_node(plan$nodes[[k]], plan$tbl, groups, empty, cache)
      if (inherits(value, "not_native")) return(decline(value))
      values[[k]] <- value
      # The handler below keeps this frame: a value left bound here would
      # stay held.
      value <- NULL
    },
    warning = function(w) {
      held[[length(held) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  # The general path warns group by group, this one operation by operation:
  # two operations that overflow in different groups would swap warnings.
  if (cache$overflowing > 1L) return(decline("more than one operation of j overflows"))
  for (w in held) warning(w)
  for (w in in_group_order(cache$group_warnings)) warning(w)
  if (verbose)
    cat(sprintf("group_eval: native aggregates over %d groups%s, no R evaluation per group\n",
                groups$count, if (isTRUE(groups$one_pass)) " (found in the same pass)" else ""))
  # Several rows per group: each group's keys repeat over its rows.
  group_rows <- attr(values[[1L]], "group_rows")
  if (!is.null(group_rows)) attr(values[[1L]], "group_rows") <- NULL
  by_cols <- lapply(seq_along(keys), function(k) {
    col <- groups$byval[[k]]
    attributes(col) <- NULL
    if (!is.null(group_rows)) col <- col[rep.int(seq_len(groups$count), group_rows)]
    attributes(col) <- value_attributes(keys[[k]])
    col
  })
  out <- c(by_cols, values)
  # The lists that held the columns on the way let go of them, so that the
  # result owns its columns and their first write is in place. (Arithmetic
  # between aggregates still leaves its operands and result held by R's own
  # call machinery: such a column, one cell a group, is copied on its first
  # write.)
  release_columns(by_cols, values)
  for (key in ls(cache)) {
    held_answer <- cache[[key]]
    if (is.list(held_answer) && !is.object(held_answer)) release_columns(held_answer)
  }
  as_result_table(out, c(by_names, plan$names), like = plan$tbl)
}

# Why a node cannot be computed natively after all: marked, since a node's
# values may themselves be strings (the first cells of a character column).
not_native <- function(why) structure(why, class = "not_native")

# Values of one node for every group, or why not (see not_native()).
evaluate_node <- function(node, tbl, groups, empty, cache) {
  switch(node$kind,
    constant = node$value,
    N = {
      n <- groups$lens
      n[empty] <- 0L
      n
    },
    first = , last = {
      if (any(empty) && !node$empty_ok) return(not_native("a group without rows has no last or head cell"))
      if (!is.null(groups$rows)) {
        rows <- if (node$kind == "last") groups$last else groups$first
      } else {
        at <- groups$starts + if (node$kind == "last") groups$lens - 1L else 0L
        at[empty] <- NA_integer_
        rows <- if (length(groups$order)) groups$order[at] else at
      }
      # The general path's result columns hold no names, whatever names
      # the table's column has.
      cells <- edge_cells(.subset2(tbl, node$col), rows)
      names(cells) <- NULL
      cells
    },
    op = {
      args <- lapply(node$args, evaluate_node, tbl = tbl, groups = groups, empty = empty,
                     cache = cache)
      for (a in args) if (inherits(a, "not_native")) return(a)
      # R warns once for the whole column where each group, evaluated on its
      # own, warns for itself: one warning, with j's own call, per group whose
      # integer arithmetic overflowed. Any other warning is left to the
      # general path.
      warned <- NULL
      value <- withCallingHandlers(do.call(get(node$op, envir = baseenv()), args),
                                   warning = function(w) {
                                     warned <<- c(warned, conditionMessage(w))
                                     invokeRestart("muffleWarning")
                                   })
      if (length(warned)) {
        overflowed <- is.integer(value) & is.na(value)
        for (a in args) overflowed <- overflowed & !is.na(a)
        if (length(warned) > 1L || !node$op %in% c("+", "-", "*") || !any(overflowed))
          return(not_native(sprintf("`%s` warns for some group", deparse_short(node$call))))
        cache$overflowing <- cache$overflowing + 1L
        hold_group_warnings(cache, which(overflowed), simpleWarning(warned, node$call))
      }
      missing_pairs_as_groups_give(node$op, args, value)
    },
    aggregate = native_aggregate(node, tbl, groups, cache),
    leading = {
      cells <- grouped_cells(node, tbl, groups, cache)
      found <- .Call("aggregategroups", cells$laid %||% .subset2(tbl, node$col), node$count, aggregate_codes[[node$fun]],
                     FALSE, cells$order, cells$starts, groups$lens, PACKAGE = "korvane")
      structure(found[[1L]], group_rows = found[[3L]])
    })
}

# Where both operands of an operation are missing, which of the two the
# answer carries (NA or NaN) is the processor's choice of operand, and R's
# loop for a constant beside a whole column is compiled with its operands
# swapped: NA_real_ + c(NaN, NaN) gives NaN where NA_real_ + NaN, one group
# at a time, gives NA. Those cells are redone as the general path does them,
# one pair of cells at a time, once for each distinct pair of bit patterns.
missing_pairs_as_groups_give <- function(op, args, value) {
  if (length(args) != 2L || !is.double(value)) return(value)
  a <- args[[1L]]
  b <- args[[2L]]
  both <- which(is.na(a) & is.na(b))
  if (!length(both)) return(value)
  cells_a <- a[if (length(a) == 1L) rep.int(1L, length(both)) else both]
  cells_b <- b[if (length(b) == 1L) rep.int(1L, length(both)) else both]
  pattern <- paste(cell_bits(cells_a), cell_bits(cells_b))
  first <- which(!duplicated(pattern))
  fun <- get(op, envir = baseenv())
  redone <- vapply(first, function(k) fun(cells_a[k], cells_b[k]), 0)
  value[both] <- redone[match(pattern, pattern[first])]
  value
}

# The bits of each cell as text (a double's two words; other cells as they
# print), so that NA and NaN of any payload stay apart.
cell_bits <- function(x) {
  if (!is.double(x)) return(as.character(x))
  words <- readBin(writeBin(as.vector(x), raw()), "integer", n = 2L * length(x))
  paste(words[c(TRUE, FALSE)], words[c(FALSE, TRUE)])
}

# col[rows] as R's `[` gives it, class and all. A class's method is given
# the rows' cells, never the column, and is called from a frame that does
# not hold the column (see time_attributes()).
edge_cells <- function(col, rows) {
  if (!is.object(col)) return(col[rows])
  cells_by_method(column_cells(col, rows))
}

cells_by_method <- function(cells) cells[seq_along(cells)]

# The aggregate nodes of j, however deep in its arithmetic.
aggregate_nodes <- function(nodes) {
  unlist(lapply(nodes, function(node) {
    if (node$kind == "aggregate") list(node)
    else if (node$kind == "op") aggregate_nodes(node$args)
  }), recursive = FALSE)
}

# Column names may hold any character, spaces included: each is given with
# its length, so that two different aggregates never share a key.
aggregate_key <- function(node) {
  cols <- c(node$col, node$col2)
  paste(node$fun, node$narm, paste0(nchar(cols, "bytes"), ":", cols, collapse = "|"))
}

# The groups of up to four keys, character ones and integer-coded ones
# (integers, logicals, factors) beside them, and every aggregate of j, all
# found in one native pass over the rows (see src/one_pass_aggregates.cpp),
# when each aggregate's state combines exactly and j needs no group's rows:
# the groups, observed, in the shape integer_coded_groups() gives, and the
# cache of answers run_aggregates() reads. NULL otherwise (or when a key has
# too many values), for the coded path to decide.
one_pass_by_keys <- function(plan, keys) {
  tbl <- plan$tbl
  # Integer-coded keys alone are counted as fast by the coded path, which
  # reads no strings.
  one_pass_key <- function(k) is.character(k) || typeof(k) %in% c("integer", "logical")
  if (!length(keys) || length(keys) > 4L || !all(vapply(keys, one_pass_key, NA)) ||
      !any(vapply(keys, is.character, NA)) || !all(vapply(plan$nodes, needs_no_rows, NA)))
    return(NULL)
  found <- distinct_aggregates(plan$nodes)
  if (!all(vapply(found, in_row_pass, NA, tbl = tbl))) return(NULL)
  cache <- new.env(parent = emptyenv())
  answer <- row_pass(found, tbl, cache, function(cols, codes, narm)
    .Call("onepassaggregates", keys, cols, codes, narm, PACKAGE = "korvane"), answers_at = 3L)
  if (is.null(answer)) return(NULL)
  list(groups = list(count = length(answer[[2L]]), lens = answer[[2L]], byval = answer[[1L]],
                     one_pass = TRUE),
       cache = cache)
}

# Whether a node's values come from its aggregates and counts alone, with no
# group's first or last row.
needs_no_rows <- function(node) {
  switch(node$kind,
    constant = , N = , aggregate = TRUE,
    op = all(vapply(node$args, needs_no_rows, NA)),
    FALSE)
}

# Kernels whose per-group state combines exactly, and can share one pass.
shares_row_pass <- function(fun, type) {
  (type %in% c("integer", "logical") && fun %in% c("sum", "mean", "min", "max")) ||
    (type == "double" && fun %in% c("min", "max")) ||
    (type == "logical" && fun %in% c("any", "all"))
}

# Two or more such aggregates of j are computed in one pass over the rows
# (each row's group read once) and left in the cache for evaluate_node.
share_row_pass <- function(nodes, tbl, groups, cache) {
  found <- Filter(function(node) in_row_pass(node, tbl), distinct_aggregates(nodes))
  if (length(found) < 2L) return(invisible())
  row_pass(found, tbl, cache, function(cols, codes, narm)
    .Call("aggregateids", cols, codes, narm, groups$rows$key, groups$rows$map, groups$rows$low,
          PACKAGE = "korvane"))
  invisible()
}

# The aggregate nodes of j, each computation once.
distinct_aggregates <- function(nodes) {
  found <- aggregate_nodes(nodes)
  found[!duplicated(vapply(found, aggregate_key, ""))]
}

# Whether a node's aggregate can share a pass over the rows with others.
in_row_pass <- function(node, tbl) {
  is.null(node$col2) && shares_row_pass(node$fun, typeof(.subset2(tbl, node$col)))
}

# Runs a native pass over the nodes' columns (with their aggregate codes and
# na.rm flags) and leaves each node's answer in the cache, from the list at
# `answers_at` of what the pass returns (the answer list itself when NULL).
# Returns what the pass returned; NULL when it declined, with nothing cached.
row_pass <- function(found, tbl, cache, pass, answers_at = NULL) {
  cols <- lapply(found, function(node) .subset2(tbl, node$col))
  on.exit(release_columns(cols))
  answer <- pass(cols, vapply(found, function(node) aggregate_codes[[node$fun]], 1L),
                 vapply(found, function(node) isTRUE(node$narm), NA))
  if (is.null(answer)) return(NULL)
  answers <- if (is.null(answers_at)) answer else answer[[answers_at]]
  for (k in seq_along(found)) assign(aggregate_key(found[[k]]), answers[[k]], envir = cache)
  answer
}

verdict_reasons <- c("an integer sum leaves the 32-bit range",
                     "an integer min or max has no value in some group",
                     "integer medians of odd and even groups differ in type")

native_aggregate <- function(node, tbl, groups, cache) {
  key <- aggregate_key(node)
  found <- cache[[key]]
  if (is.null(found) && !is.null(groups$rows) && order_free(node$fun, typeof(.subset2(tbl, node$col)))) {
    pair <- if (!is.null(node$col2)) list(.subset2(tbl, node$col), .subset2(tbl, node$col2))
    found <- .Call("aggregateids", if (is.null(pair)) .subset2(tbl, node$col) else pair,
                   aggregate_codes[[node$fun]], node$narm,
                   groups$rows$key, groups$rows$map, groups$rows$low, PACKAGE = "korvane")
    release_columns(pair)
    assign(key, found, envir = cache)
  }
  if (is.null(found)) {
    cells <- grouped_cells(node, tbl, groups, cache)
    found <- .Call("aggregategroups", cells$laid %||% .subset2(tbl, node$col),
                   if (is.null(node$col2)) NULL else .subset2(tbl, node$col2),
                   aggregate_codes[[node$fun]], node$narm, cells$order, cells$starts,
                   groups$lens, PACKAGE = "korvane")
    assign(key, found, envir = cache)
  }
  if (found[[2L]] != 0L) return(not_native(verdict_reasons[found[[2L]]]))
  value <- found[[1L]]
  x <- .subset2(tbl, node$col)
  if (node$fun == "median" && holds_both_zero_signs(x))
    value <- zero_medians_as_r_gives(value, node, tbl, groups, cache)
  # R's method for dates warns from its inner call, which holds the group's
  # own cells: only the general path gives that call.
  if (length(found[[3L]]) && node$fun %in% c("min", "max") && is_plain_time(x))
    return(not_native("a date or date-time min or max has no value in some group"))
  hold_group_warnings(cache, found[[3L]], group_warning(node))
  if (node$fun %in% c("min", "max") && is_plain_time(x))
    attributes(value) <- time_attributes(node$fun, column_cells(x, 1L))
  value
}

# The attributes R's own min or max method gives, from its answer on one
# cell. Apart from the column: a method's dispatch keeps hold of the frame
# it is called from, and a frame that held the column would leave it
# counted as shared (its next in-place write would copy it whole).
time_attributes <- function(fun, cell) attributes(get(fun, envir = baseenv())(cell))

# 0 and -0 compare equal, so a median that falls on a zero is whichever zero
# the sort leaves in the middle, and R's partial sort and ours leave
# different ones. Only a double column holding zeros of both signs can tell
# them apart; there each group whose median is a zero that R might give
# with the other sign asks R's median() of its own cells, in row order as
# the general path gives them.
holds_both_zero_signs <- function(x) {
  is.double(x) && .Call("zerosofbothsigns", x, PACKAGE = "korvane")
}

zero_medians_as_r_gives <- function(value, node, tbl, groups, cache) {
  at_zero <- which(value == 0)
  if (!length(at_zero)) return(value)
  cells <- grouped_cells(node, tbl, groups, cache)
  column <- if (!is.null(cells$laid)) cells$laid else .subset2(tbl, node$col)
  at <- sequence(groups$lens[at_zero], from = cells$starts[at_zero])
  if (is.null(cells$laid) && length(cells$order)) at <- cells$order[at]
  for (g in at_zero[zeros_of_both_signs_odd(column[at], groups$lens[at_zero])]) {
    at <- cells$starts[g] - 1L + seq_len(groups$lens[g])
    if (is.null(cells$laid) && length(cells$order)) at <- cells$order[at]
    value[g] <- stats::median(column[at], na.rm = node$narm)
  }
  value
}

# Which of the groups (their cells one after another, `lens` long) can have
# a median zero of either sign: R's median of an even count is a mean, whose
# zero is always 0, and of an odd count is one of the cells, a zero of the
# only sign the group holds unless it holds both. One pass over the cells,
# not a call per group.
zeros_of_both_signs_odd <- function(cells, lens) {
  group <- rep.int(seq_along(lens), lens)
  counted <- tabulate(group[!is.na(cells)], length(lens))
  zero <- which(cells == 0)
  negative <- 1 / cells[zero] < 0
  counted %% 2L == 1L &
    tabulate(group[zero[negative]], length(lens)) > 0L &
    tabulate(group[zero[!negative]], length(lens)) > 0L
}

# The warning R gives in each group where the aggregate of the node warns.
group_warning <- function(node) {
  message <- switch(node$fun,
    min = "no non-missing arguments to min; returning Inf",
    max = "no non-missing arguments to max; returning -Inf",
    cor = "the standard deviation is zero")
  call <- if (node$fun == "cor") cor_warning_call(node$call) else node$call
  simpleWarning(message, call)
}

# The call R's cor() names in its warning: its own call (j's) or the inner
# .Call, as the host's version reports it, found once by asking it.
cor_warning_call <- local({
  inner <- NULL
  function(call) {
    if (is.null(inner)) {
      probe <- quote(stats::cor(c(1, 1), c(1, 2)))
      said <- tryCatch(eval(probe, baseenv()), warning = conditionCall)
      inner <<- list(if (is.call(said) && !identical(said, probe)) said)
    }
    inner[[1L]] %||% call
  }
})

# Warnings are held with the groups that raise them, in the order the
# nodes are evaluated, which is the order a group's evaluation of j meets
# them; in_group_order() gives them as the general path would, group by
# group.
hold_group_warnings <- function(cache, groups, condition) {
  if (!length(groups)) return(invisible())
  cache$group_warnings[[length(cache$group_warnings) + 1L]] <-
    list(groups = groups, condition = condition)
  invisible()
}

in_group_order <- function(held) {
  if (!length(held)) return(list())
  groups <- unlist(lapply(held, `[[`, "groups"))
  source <- rep.int(seq_along(held), vapply(held, function(h) length(h$groups), 1L))
  lapply(source[order(groups, source)], function(k) held[[k]]$condition)
}
