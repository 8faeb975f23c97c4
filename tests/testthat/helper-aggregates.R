# Runs one grouped query on both paths: natively and, with the native
# aggregates switched off, by evaluating j per group. Each side gives its
# value (or error message), its warnings and the path group_eval reported.
# j is evaluated as if group_eval were called from `env`.
run_path <- function(tbl, by, j, native, drop = TRUE, sd_cols = NULL, env = parent.frame()) {
  old <- options(korvane.native_aggregates = native)
  on.exit(options(old))
  warnings <- character(0)
  said <- NULL
  query <- bquote(group_eval(.(tbl), .(by), .(j), drop = .(drop), sd_cols = .(sd_cols),
                              verbose = TRUE))
  said <- utils::capture.output(value <- withCallingHandlers(
    tryCatch(eval(query, env), error = function(e) paste("error:", conditionMessage(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  list(value = value, warnings = warnings,
       native = any(grepl("native aggregates", said)),
       said = paste(said, collapse = "\n"))
}

both_paths <- function(tbl, by, j, drop = TRUE, sd_cols = NULL, env = parent.frame()) {
  list(native = run_path(tbl, by, j, TRUE, drop, sd_cols, env),
       general = run_path(tbl, by, j, FALSE, drop, sd_cols, env))
}

# Checks that j ran natively and gave exactly what the general path gives.
expect_same_as_general <- function(tbl, by, j, drop = TRUE, label = deparse(j)) {
  paths <- both_paths(tbl, by, j, drop, env = parent.frame())
  expect_true(paths$native$native, label = paste(label, "ran natively:", paths$native$said))
  # identical() tells NA from NaN, which expect_identical() takes for equal.
  expect_true(identical(paths$native$value, paths$general$value), label = label)
  expect_identical(paths$native$value, paths$general$value, label = label)
  expect_identical(paths$native$warnings, paths$general$warnings, label = paste(label, "warnings"))
}

# Checks that j took the general path, saying why.
expect_general_path <- function(tbl, by, j, reason, drop = TRUE, sd_cols = NULL) {
  ran <- run_path(tbl, by, j, TRUE, drop, sd_cols, parent.frame())
  expect_false(ran$native, label = deparse(j))
  expect_match(ran$said, reason, fixed = TRUE, label = deparse(j))
}

# Eight groups that between them hold the cases R treats apart: ordinary
# values, NA, NaN in both orders with NA, infinities, a group of one, values
# whose sum overflows a double, and (under drop = FALSE) a level without rows.
aggregate_fixture <- function() {
  g <- factor(c("a", "a", "a", "b", "b", "c", "c", "c", "d", "d", "e", "f", "f", "g", "g", "h", "h"),
              levels = c("a", "b", "c", "d", "e", "f", "g", "h", "unused"))
  list(
    g = g,
    i = c(3L, 1L, 2L, NA, 5L, NA, NA, NA, 7L, -7L, 4L, 2L, 2L, 1L, 6L, .Machine$integer.max, 0L),
    d = c(0.1, 0.7, 0.2, NA, NaN, NaN, NA, 1, Inf, -Inf, 2.5, -0, 0, 1e308, 1e308, 3.25, 3.25),
    l = c(TRUE, FALSE, TRUE, NA, TRUE, NA, NA, NA, FALSE, FALSE, TRUE, TRUE, TRUE, FALSE, NA, TRUE, TRUE)
  )
}

# One query's value, its warnings as message and deparsed call in the order
# given, and whether it ran natively.
warning_trail <- function(tbl, by, j, native, drop = TRUE) {
  old <- options(korvane.native_aggregates = native)
  on.exit(options(old))
  seen <- list()
  said <- utils::capture.output(value <- withCallingHandlers(
    eval(bquote(group_eval(tbl, .(by), .(j), drop = .(drop), verbose = TRUE))),
    warning = function(w) {
      seen[[length(seen) + 1L]] <<- c(conditionMessage(w), deparse(conditionCall(w)))
      invokeRestart("muffleWarning")
    }))
  list(value = value, warnings = seen, native = any(grepl("native aggregates", said)))
}

# A random grouped query for differential checks: keys of the types the
# counting sort and the general grouping treat apart, value columns rich in
# the cells R's arithmetic treats apart (NA, NaN, infinities, zeros of both
# signs, sums that leave the 32-bit range) and a j of known aggregates,
# arithmetic between them included.
random_aggregate_case <- function(seed) {
  set.seed(seed)
  n <- sample(c(1:4, 20, 120), 1L)
  pick <- function(values, size = n) values[sample.int(length(values), size, TRUE)]
  key <- function() {
    codes <- sample.int(sample(c(1L, 3L, n), 1L), n, TRUE)
    switch(sample(4L, 1L),
           pick(c(NA, -2L, 0L, 7L))[codes],
           pick(c(NA, NaN, -0, 0, 1.5, 2))[codes],
           pick(c(NA, "", "b", "a", "caf\u00e9"))[codes],
           factor(pick(c(NA, "x", "y"))[codes], levels = c("y", "x", "unused")))
  }
  big <- .Machine$integer.max
  values <- list(
    i = pick(c(NA, -2L, 0L, 5L, if (runif(1) < 0.5) c(big, -big))),
    d = pick(c(NA, NaN, Inf, -Inf, 0, -0, 1e308, 0.1, 2.5, -3)),
    r = round(rnorm(n, 0, 0.02), 1),
    l = pick(c(NA, TRUE, FALSE)))
  atom <- function() {
    x <- as.name(sample(names(values), 1L))
    switch(sample(8L, 1L),
           call(sample(c("sum", "mean", "min", "max", "prod"), 1L), x, na.rm = runif(1) < 0.5),
           call(sample(c("median", "var", "sd"), 1L), x, na.rm = runif(1) < 0.5),
           call(sample(c("any", "all"), 1L), quote(l), na.rm = runif(1) < 0.5),
           call("[", x, if (runif(1) < 0.5) 1L else quote(.N)),
           call("length", call("unique", x)),
           call("cor", x, as.name(sample(names(values), 1L))),
           quote(.N),
           call(sample(c("head", "tail"), 1L), x, 1L))
  }
  element <- function(depth = 0L) {
    if (depth > 1L || runif(1) < 0.6) return(atom())
    call(sample(c("+", "-", "*", "/", "^", "%/%"), 1L), element(depth + 1L),
         if (runif(1) < 0.3) 2L else element(depth + 1L))
  }
  j <- as.call(c(quote(list), lapply(seq_len(sample(3L, 1L)), function(k) element())))
  keys <- lapply(seq_len(sample(2L, 1L)), function(k) key())
  names(keys) <- paste0("k", seq_along(keys))
  list(tbl = c(keys, values), by = names(keys), j = j)
}

# Grammar-driven queries for the differential check of the native aggregates
# against the general path: a random table (keys and values of every type,
# cells R's arithmetic treats apart, groups of the sizes the kernels treat
# apart), a random j from the grammar the planner reads (nested arithmetic,
# constants, na.rm in every form, named, swapped and stray arguments,
# duplicated names, .N) and the environment group_eval is called from, which
# may mask a column by a variable or a function by a local definition.
# `large` adds tables big enough for the kernels' threads and their
# many-group paths (for long runs by hand; the suite keeps to small ones).
fuzz_aggregate_case <- function(seed, large = FALSE) {
  set.seed(seed)
  big <- .Machine$integer.max
  pick <- function(values, size) values[sample.int(length(values), size, TRUE)]
  coin <- function(p = 0.5) runif(1) < p

  # Group sizes: the shapes the kernels treat apart.
  shape <- sample(c("one", "singletons", "mixed", "mixed", "mixed", "empty", "large", "many", "huge"), 1L,
                  prob = c(2, 2, 5, 5, 5, 0.5, if (large) c(3, 2, 2) else c(0, 0, 0)))
  sizes <- switch(shape,
    one = sample(c(1L, 2L, 63L, 64L, 65L, 4097L), 1L),
    singletons = rep(1L, sample(c(1:5, 70L, 300L), 1L)),
    mixed = pick(c(1L, 1L, 2L, 2L, 3L, 63L, 64L, 65L, if (coin(0.1)) 4100L),
                 sample(c(2:6, 20L, 130L), 1L)),
    empty = integer(0),
    large = c(pick(c(1L, 5L, 64L), 200L), sample(5e5:7e5, 1L)),
    many = pick(c(1L, 2L, 3L, 5L), 1e5),
    huge = pick(c(1L, 300L, 700L, 1500L), 3000L))
  ngroups <- length(sizes)
  n <- sum(sizes)
  gid <- rep.int(seq_len(ngroups), sizes)
  if (coin(0.7)) gid <- gid[sample.int(n)]

  # Cases aimed at the groups found in the aggregates' own pass (string keys,
  # integer sums and extremes), at levels without rows, or anywhere.
  mode <- sample(c("any", "onepass", "levels"), 1L, prob = c(6, 2, 2))
  # A key column taking `m` distinct values (plus NA possibly) by group id.
  key_of <- function(ids, m, type = NULL) {
    if (is.null(type))
      type <- switch(mode,
        onepass = sample(c("character", "character", "integer", "logical", "factor"), 1L),
        levels = "factor",
        sample(c("integer", "double", "logical", "character", "factor", "Date",
                 "POSIXct", "difftime", "wideint"), 1L))
    if (type == "logical" && m > 3L) type <- "integer"
    na <- coin(0.4)
    distinct <- switch(type,
      integer = sample(c(-50:50, 1000:(1000 + m)), m),
      wideint = sample(c(-big + 1L, big - 1L, sample.int(1e8, m + 2L)), m),
      double = sample(c(-0, 1.5, NaN, 2, -3.25, 1e10, 0.1, seq_len(m + 10) * 1.5), m),
      logical = c(TRUE, FALSE, NA)[sample.int(3L, m)],
      character = sample(c("", "b", "a", "caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"), "B",
                           if (coin(0.1)) "\xff\xfe", sprintf("s%03d", seq_len(m + 5))), m),
      factor = sample(c("x", "y", "z", sprintf("l%03d", seq_len(m + 3))), m),
      Date = sample(c(15000:(15000 + m + 30), if (coin(0.2)) 15000.5), m),
      POSIXct = sample(1e9 + (0:(m + 30)) * 3600.5, m),
      difftime = sample(c(0.5, seq_len(m + 10)), m))
    if (type == "wideint") type <- "integer"
    if (na && m > 0L && type != "logical") distinct[sample.int(m, 1L)] <- NA
    v <- distinct[ids]
    switch(type,
      factor = factor(v, levels = sample(c(unique(distinct[!is.na(distinct)]),
                                           if (coin()) "unused", if (coin(0.3)) "spare"))),
      Date = structure(as.double(v), class = "Date"),
      POSIXct = structure(v, class = c("POSIXct", "POSIXt"), tzone = sample(c("UTC", "", "America/New_York"), 1L)),
      difftime = structure(v, class = "difftime", units = sample(c("secs", "days"), 1L)),
      v)
  }
  keys <- list(k1 = key_of(gid, ngroups, if (mode == "onepass") "character"))
  if (coin(if (mode == "any") 0.3 else 0.5)) keys$k2 <- key_of(sample.int(2L, n, TRUE), 2L)
  if (mode == "onepass" && coin(0.3)) keys$k3 <- key_of(sample.int(3L, n, TRUE), 3L)

  int_pool <- function() {
    switch(sample(3L, 1L),
           c(NA, -2L, 0L, 1L, 5L, 7L),
           c(NA, 0L, big, -big, big - 1L, 1L, -1L),
           c(big, big - 3L, 1000000000L))
  }
  dbl_pool <- c(NA, NaN, Inf, -Inf, 0, -0, 5e-324, 2.225073858507201e-308, 1e308, -1e308,
                0.1, 1 / 3, 2.5, -3, 1e16, 1, 7)
  value_col <- function(type) {
    switch(type,
      integer = pick(int_pool(), n),
      double = if (coin(0.3)) round(rnorm(n), 1) else pick(sample(dbl_pool, sample(2:8, 1L)), n),
      logical = pick(c(NA, TRUE, FALSE)[sample.int(3L, sample(1:3, 1L))], n),
      Date = structure(pick(c(NA, 0, 15000, 19000.5, -1), n), class = "Date"),
      intDate = structure(pick(c(NA, 0L, 15000L), n), class = "Date"),
      POSIXct = structure(pick(c(NA, 0, 1e9, 1.5e9 + 0.25), n), class = c("POSIXct", "POSIXt"),
                          tzone = sample(c("UTC", "", "Asia/Tokyo"), 1L)),
      difftime = structure(pick(c(NA, 1, 2.5, -3), n), class = "difftime", units = "mins"),
      factor = factor(pick(c(NA, "p", "q"), n), levels = c("q", "p", "r")),
      character = pick(c(NA, "a", "b", ""), n),
      named = structure(pick(c(1L, 2L, NA), n), names = pick(c("x", "y"), n)))
  }
  types <- c("integer", "double", "logical", "Date", "intDate", "POSIXct", "difftime",
             "factor", "character", "named")
  value_names <- c("i", "d", "l", "v", "w", "x", "y")
  ncol <- sample(3:6, 1L)
  value_types <- if (mode == "onepass") pick(c("integer", "integer", "logical", "double"), ncol)
    else c(sample(c("integer", "double", "logical"), 2L, TRUE),
           pick(c("integer", "double", "double", "logical", types), ncol - 2L))
  values <- lapply(value_types, value_col)
  names(values) <- value_names[seq_len(ncol)]
  # A column whose name is a function's, or a key's.
  if (coin(0.1)) names(values)[ncol] <- sample(c("sum", "mean", "length", "na.rm", "T"), 1L)
  if (coin(0.05)) names(values)[ncol] <- names(values)[1L]
  # Columns of nothing but missing values.
  if (coin(0.1)) {
    k <- sample(ncol, 1L)
    values[[k]][] <- if (is.double(values[[k]]) && coin()) NaN else NA
  }
  if (coin(0.05)) names(values)[ncol] <- sample(c(".N", "flag", ".SD", ".BY"), 1L)
  if (coin(0.05) && "k2" %in% names(keys) && requireNamespace("bit64", quietly = TRUE))
    keys$k2 <- bit64::as.integer64(pick(c(NA, -3, 2^40, 5), n))
  tbl <- c(keys, values)
  form <- sample(c("list", "frame", "frame", "tibble"), 1L)
  if (form == "tibble" && !requireNamespace("tibble", quietly = TRUE)) form <- "frame"
  if (form == "frame") tbl <- as.data.frame(tbl, stringsAsFactors = FALSE, optional = TRUE)
  if (form == "tibble") tbl <- tibble::as_tibble(tbl, .name_repair = "minimal")
  # A table keyed by (some of) its grouping columns, or already in their order.
  if (form != "list" && coin(0.25) && !inherits(.subset2(tbl, "k2"), "integer64"))
    tryCatch(set_key(tbl, sample(names(keys))), error = function(e) NULL)
  cols <- names(values)
  num_cols <- cols[value_types %in% c("integer", "double", "logical")]

  # The environment group_eval is called from, made afresh for each run (a
  # promise there is forced by the first).
  flag <- sample(c(TRUE, FALSE, NA), 1L)
  shadow <- if (coin(0.2)) sample(cols, 1L)
  masks <- list(
    sum = function(..., na.rm = FALSE) base::sum(..., na.rm = na.rm) + 1L,
    mean = function(x, ...) 0,
    length = function(x) 99L,
    `-` = function(e1, e2) if (missing(e2)) base::`-`(e1) else base::`+`(e1, e2),
    `(` = function(x) x * 2,
    `[` = function(x, i) base::`[`(x, 1L),
    max = function(..., na.rm = FALSE) -1,
    unique = function(x, ...) x,
    head = function(x, n) x,
    sort = function(x, decreasing = FALSE) rev(x),
    median = function(x, na.rm = FALSE) 0,
    cor = function(x, y) 1,
    list = function(...) stop("masked list"),
    sum = 3)
  masked <- NULL
  binding <- 0L
  if (coin(0.1)) {
    masked <- sample(length(masks), 1L)
  } else if (coin(0.03)) {
    # A name bound to code that runs when j calls it: a promise (failing,
    # or giving the host's own function) or an active binding.
    masked <- sample(c("sum", "max", "length", "-", "["), 1L)
    binding <- sample(3L, 1L)
  }
  make_env <- function() {
    env <- new.env(parent = globalenv())
    env$flag <- flag
    if (!is.null(shadow)) assign(shadow, 1:3, envir = env)
    if (is.numeric(masked)) {
      assign(names(masks)[masked], masks[[masked]], envir = env)
    } else if (!is.null(masked) && !identical(masked, shadow)) {
      host <- get(masked, envir = baseenv())
      switch(binding,
             delayedAssign(masked, stop("not yet"), assign.env = env),
             delayedAssign(masked, host, assign.env = env),
             makeActiveBinding(masked, function() host, env))
    }
    env
  }
  label <- if (is.numeric(masked)) names(masks)[masked] else masked

  col_sym <- function(numeric = coin(0.85)) {
    pool <- if (numeric && length(num_cols)) num_cols else cols
    if (odd && coin(0.05)) return(as.name(sample(c("flag", "nope", names(keys)), 1L)))
    as.name(sample(pool, 1L))
  }
  # Most cases keep to the grammar the planner knows; some stray from it.
  odd <- coin(0.25)
  narm <- function() {
    if (!odd) return(switch(sample(4L, 1L), NULL, NULL, TRUE, FALSE))
    switch(sample(9L, 1L), NULL, NULL, TRUE, FALSE, TRUE, quote(flag), NA, quote(T), 1)
  }
  with_narm <- function(f, x) {
    r <- narm()
    if (is.null(r)) return(call(f, x))
    e <- call(f, x, na.rm = r)
    if (!odd) return(e)
    if (coin(0.2)) e <- as.call(c(list(as.name(f)), list(na.rm = r), list(x)))
    if (coin(0.05)) e <- as.call(c(list(as.name(f)), list(x), list(r)))
    e
  }
  atom <- function() {
    x <- col_sym()
    if (mode == "onepass" && coin(0.8))
      return(switch(sample(3L, 1L), quote(.N),
                    with_narm(sample(c("sum", "mean", "min", "max"), 1L), x),
                    with_narm(sample(c("any", "all"), 1L), x)))
    switch(sample(16L, 1L, prob = c(6, 3, 2, 1, 2, 2, 1, 1, 1, 2, if (odd) c(1, 1, 1, 0.5) else c(0, 0, 0, 0), 0.5, if (odd) 0.5 else 0)),
      with_narm(sample(c("sum", "mean", "min", "max", "prod"), 1L), x),
      with_narm(sample(c("median", "var", "sd"), 1L), x),
      with_narm(sample(c("any", "all"), 1L), col_sym(FALSE)),
      call("[", x, sample(list(1L, 1, quote(.N), 2L, -1L), 1L, prob = c(1, 1, 1, odd, odd))[[1L]]),
      call("length", call("unique", col_sym(FALSE))),
      call("cor", x, col_sym()),
      quote(.N),
      call(sample(c("head", "tail"), 1L), col_sym(FALSE), sample(list(1L, 1, 2L), 1L, prob = c(1, 1, odd))[[1L]]),
      as.call(list(as.name(sample(c("head", "tail"), 1L)), n = 1L, x = col_sym(FALSE))),
      call("length", col_sym(FALSE)),
      call("mean", x = x),
      call("cor", y = x, x = col_sym()),
      call("sum", x, col_sym()),
      call("max", x, 1),
      call("(", atom()),
      call("var", x, TRUE))
  }
  constant <- function() {
    sample(list(2L, 0.5, 0L, 1e308, big, NA_integer_, NA_real_, NaN, 3, -1L, quote(-2L)), 1L)[[1L]]
  }
  element <- function(depth = 0L) {
    r <- runif(1)
    if (depth > 2L || r < 0.5) return(atom())
    if (r < 0.6) return(call("-", element(depth + 1L)))
    if (r < 0.63) return(call("+", element(depth + 1L)))
    if (r < 0.68) return(call("(", element(depth + 1L)))
    op <- sample(c("+", "-", "*", "/", "^", "%%", "%/%"), 1L)
    a <- element(depth + 1L)
    b <- if (coin(0.35)) constant() else element(depth + 1L)
    if (coin()) call(op, a, b) else call(op, b, a)
  }
  j <- if (coin(0.03)) {
    if (coin()) call("head", call("sort", col_sym(TRUE)), sample(list(1L, 2, 3L), 1L)[[1L]])
    else call("head", call("sort", col_sym(TRUE), decreasing = sample(list(TRUE, FALSE, quote(flag)), 1L)[[1L]]),
              sample(list(1L, 2, 5L), 1L)[[1L]])
  } else if (coin(0.15)) {
    element()
  } else {
    k <- sample(c(1L, 1L, 2L, 3L, 4L), 1L)
    parts <- lapply(seq_len(k), function(i) element())
    if (coin(0.6)) {
      nm <- sample(c("a", "b", "s", "", "a", names(keys)[1L], "i"), k, TRUE)
      names(parts) <- nm
    }
    as.call(c(quote(list), parts))
  }
  drop <- !(all(vapply(keys, is.factor, NA)) && coin(if (mode == "levels") 0.8 else 0.3))
  by <- names(keys)
  if (length(by) >= 2L && coin(0.3)) by <- sample(by)
  if (coin(0.1)) by <- match(by, names(tbl))
  sd_cols <- if (coin(0.1)) sample(unique(cols), sample(length(unique(cols)), 1L))
  list(tbl = tbl, by = by, j = j, drop = drop, make_env = make_env, masked = label,
       shape = shape, sd_cols = sd_cols)
}

# One run: value or error, warnings with their calls, and what verbose said.
fuzz_run <- function(case, native, threads = 1L, warn = 0L) {
  old <- options(korvane.native_aggregates = native, warn = warn)
  on.exit(options(old))
  warnings <- list()
  env <- case$make_env()
  assign(".fuzz_tbl", case$tbl, envir = env)
  query <- bquote(group_eval(.fuzz_tbl, .(case$by), .(case$j), drop = .(case$drop),
                              sd_cols = .(case$sd_cols), verbose = TRUE))
  said <- utils::capture.output(value <- with_threads(threads, withCallingHandlers(
    tryCatch(eval(query, env),
             error = function(e) list(error = conditionMessage(e),
                                      call = paste(deparse(conditionCall(e)), collapse = " "),
                                      class = class(e))),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- c(conditionMessage(w),
                                              paste(deparse(conditionCall(w)), collapse = " "))
      invokeRestart("muffleWarning")
    })))
  said <- paste(said, collapse = "\n")
  list(value = value, warnings = warnings, said = said,
       native = grepl("native aggregates over", said, fixed = TRUE),
       general = grepl("general path (", said, fixed = TRUE))
}

# What differs between the paths for a case, or NULL: values (NA told from
# NaN, -0 from 0), warnings with their calls, errors, what verbose says, the
# answer on one thread and on four, under options(warn = 2), the table left
# unchanged and its columns still its own.
fuzz_compare <- function(case, threads = c(1L, 4L), warn2 = TRUE) {
  before <- unserialize(serialize(case$tbl, NULL))
  general <- fuzz_run(case, FALSE)
  problems <- character(0)
  # Arguments refused before j is looked at: neither path is taken.
  checked <- !nzchar(general$said) && is.list(general$value) && !is.null(general$value$error)
  if (!general$general && !checked) problems <- c(problems, "general run did not say it took the general path")
  for (t in threads) {
    native <- fuzz_run(case, TRUE, threads = t)
    if (native$native == native$general && !(checked && !nzchar(native$said)))
      problems <- c(problems, sprintf("verbose on %d threads named %s path: %s", t,
                                      if (native$native) "both" else "no", native$said))
    if (!identical(native$value, general$value, num.eq = FALSE))
      problems <- c(problems, sprintf("values differ on %d threads", t))
    if (!identical(native$warnings, general$warnings))
      problems <- c(problems, sprintf("warnings differ on %d threads", t))
  }
  if (warn2 && length(general$warnings)) {
    g2 <- fuzz_run(case, FALSE, warn = 2L)
    n2 <- fuzz_run(case, TRUE, warn = 2L)
    if (!identical(n2$value, g2$value, num.eq = FALSE)) problems <- c(problems, "differ under warn = 2")
  }
  if (!identical(before, case$tbl)) problems <- c(problems, "table changed")
  problems <- c(problems, fuzz_ownership(case))
  list(problems = problems, native = native$native)
}

# After a native run, every column of a table that owns its columns is still
# written in place (as it is without the run).
fuzz_moved_on_write <- function(env) {
  moved <- character(0)
  for (col in names(env$.fuzz_tbl)) {
    x <- .subset2(env$.fuzz_tbl, col)
    if (!length(x) || inherits(x, "integer64")) next
    cell <- if (is.factor(x)) levels(x)[1L] else x[1L]
    x <- NULL
    at <- .Internal(address(.subset2(env$.fuzz_tbl, col)))
    evalq(set_cols(.fuzz_tbl, .col, .cell, rows = 1L), list2env(list(.col = col, .cell = cell), envir = env))
    if (!identical(.Internal(address(.subset2(env$.fuzz_tbl, col))), at)) moved <- c(moved, col)
  }
  moved
}

fuzz_ownership <- function(case) {
  if (anyDuplicated(names(case$tbl))) return(NULL)
  old <- options(korvane.native_aggregates = TRUE)
  on.exit(options(old))
  env <- case$make_env()
  assign(".fuzz_tbl", copy_table(case$tbl), envir = env)
  said <- utils::capture.output(tryCatch(suppressWarnings(eval(bquote(
    group_eval(.fuzz_tbl, .(case$by), .(case$j), drop = .(case$drop), sd_cols = .(case$sd_cols),
               verbose = TRUE)), env)), error = function(e) NULL))
  if (!any(grepl("native aggregates over", said, fixed = TRUE))) return(NULL)
  moved <- fuzz_moved_on_write(env)
  if (!length(moved)) return(NULL)
  env <- case$make_env()
  assign(".fuzz_tbl", copy_table(case$tbl), envir = env)
  moved <- setdiff(moved, fuzz_moved_on_write(env))
  if (length(moved)) paste("copied on write after a native run:", paste(moved, collapse = ", "))
}
