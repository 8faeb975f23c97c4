# Random sequences of calls against a base-R model of the table, with the
# table's vectors shared with other objects in the ways R shares them. Each
# run builds a small table, then applies steps: a korvane call, the same
# change made by base R on a plain copy (the model), and checks that the
# table equals the model, that nothing else that shared its vectors changed,
# that the table still passes its own checks, and that the vectors it owns
# alone were written where they are.
#
# run_sequence(seed, steps) returns NULL when every check held, else a
# description of the first one that failed: the seed replays it.

seq_types <- c("integer", "double", "logical", "character", "factor", "Date", "POSIXct", "list")
seq_keyable <- setdiff(seq_types, "list")
seq_levels <- c("x", "y", "z", "w")

seq_pick <- function(x, n = 1L) x[sample.int(length(x), n, replace = TRUE)]
seq_coin <- function(p = 0.5) stats::runif(1L) < p

# Cells of a kind, `like` giving a factor's levels.
seq_cells <- function(type, n, like = NULL) {
  switch(type,
    integer = seq_pick(c(-2L, 0L, 1L, 2L, 3L, NA), n),
    double = seq_pick(c(-1.5, 0, -0, 2, 3.25, NA, NaN), n),
    logical = seq_pick(c(TRUE, FALSE, NA), n),
    character = seq_pick(c("a", "b", "c", "", "ab", NA), n),
    factor = {
      levels <- if (is.null(like)) sample(seq_levels, sample(2:4, 1L)) else levels(like)
      factor(seq_pick(c(levels, NA), n), levels = levels)
    },
    Date = as.Date("2024-01-01") + seq_pick(c(0, 1, 2, 5, NA), n),
    POSIXct = as.POSIXct("2024-01-01", tz = "UTC") + seq_pick(c(0, 60, 3600, NA), n),
    list = lapply(seq_len(n), function(k) seq_pick(list(1L, "a", NULL, c(1, 2), NA, list(2)))[[1L]]))
}

seq_type_of <- function(col) {
  if (is.factor(col)) "factor" else if (inherits(col, "Date")) "Date"
  else if (inherits(col, "POSIXct")) "POSIXct" else if (is.list(col)) "list" else typeof(col)
}

# ---- the model -----------------------------------------------------------

# The model is a plain deep copy: base R changes it with its own
# replacement functions, on a list whose attributes are the table's.
deep_copy <- function(x) unserialize(serialize(x, NULL))

model_set <- function(m, name, value) {
  cls <- oldClass(m)
  m <- unclass(m)
  if (is.null(value)) m[name] <- NULL else m[name] <- list(value)
  # A list left without columns keeps an empty names attribute, as the
  # library leaves it.
  if (!length(m) && is.null(attr(m, "names"))) attr(m, "names") <- character(0)
  class(m) <- cls
  m
}

model_drop_key <- function(m) {
  attr(m, "sorted") <- NULL
  m
}

model_nrow <- function(m) {
  if (length(m)) length(.subset2(m, 1L)) else .row_names_info(m, 2L)
}

# Cells permuted in place: the column keeps all its attributes, its
# element names move with the cells.
model_permute_column <- function(col, o) {
  at <- attributes(col)
  cells <- unclass(col)
  attributes(cells) <- NULL
  cells <- cells[o]
  if (!is.null(at$names)) at$names <- at$names[o]
  attributes(cells) <- at
  cells
}

model_permute <- function(m, o) {
  for (name in names(m)) m <- model_set(m, name, model_permute_column(.subset2(m, name), o))
  if (.row_names_info(m, 1L) > 0L) attr(m, "row.names") <- attr(m, "row.names")[o]
  m
}

# Row order of the key: NA first, NA before NaN, ties in row order.
model_key_order <- function(cols) {
  forms <- list()
  for (col in cols) {
    cells <- if (is.factor(col)) as.integer(unclass(col)) else as.vector(unclass(col))
    forms <- c(forms, list(cells))
    if (is.double(cells)) forms <- c(forms, list(is.nan(cells)))
  }
  do.call(order, c(forms, list(na.last = FALSE, method = "radix")))
}

model_key_current <- function(m) {
  key <- attr(m, "sorted", exact = TRUE)
  if (is.null(key) || !all(key %in% names(m))) return(FALSE)
  !is.unsorted(model_key_order(lapply(key, function(k) .subset2(m, k))))
}

# Written into existing cells: the value in the column's own terms.
model_cells_for <- function(col, v) {
  if (is.list(col)) return(if (is.list(v)) v else as.list(v))
  if (is.factor(col)) return(as.character(v))
  if (inherits(col, "Date")) {
    if (inherits(v, "POSIXct")) return(unclass(as.Date(v, tz = "UTC")))
    return(unclass(as.Date(v)))
  }
  if (inherits(col, "POSIXct")) {
    if (inherits(v, "Date")) return(unclass(as.POSIXct(v)))
    return(as.double(unclass(v)))
  }
  if (is.character(v) && typeof(col) %in% c("integer", "double"))
    return(suppressWarnings(if (typeof(col) == "integer") as.integer(as.double(v)) else as.double(v)))
  switch(typeof(col), integer = suppressWarnings(as.integer(v)), double = as.double(v),
         logical = as.logical(v), character = as.character(v))
}

model_write_rows <- function(col, rows, v) {
  cells <- model_cells_for(col, v)
  if (is.factor(col)) {
    # Every string written adds its level, in order of appearance, also
    # one a later write to the same row replaces.
    new <- setdiff(unique(cells[!is.na(cells)]), levels(col))
    at <- attributes(col)
    at$levels <- c(at$levels, new)
    codes <- as.integer(unclass(col))
    codes[rows] <- match(cells, at$levels)
    attributes(codes) <- at
    return(codes)
  }
  at <- attributes(col)
  plain <- unclass(col)
  plain[rows] <- if (is.list(plain) && !length(cells)) list(NULL) else cells
  attributes(plain) <- at
  plain
}

