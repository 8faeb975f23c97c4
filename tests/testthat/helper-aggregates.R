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