# Matches of each row of i (its columns `on`) among the rows of m keyed by
# `key`, as first/last row numbers (0 for none), rolling the last column.
model_lookup <- function(m, i, on, key, roll = "none") {
  n <- model_nrow(m)
  first <- last <- integer(table_rows_of(i))
  for (r in seq_len(table_rows_of(i))) {
    probe <- lapply(on, function(name) .subset2(i, name)[r])
    if (any(vapply(probe, function(p) is.na(unclass(p)), NA))) next
    prefix <- rep(TRUE, n)
    for (k in seq_along(on)) {
      col <- .subset2(m, key[k])
      same <- model_equal(col, probe[[k]])
      if (k < length(on)) prefix <- prefix & same
      else {
        exact <- which(prefix & same)
        if (length(exact)) {
          first[r] <- min(exact)
          last[r] <- max(exact)
        } else if (roll != "none") {
          cells <- as.vector(unclass(col))
          p <- as.vector(unclass(probe[[k]]))
          ok <- prefix & !is.na(cells)
          below <- which(ok & cells < p)
          above <- which(ok & cells > p)
          hit <- switch(roll,
            forward = if (length(below)) max(below),
            backward = if (length(above)) min(above),
            within = if (length(below) && length(above)) max(below),
            nearest = {
              b <- if (length(below)) max(below)
              a <- if (length(above)) min(above)
              if (is.null(a)) b else if (is.null(b)) a
              else if (p - cells[b] <= cells[a] - p) b else a
            })
          if (!is.null(hit)) first[r] <- last[r] <- hit
        }
      }
    }
  }
  list(first = first, last = last)
}

table_rows_of <- function(t) if (length(t)) length(.subset2(t, 1L)) else .row_names_info(t, 2L)

# duplicated()'s equality of each cell of col with the one value p.
model_equal <- function(col, p) {
  if (is.factor(col)) col <- as.character(col)
  if (is.factor(p)) p <- as.character(p)
  cells <- as.vector(unclass(col))
  p <- as.vector(unclass(p))
  !is.na(cells) & cells == p
}

model_result <- function(cols, names) {
  attributes(cols) <- NULL
  names(cols) <- names
  attr(cols, "row.names") <- .set_row_names(if (length(cols)) length(cols[[1L]]) else 0L)
  class(cols) <- "data.frame"
  cols
}

# Gathers rows of a column, NA row numbers giving missing cells, keeping
# the column's class and levels as a join keeps them.
model_gather <- function(col, rows) {
  at <- attributes(col)
  at$names <- NULL
  cells <- unclass(col)
  attributes(cells) <- NULL
  out <- cells[rows]
  attributes(out) <- at
  out
}

# ---- the sequence ----------------------------------------------------------

# A failed check: stops the run with what failed, where and how to replay it.
seq_fail <- function(state, what) {
  stop(structure(class = c("sequence_failure", "error", "condition"),
                 list(message = sprintf("seed %s, step %d (%s): %s", state$seed, state$step,
                                        state$label, what), call = NULL)))
}

seq_address <- function(x) format(.Internal(address(x)))

# Address and reference count of each column of the table, as R's own
# inspection reports them, and whether it is a wrapper R makes (a compact
# sequence, deferred strings), which is written through a copy of cells.
column_refs <- function(tbl) {
  lines <- utils::capture.output(.Internal(inspect(tbl, 1L, 1000000L)))
  lines <- lines[seq_len(match("ATTRIB:", lines, nomatch = length(lines) + 1L) - 1L)]
  top <- grep("^  @[0-9a-f]+ ", lines, value = TRUE)
  refs <- suppressWarnings(as.integer(sub(".*REF\\(([0-9]+)\\).*", "\\1", top)))
  refs[!grepl("REF\\(", top)] <- 0L
  list(address = sub("^  (@[0-9a-f]+) .*", "\\1", top), refs = refs,
       wrapped = !grepl("(len=", top, fixed = TRUE))
}

# The step: a call evaluated in the table's environment, and what it does
# to the model (or what it gives).
run_sequence <- function(seed, steps = 12L, verbose = FALSE) {
  set.seed(seed)
  state <- new.env()
  state$seed <- seed
  state$step <- 0L
  state$label <- "building the table"
  e <- new.env(parent = globalenv())
  state$e <- e
  state$others <- list()
  state$aliases <- list()
  build_table(state)
  outcome <- tryCatch({
    check_state(state)
    for (s in seq_len(steps)) {
      state$step <- s
      run_step(state, verbose)
    }
    NULL
  }, sequence_failure = function(f) conditionMessage(f))
  outcome
}

# ---- building a table whose vectors other objects share -------------------

build_table <- function(state) {
  e <- state$e
  # Now and then enough rows for the paths larger tables take.
  n <- if (seq_coin(0.08)) sample(20:120, 1L) else sample(0:5, 1L)
  k <- sample(1:4, 1L)
  types <- seq_pick(seq_types, k)
  names <- paste0(c("a", "b", "c", "d")[seq_len(k)], seq_len(k))
  cols <- lapply(types, seq_cells, n = n)
  names(cols) <- names
  # The compact forms R makes: 1:n and as.character() of it.
  if (n > 0L && seq_coin(0.15)) cols[[1L]] <- seq_len(n)
  if (n > 0L && seq_coin(0.1)) cols[[length(cols)]] <- as.character(seq_len(n))
  # R's shared TRUE/FALSE/NA vectors of length 1.
  if (n == 1L && seq_coin(0.3)) cols[[1L]] <- (1 == 1)
  plain_list <- seq_coin(0.15)
  how <- sample(c("own", "data.frame(v = v)", "d[cols]", "literal", "as.list", "attr<-",
                  "environment", "list element", "same vector twice", "b <- a"), 1L)
  row_names <- if (!plain_list && n > 0L && seq_coin(0.3)) sample(paste0("r", seq_len(n))) else .set_row_names(n)
  note <- seq_coin(0.2)
  # Attributes go on before anything shares the table: set afterwards,
  # R would give the variable a copy.
  make_frame <- function(cols) {
    if (!plain_list) cols <- structure(cols, row.names = row_names, class = "data.frame")
    if (note) attr(cols, "note") <- "kept"
    cols
  }
  switch(how,
    # copy_table() gives columns the table alone holds: written in place.
    own = e$tbl <- copy_table(make_frame(deep_copy(cols))),
    "data.frame(v = v)" = {
      for (nm in names) assign(paste0("v_", nm), cols[[nm]], envir = e)
      atomic <- !vapply(cols, is.list, NA)
      if (all(atomic) && !plain_list) {
        e$tbl <- eval(as.call(c(list(quote(data.frame)),
                                sapply(names, function(nm) as.symbol(paste0("v_", nm)), simplify = FALSE),
                                list(stringsAsFactors = FALSE, check.names = FALSE))), e)
      } else {
        e$tbl <- make_frame(mget(paste0("v_", names), envir = e))
        attr(e$tbl, "names") <- names
      }
      for (nm in names) add_other(state, paste0("v_", nm))
    },
    "d[cols]" = {
      extra <- list(z = seq_cells("integer", n))
      e$d <- make_frame(c(deep_copy(cols), extra))
      e$tbl <- if (plain_list) e$d[names] else e$d[, names, drop = FALSE]
      add_other(state, "d")
    },
    literal = {
      # The columns are constants of the body; the list is made anew by
      # each call (a whole table as one constant is the table object
      # itself, which a call changes as it changes any variable's table).
      e$make <- eval(call("function", NULL, as.call(c(list(quote(list)), deep_copy(cols)))))
      environment(e$make) <- baseenv()
      if (seq_coin()) e$make <- compiler::cmpfun(e$make)
      e$tbl <- make_frame(e$make())
      add_other(state, "make", quote(list(body(make), make())))
    },
    as.list = {
      e$tbl <- make_frame(deep_copy(cols))
      e$l <- as.list(e$tbl)
      # as.list() of a plain list is that very list.
      if (plain_list) add_alias(state, quote(l)) else add_other(state, "l")
    },
    "attr<-" = {
      e$tbl <- make_frame(deep_copy(cols))
      e$marked <- e$tbl
      attr(e$marked, "note") <- "a shallow copy"
      add_other(state, "marked")
      if (seq_coin()) {
        e$col1 <- .subset2(e$tbl, 1L)
        attr(e$col1, "note") <- "a copy of the column"
        add_other(state, "col1")
      }
    },
    environment = {
      e$holder <- new.env()
      e$tbl <- make_frame(deep_copy(cols))
      e$holder$t <- e$tbl
      e$holder$first <- .subset2(e$tbl, 1L)
      add_alias(state, quote(holder$t))
      add_other(state, "holder", quote(holder$first))
    },
    "list element" = {
      e$tbl <- make_frame(deep_copy(cols))
      e$kept <- list(t = e$tbl, cols = as.list(e$tbl)[1L])
      add_alias(state, quote(kept$t))
      add_other(state, "kept", quote(kept$cols))
    },
    "same vector twice" = {
      e$tbl <- make_frame(deep_copy(cols))
      if (length(e$tbl) >= 2L) {
        vec <- .subset2(e$tbl, 1L)
        e$tbl[[2L]] <- vec
        rm(vec)
      }
    },
    "b <- a" = {
      e$tbl <- make_frame(deep_copy(cols))
      e$a <- e$tbl
      add_alias(state, quote(a))
    })
  state$model <- deep_copy(e$tbl)
  state$how <- how
  state$label <- sprintf("built %s, %d rows, %s", how, n, paste(vapply(state$model, seq_type_of, ""), collapse = " "))
}

# Another object whose value must not change: a variable of the table's
# environment, or an expression read there.
add_other <- function(state, name, expr = as.symbol(name)) {
  state$others[[length(state$others) + 1L]] <- list(expr = expr, snap = NULL)
}

# An expression bound to the very table object: it sees every change.
add_alias <- function(state, expr) {
  state$aliases[[length(state$aliases) + 1L]] <- expr
}

snapshot_others <- function(state) {
  for (k in seq_along(state$others))
    state$others[[k]]$snap <- deep_copy(eval(state$others[[k]]$expr, state$e))
}

check_others <- function(state) {
  for (o in state$others) {
    # Compared by value: a vector R expands in place (deferred strings)
    # serializes differently but is the same value.
    if (!identical(eval(o$expr, state$e), o$snap))
      seq_fail(state, sprintf("%s, which shared vectors with the table, changed", deparse1(o$expr)))
  }
}

# What must hold between steps: the table is the model, passes its own
# checks, and every column has the table's row count.
check_state <- function(state) {
  tbl <- state$e$tbl
  if (!identical(tbl, state$model)) {
    diff <- utils::capture.output(utils::str(list(table = unclass(tbl), model = unclass(state$model))))
    seq_fail(state, paste0("the table differs from the model:\n",
                           paste(utils::head(diff, 40L), collapse = "\n"),
                           "\nattributes: ", deparse1(attributes(tbl)), "\nmodel: ",
                           deparse1(attributes(state$model))))
  }
  if (length(tbl)) {
    problem <- tryCatch({ korvane:::check_table(tbl); NULL }, error = conditionMessage)
    if (!is.null(problem)) seq_fail(state, paste("the table fails its own checks:", problem))
  }
}

# ---- steps -----------------------------------------------------------------

run_step <- function(state, verbose) {
  e <- state$e
  step <- next_step(state)
  state$label <- deparse1(step$call, nlines = 1L)
  if (verbose) cat(state$step, state$label, "\n")
  # Values the call is given are bound in the table's environment: the
  # table may come to hold them, after which they are others.
  for (nm in names(step$bind)) {
    assign(nm, step$bind[[nm]], envir = e)
    add_other(state, nm)
  }
  snapshot_others(state)
  alias_before <- vapply(state$aliases, function(a) seq_address(eval(a, e)), "")
  table_at <- seq_address(e$tbl)
  refs <- column_refs(e$tbl)
  names_before <- names(e$tbl)
  outcome <- tryCatch(withCallingHandlers(list(value = eval(step$call, e)),
                                          warning = function(w) invokeRestart("muffleWarning")),
                      error = function(err) list(error = conditionMessage(err)))
  refs_after <- column_refs(e$tbl)
  check_others(state)
  if (isTRUE(step$fails)) {
    if (is.null(outcome$error)) seq_fail(state, "the call was expected to be refused but was not")
  } else if (!is.null(outcome$error)) {
    seq_fail(state, paste("the call failed:", outcome$error))
  }
  if (!is.null(step$model)) state$model <- step$model
  # Named through another binding, the call rebinds that one when it grows
  # the table: it names the table from now on, and `tbl` the old object.
  if (!is.null(step$through) && seq_address(eval(step$through, e)) != table_at) {
    old <- sprintf(".old%d", state$step)
    assign(old, e$tbl, envir = e)
    e$tbl <- eval(step$through, e)
    add_alias(state, as.symbol(old))
  }
  # The table object is the one it was, except where columns were added to
  # a list without room (or base R replaced it).
  moved <- seq_address(e$tbl) != table_at
  if (moved && !isTRUE(step$may_rebind))
    seq_fail(state, "the variable was rebound to another table object")
  for (k in rev(seq_along(state$aliases))) {
    a <- state$aliases[[k]]
    if (seq_address(eval(a, e)) != seq_address(e$tbl)) {
      if (!moved) seq_fail(state, sprintf("%s no longer is the table object", deparse1(a)))
      # Rebound: the old object is another object from now on.
      state$aliases[[k]] <- NULL
      add_other(state, "", a)
    }
  }
  if (!moved && is.null(outcome$error)) check_in_place(state, step, refs, refs_after, names_before)
  if (!is.null(step$expect) && is.null(outcome$error)) {
    got <- outcome$value
    if (!identical(got, step$expect)) {
      diff <- utils::capture.output(utils::str(list(got = got, expected = step$expect)))
      seq_fail(state, paste0("the result differs from the model's:\n", paste(utils::head(diff, 40L), collapse = "\n")))
    }
  }
  if (isTRUE(step$reads) && !moved) {
    grown <- which(refs_after$refs > refs$refs & refs_after$address == refs$address)
    if (length(grown))
      seq_fail(state, sprintf("column '%s' is counted as shared after a call that only read it (%d to %d)",
                              names_before[grown[1L]], refs$refs[grown[1L]], refs_after$refs[grown[1L]]))
  }
  check_state(state)
}

# Columns the table alone held are written (or moved) where they are.
check_in_place <- function(state, step, refs, refs_after, names_before) {
  for (name in intersect(step$in_place, names_before)) {
    k <- match(name, names_before)
    if (refs$refs[k] != 1L || refs$wrapped[k]) next
    now <- match(name, names(state$e$tbl))
    if (is.na(now) || refs_after$address[now] != refs$address[k])
      seq_fail(state, sprintf("column '%s', held by the table alone, was copied rather than written in place", name))
  }
}

# The next step, chosen among those that fit the model's table.
next_step <- function(state) {
  m <- state$model
  ncol <- length(m)
  has_key <- !is.null(attr(m, "sorted", exact = TRUE))
  makers <- c(
    set_rows = if (ncol) 4, set_whole = if (ncol) 2, set_new = 2, set_delete = if (ncol) 1,
    set_two = if (ncol) 1, set_key = if (ncol) 3, reorder = if (ncol) 2,
    join_update = if (has_key) 3, lookup = if (has_key) 2, key_join = if (has_key) 2,
    group_eval = if (ncol) 3, base_write = if (ncol) 1, share = if (ncol) 2,
    refused = if (ncol) 2, same_vector = if (ncol) 1, adopt = 1)
  kind <- sample(names(makers), 1L, prob = makers)
  step <- get(paste0("step_", kind))(state, m)
  # Writing calls may name the table through another binding of it: a
  # variable, or an element of a list or an environment.
  if (length(state$aliases) && is.call(step$call) && seq_coin(0.3) &&
      deparse1(step$call[[1L]]) %in% c("set_cols", "set_key", "reorder_rows", "join_update")) {
    step$call[[2L]] <- seq_pick(state$aliases)[[1L]]
    step$through <- step$call[[2L]]
  }
  step
}

# A value as a bound variable (shared with it) or a literal in the call.
value_arg <- function(state, v, bind) {
  if (seq_coin()) {
    nm <- sprintf(".v%d_%d", state$step, length(bind) + 1L)
    list(arg = as.symbol(nm), bind = c(bind, structure(list(v), names = nm)))
  } else list(arg = v, bind = bind)
}

# Cells fit for an existing column: of its own kind, or of a kind the
# library converts.
cells_for_column <- function(col, n) {
  type <- seq_type_of(col)
  alt <- switch(type,
    integer = c("logical", "whole_double", "number_text"), double = c("integer", "logical", "number_text"),
    logical = c("logical_text"),
    factor = c("character"), Date = c("character_date", "POSIXct"),
    POSIXct = c("Date"), character(0))
  pick_type <- if (length(alt) && seq_coin(0.3)) seq_pick(alt) else type
  if (seq_coin(0.1) && type != "list") return(rep(NA, n))
  switch(pick_type,
    character_date = seq_pick(c("2024-03-01", "1999-12-31", NA), n),
    whole_double = seq_pick(c(2, -1, NA, 2.5), n),
    number_text = seq_pick(c("3", " 2", "NA", NA, "-1"), n),
    logical_text = seq_pick(c("TRUE", "FALSE", "NA", NA, "T"), n),
    factor = if (seq_coin(0.7)) seq_cells("factor", n, like = col) else seq_cells("factor", n),
    list = seq_cells("list", n),
    seq_cells(pick_type, n))
}

step_set_rows <- function(state, m) {
  n <- model_nrow(m)
  if (n == 0L) return(step_set_new(state, m))
  col_name <- seq_pick(names(m))
  col <- .subset2(m, col_name)
  rows <- if (seq_coin(0.3)) {
    mask <- seq_pick(c(TRUE, FALSE, NA), n)
    list(arg = mask, at = which(mask))
  } else {
    at <- sample.int(n, sample.int(n, 1L), replace = seq_coin(0.3))
    list(arg = if (seq_coin(0.2)) as.double(at) else at, at = at)
  }
  if (!length(rows$at)) return(step_set_new(state, m))
  len <- if (seq_coin()) 1L else length(rows$at)
  v <- cells_for_column(col, len)
  value <- if (is.list(col)) list(v) else v
  arg <- value_arg(state, value, list())
  call <- as.call(list(quote(set_cols), quote(tbl), col_name, arg$arg, rows = rows$arg))
  cells <- v[rep_len(seq_along(v), length(rows$at))]
  if (is.list(col)) cells <- v[rep_len(seq_along(v), length(rows$at))]
  new_col <- model_write_rows(col, rows$at, cells)
  model <- model_set(m, col_name, new_col)
  if (col_name %in% attr(m, "sorted", exact = TRUE)) model <- model_drop_key(model)
  list(call = call, bind = arg$bind, model = model, in_place = col_name)
}

step_set_whole <- function(state, m) {
  n <- model_nrow(m)
  col_name <- seq_pick(names(m))
  v <- seq_cells(seq_pick(seq_types), n)
  arg <- value_arg(state, if (is.list(v) || seq_coin()) list(v) else v, list())
  call <- as.call(list(quote(set_cols), quote(tbl), col_name, arg$arg))
  model <- model_set(m, col_name, v)
  if (col_name %in% attr(m, "sorted", exact = TRUE)) model <- model_drop_key(model)
  list(call = call, bind = arg$bind, model = model)
}

step_set_new <- function(state, m) {
  n <- model_nrow(m)
  col_name <- sprintf("n%d", state$step)
  type <- seq_pick(seq_types)
  v <- seq_cells(type, if (seq_coin()) 1L else n)
  if (!length(v)) v <- seq_cells(type, 1L)
  arg <- value_arg(state, if (is.list(v) || seq_coin()) list(v) else v, list())
  call <- as.call(list(quote(set_cols), quote(tbl), col_name, arg$arg))
  full <- if (length(v) == n) v else rep(v, length.out = n)
  model <- model_set(m, col_name, full)
  # A data frame without columns has no key to keep: one left by base R
  # names columns it no longer has.
  if (!length(m)) model <- model_drop_key(model)
  list(call = call, bind = arg$bind, model = model, may_rebind = TRUE,
       in_place = names(m))
}

step_set_delete <- function(state, m) {
  gone <- sample(names(m), sample.int(length(m), 1L))
  # A plain list without columns is no table, and no call takes it.
  if (is.null(oldClass(m)) && length(gone) == length(m)) gone <- gone[-1L]
  if (!length(gone)) return(step_set_new(state, m))
  call <- as.call(list(quote(set_cols), quote(tbl), gone, NULL))
  model <- m
  for (g in gone) model <- model_set(model, g, NULL)
  if (any(gone %in% attr(m, "sorted", exact = TRUE))) model <- model_drop_key(model)
  list(call = call, model = model, in_place = setdiff(names(m), gone))
}

# Two columns in one call, by rows; the second value may be refused, and
# then neither column is written.
step_set_two <- function(state, m) {
  n <- model_nrow(m)
  if (n == 0L || length(m) < 2L) return(step_set_rows(state, m))
  two <- sample(names(m), 2L)
  at <- sort(sample.int(n, sample.int(n, 1L)))
  values <- lapply(two, function(nm) {
    col <- .subset2(m, nm)
    cells_for_column(col, 1L)
  })
  bad <- seq_coin(0.3) && typeof(.subset2(m, two[2L])) %in% c("integer", "double") &&
    !is.object(.subset2(m, two[2L]))
  if (bad) values[[2L]] <- "not a number"
  arg <- value_arg(state, values, list())
  call <- as.call(list(quote(set_cols), quote(tbl), two, arg$arg, rows = at))
  if (bad) return(list(call = call, bind = arg$bind, fails = TRUE))
  model <- m
  for (k in 1:2) {
    col <- .subset2(model, two[k])
    model <- model_set(model, two[k], model_write_rows(col, at, rep_len(values[[k]], length(at))))
  }
  if (any(two %in% attr(m, "sorted", exact = TRUE))) model <- model_drop_key(model)
  list(call = call, bind = arg$bind, model = model, in_place = two)
}

keyable_names <- function(m) names(m)[vapply(m, function(col) seq_type_of(col) %in% seq_keyable, NA)]

step_set_key <- function(state, m) {
  candidates <- keyable_names(m)
  if (!length(candidates)) return(step_reorder(state, m))
  key <- sample(candidates, min(length(candidates), sample(1:2, 1L)))
  call <- as.call(list(quote(set_key), quote(tbl), key))
  o <- model_key_order(lapply(key, function(k) .subset2(m, k)))
  model <- if (is.unsorted(o)) model_permute(m, o) else m
  attr(model, "sorted") <- key
  list(call = call, model = model, in_place = names(m))
}

step_reorder <- function(state, m) {
  n <- model_nrow(m)
  o <- sample.int(n)
  arg <- if (seq_coin(0.2)) as.double(o) else o
  call <- as.call(list(quote(reorder_rows), quote(tbl), arg))
  list(call = call, model = model_drop_key(model_permute(m, o)), in_place = names(m))
}

# A probe table for the key: values drawn from the key columns and fresh.
probe_table <- function(m, key, rows) {
  cols <- lapply(key, function(k) {
    col <- .subset2(m, k)
    n <- model_nrow(m)
    fresh <- seq_cells(seq_type_of(col), rows, like = col)
    if (n) {
      from <- model_gather(col, sample.int(n, rows, replace = TRUE))
      take <- seq_pick(c(TRUE, TRUE, FALSE), rows)
      out <- fresh
      if (is.factor(col)) out[take] <- as.character(from[take]) else out[take] <- from[take]
      out
    } else fresh
  })
  names(cols) <- key
  cols
}

join_prefix <- function(m) {
  key <- attr(m, "sorted", exact = TRUE)
  if (length(key) > 1L && seq_coin(0.3)) key[1L] else key
}

step_join_update <- function(state, m) {
  key <- attr(m, "sorted", exact = TRUE)
  current <- model_key_current(m)
  on <- join_prefix(m)
  rows <- sample(0:4, 1L)
  i <- probe_table(m, on, rows)
  existing <- setdiff(names(m), key)
  new_col <- !length(existing) || seq_coin(0.35)
  target <- if (new_col) sprintf("n%d", state$step) else seq_pick(existing)
  source <- if (new_col) seq_cells(seq_pick(seq_types), rows)
            else cells_for_column(.subset2(m, target), rows)
  # Logical NA cells written into a list column are a list's NAs.
  if (!new_col && is.list(.subset2(m, target)) && !is.list(source)) source <- as.list(source)
  i$src <- source
  i <- structure(i, row.names = .set_row_names(rows), class = "data.frame")
  arg <- value_arg(state, i, list())
  call <- as.call(list(quote(join_update), quote(tbl), arg$arg, target, from = "src",
                       on = if (length(on) < length(key) || seq_coin(0.3)) on))
  if (!current) return(list(call = call, bind = arg$bind, fails = TRUE))
  found <- model_lookup(m, i, on, key)
  n <- model_nrow(m)
  winner <- rep(NA_integer_, n)
  for (r in seq_len(rows)) if (found$first[r] > 0L) winner[found$first[r]:found$last[r]] <- r
  if (new_col) {
    model <- model_set(m, target, model_gather(source, winner))
    return(list(call = call, bind = arg$bind, model = model, may_rebind = TRUE, in_place = names(m)))
  }
  # Every write is made, in the order of i: the last to a row wins, and
  # text written before it still adds its level to a factor.
  x_rows <- integer(0)
  i_rows <- integer(0)
  for (r in seq_len(rows)) if (found$first[r] > 0L) {
    x_rows <- c(x_rows, found$first[r]:found$last[r])
    i_rows <- c(i_rows, rep(r, found$last[r] - found$first[r] + 1L))
  }
  col <- .subset2(m, target)
  model <- if (length(x_rows)) model_set(m, target, model_write_rows(col, x_rows, model_gather(source, i_rows))) else m
  list(call = call, bind = arg$bind, model = model, in_place = names(m))
}

step_lookup <- function(state, m) {
  key <- attr(m, "sorted", exact = TRUE)
  on <- join_prefix(m)
  rows <- sample(0:4, 1L)
  i <- structure(probe_table(m, on, rows), row.names = .set_row_names(rows), class = "data.frame")
  last_col <- .subset2(m, on[length(on)])
  measurable <- seq_type_of(last_col) %in% c("integer", "double", "Date", "POSIXct")
  roll <- if (measurable && seq_coin(0.5)) seq_pick(c("forward", "backward", "nearest", "within")) else "none"
  arg <- value_arg(state, i, list())
  call <- as.call(list(quote(key_lookup), quote(tbl), arg$arg, on = if (length(on) < length(key)) on, roll = roll))
  if (!model_key_current(m)) return(list(call = call, bind = arg$bind, fails = TRUE, reads = TRUE))
  found <- model_lookup(m, i, on, key, roll)
  first <- found$first
  last <- found$last
  first[first == 0L] <- NA_integer_
  last[last == 0L] <- NA_integer_
  list(call = call, bind = arg$bind, expect = model_result(list(first, last), c("first", "last")),
       reads = TRUE)
}

step_key_join <- function(state, m) {
  key <- attr(m, "sorted", exact = TRUE)
  on <- join_prefix(m)
  rows <- sample(0:4, 1L)
  i <- probe_table(m, on, rows)
  if (seq_coin()) i[[sprintf("i%d", state$step)]] <- seq_cells(seq_pick(seq_types), rows)
  i <- structure(i, row.names = .set_row_names(rows), class = "data.frame")
  how <- seq_pick(c("left", "inner"))
  mult <- seq_pick(c("all", "first", "last"))
  arg <- value_arg(state, i, list())
  call <- as.call(list(quote(key_join), quote(tbl), arg$arg, on = if (length(on) < length(key)) on,
                       how = how, mult = mult))
  if (!model_key_current(m)) return(list(call = call, bind = arg$bind, fails = TRUE, reads = TRUE))
  found <- model_lookup(m, i, on, key)
  i_rows <- integer(0)
  x_rows <- integer(0)
  for (r in seq_len(rows)) {
    hits <- if (found$first[r] > 0L) found$first[r]:found$last[r] else integer(0)
    if (length(hits) && mult == "first") hits <- hits[1L]
    if (length(hits) && mult == "last") hits <- hits[length(hits)]
    if (!length(hits)) {
      if (how == "inner") next
      hits <- NA_integer_
    }
    i_rows <- c(i_rows, rep(r, length(hits)))
    x_rows <- c(x_rows, hits)
  }
  x_keep <- setdiff(names(m), on)
  x_names <- x_keep
  clash <- x_names %in% names(i)
  while (any(clash)) {
    x_names[clash] <- paste0("x.", x_names[clash])
    clash <- clash & (x_names %in% names(i) | x_names %in% x_names[!clash])
  }
  cols <- c(lapply(names(i), function(nm) model_gather(.subset2(i, nm), i_rows)),
            lapply(x_keep, function(nm) model_gather(.subset2(m, nm), x_rows)))
  list(call = call, bind = arg$bind, expect = model_result(cols, c(names(i), x_names)), reads = TRUE)
}

step_group_eval <- function(state, m) {
  candidates <- keyable_names(m)
  if (!length(candidates)) return(step_reorder(state, m))
  by <- sample(candidates, min(length(candidates), sample(1:2, 1L)))
  rest <- setdiff(names(m), by)
  numeric <- rest[vapply(rest, function(nm) { col <- .subset2(m, nm); !is.object(col) && typeof(col) %in% c("integer", "double", "logical") }, NA)]
  atomic <- rest[vapply(rest, function(nm) !is.list(.subset2(m, nm)), NA)]
  forms <- list(quote(list(n = .N)))
  if (length(numeric)) {
    v <- as.symbol(seq_pick(numeric))
    forms <- c(forms, list(bquote(list(s = sum(.(v)), n = .N)), bquote(list(m = max(.(v)), f = .(v)[1L])),
                           bquote(list(mean = mean(.(v)), l = .(v)[.N])),
                           bquote(list(lo = min(.(v), na.rm = TRUE), md = median(.(v)), p = prod(.(v)))),
                           bquote(list(sd = sd(.(v)), v = var(.(v), na.rm = TRUE), u = length(unique(.(v))))),
                           bquote(list(any = any(.(v) > 0), all = all(.(v) > 0, na.rm = TRUE))),
                           bquote(head(sort(.(v)), 2L)),
                           bquote(list(h = head(.(v), 1L), t = tail(.(v), 1L), r = max(.(v)) - min(.(v)) + 1))))
  }
  if (length(atomic)) {
    v <- as.symbol(seq_pick(atomic))
    forms <- c(forms, list(bquote(list(all = .(v))), bquote(list(first = .(v)[1L], k = length(.(v))))))
  }
  if (length(rest)) forms <- c(forms, list(quote(.SD)))
  if (length(rest) && "character" %in% vapply(rest, function(nm) seq_type_of(.subset2(m, nm)), "")) {
    chars <- rest[vapply(rest, function(nm) seq_type_of(.subset2(m, nm)) == "character", NA)]
    v <- as.symbol(seq_pick(chars))
    forms <- c(forms, list(bquote(list(p = paste(.(v), collapse = "|")))))
  }
  j <- seq_pick(forms)[[1L]]
  call <- as.call(list(quote(group_eval), quote(tbl), by, j))
  n <- model_nrow(m)
  keys <- lapply(by, function(k) .subset2(m, k))
  o <- model_key_order(keys)
  sorted <- lapply(keys, function(col) as.vector(unclass(col))[o])
  starts <- which(vapply(seq_len(n), function(r) {
    r == 1L || !all(vapply(sorted, function(s) identical(s[r], s[r - 1L]), NA))
  }, NA))
  ends <- c(starts[-1L] - 1L, n)
  # Each group's value as j gives it on the group's rows in base R.
  values <- lapply(seq_along(starts), function(g) {
    rows <- o[starts[g]:ends[g]]
    env <- new.env(parent = globalenv())
    for (nm in rest) assign(nm, model_gather(.subset2(m, nm), rows), envir = env)
    assign(".N", length(rows), envir = env)
    assign(".SD", mget(rest, envir = env), envir = env)
    value <- eval(j, env)
    if (is.atomic(value)) list(V1 = value) else value
  })
  if (!length(starts)) {
    env <- new.env(parent = globalenv())
    for (nm in rest) assign(nm, model_gather(.subset2(m, nm), integer(0)), envir = env)
    assign(".N", 0L, envir = env)
    assign(".SD", mget(rest, envir = env), envir = env)
    value <- eval(j, env)
    if (is.atomic(value)) value <- list(V1 = value)
    empty <- lapply(value, function(v) v[0L])
    cols <- c(lapply(keys, model_gather, integer(0)), empty)
    return(list(call = call, expect = model_result(cols, c(by, names(empty))), reads = TRUE))
  }
  lens <- vapply(values, function(v) as.integer(max(0L, lengths(v))), 1L)
  j_names <- names(values[[1L]])
  key_cols <- lapply(keys, function(col) model_gather(col, rep(o[starts], lens)))
  j_cols <- lapply(j_names, function(nm) {
    pieces <- lapply(seq_along(values), function(g) {
      v <- values[[g]][[nm]]
      if (length(v) == lens[g]) v else rep(v, length.out = lens[g])
    })
    do.call(c, unname(pieces))
  })
  list(call = call, expect = model_result(c(key_cols, j_cols), c(by, j_names)), reads = TRUE)
}

# Base R writes a cell itself: the table may be copied by R's own rules,
# and the key is kept whether or not the order still holds.
step_base_write <- function(state, m) {
  n <- model_nrow(m)
  if (n == 0L) return(step_share(state, m))
  col_name <- seq_pick(names(m))
  col <- .subset2(m, col_name)
  if (is.list(col) || is.factor(col)) return(step_share(state, m))
  r <- sample.int(n, 1L)
  v <- model_gather(col, sample.int(n, 1L))
  call <- switch(sample(1:3, 1L, prob = c(3, 1, 1)),
    bquote(tbl[[.(col_name)]][.(r)] <- .(v)),
    # R lengthens a list the library grew where it has room.
    bquote(tbl[[.(sprintf("b%d", state$step))]] <- .(seq_cells("double", n))),
    if (length(m) > 1L) bquote(tbl[[.(col_name)]] <- NULL) else bquote(tbl[[.(col_name)]][.(r)] <- .(v)))
  env <- new.env()
  env$tbl <- m
  eval(call, env)
  list(call = call, model = env$tbl, may_rebind = TRUE)
}

# More objects come to share the table's vectors.
step_share <- function(state, m) {
  e <- state$e
  nm <- sprintf("s%d", state$step)
  how <- seq_pick(c("column", "columns", "as.list", "alias", "environment", "attr<-", "own copy",
                "names", "levels", "attributes", "row.names"))
  factors <- names(m)[vapply(m, is.factor, NA)]
  if (how == "levels" && !length(factors)) how <- "names"
  call <- switch(how,
    names = bquote(.(as.symbol(nm)) <- names(tbl)),
    levels = bquote(.(as.symbol(nm)) <- levels(.subset2(tbl, .(seq_pick(factors))))),
    attributes = bquote(.(as.symbol(nm)) <- attributes(.subset2(tbl, .(seq_pick(names(m)))))),
    row.names = bquote(.(as.symbol(nm)) <- attr(tbl, "row.names")),
    NULL)
  if (!is.null(call)) {
    eval(call, e)
    add_other(state, nm)
    return(list(call = quote(invisible(NULL)), model = m))
  }
  if (how == "own copy") {
    # A table of its own again: every alias is another object from now on.
    return(list(call = quote(tbl <- copy_table(tbl)), model = m, may_rebind = TRUE))
  }
  call <- switch(how,
    column = bquote(.(as.symbol(nm)) <- .subset2(tbl, .(seq_pick(names(m))))),
    columns = bquote(.(as.symbol(nm)) <- if (is.data.frame(tbl)) tbl[, .(unique(seq_pick(names(m), 2L))), drop = FALSE]
                                          else tbl[.(unique(seq_pick(names(m), 2L)))]),
    as.list = bquote(.(as.symbol(nm)) <- as.list(tbl)),
    alias = bquote(.(as.symbol(nm)) <- tbl),
    environment = bquote(assign(.(nm), tbl, envir = holder_env)),
    "attr<-" = bquote({ .(as.symbol(nm)) <- tbl; attr(.(as.symbol(nm)), "mark") <- 1 }))
  if (how == "environment" && is.null(e$holder_env)) e$holder_env <- new.env()
  eval(call, e)
  if (how == "alias" || (how == "as.list" && is.null(oldClass(m)))) add_alias(state, as.symbol(nm))
  else if (how == "environment") add_alias(state, bquote(holder_env[[.(nm)]]))
  else add_other(state, nm)
  list(call = quote(invisible(NULL)), model = m)
}

# Calls refused after their checks: nothing may change.
step_refused <- function(state, m) {
  n <- model_nrow(m)
  col_name <- seq_pick(names(m))
  call <- switch(sample(1:5, 1L),
    as.call(list(quote(set_cols), quote(tbl), col_name, seq_cells("integer", n + 2L))),
    as.call(list(quote(set_cols), quote(tbl), col_name, NA, rows = n + 1L)),
    as.call(list(quote(reorder_rows), quote(tbl), rep(1L, n + 1L))),
    as.call(list(quote(set_cols), quote(tbl), c(col_name, "zz_new"), list(NA, 1), rows = 1L)),
    as.call(list(quote(set_key), quote(tbl), "no_such_column")))
  list(call = call, fails = TRUE)
}

# One vector in two places: a column written with another column of the
# same table, or one value given for several columns.
step_same_vector <- function(state, m) {
  n <- model_nrow(m)
  if (seq_coin()) {
    from <- seq_pick(names(m))
    to <- if (seq_coin()) seq_pick(names(m)) else sprintf("n%d", state$step)
    call <- bquote(set_cols(tbl, .(to), list(.subset2(tbl, .(from)))))
    model <- model_set(m, to, .subset2(m, from))
    if (to %in% attr(m, "sorted", exact = TRUE)) model <- model_drop_key(model)
    return(list(call = call, model = model, may_rebind = !to %in% names(m)))
  }
  targets <- unique(c(seq_pick(names(m), sample(0:2, 1L)), sprintf("n%d_%d", state$step, seq_len(sample(0:2, 1L)))))
  if (length(targets) < 2L) targets <- c(targets, sprintf("n%d_x%d", state$step, seq_len(2L - length(targets))))
  type <- seq_pick(seq_types)
  # A shorter value is written into an existing column's cells; only new
  # columns take it repeated.
  short <- !any(targets %in% names(m)) && (seq_coin() || n == 0L)
  v <- seq_cells(type, if (short) 1L else n)
  arg <- value_arg(state, list(v), list())
  call <- as.call(list(quote(set_cols), quote(tbl), targets, arg$arg))
  full <- if (length(v) == n) v else rep(v, length.out = n)
  model <- m
  for (t in targets) model <- model_set(model, t, full)
  if (any(targets %in% attr(m, "sorted", exact = TRUE))) model <- model_drop_key(model)
  list(call = call, bind = arg$bind, model = model, may_rebind = TRUE)
}

# The result of a reading call becomes the table: it may share the
# columns of its input, which then is another object.
step_adopt <- function(state, m) {
  has_key <- !is.null(attr(m, "sorted", exact = TRUE)) && model_key_current(m) && length(m)
  read <- if (has_key && seq_coin()) step_key_join(state, m)
          else if (length(keyable_names(m))) step_group_eval(state, m)
          else return(step_set_new(state, m))
  if (isTRUE(read$fails)) return(read)
  # The model finds columns by name.
  if (anyDuplicated(names(read$expect))) return(step_set_new(state, m))
  old <- sprintf(".old%d", state$step)
  assign(old, state$e$tbl, envir = state$e)
  add_other(state, old)
  state$aliases <- list()
  read$call <- call("<-", quote(tbl), read$call)
  read$model <- read$expect
  read$expect <- NULL
  read$reads <- FALSE
  read$may_rebind <- TRUE
  read
}
