# Native grouped aggregates: every answer must be identical to evaluating j
# per group (the general path, reached with option korvane.native_aggregates
# = FALSE), warnings included; what the native path cannot promise that for,
# it leaves to the general path and says so.

test_that("each aggregate matches the general path for every column type, na.rm and empty group", {
  tbl <- aggregate_fixture()
  # Integer min/max meet a group with nothing to count (R then answers a
  # double Inf for that group alone), and the fixture's integer medians mix
  # odd and even counts: those step aside, and still agree.
  steps_aside <- function(f, col, narm, drop) {
    (f %in% c("min", "max") && col %in% c("i", "l") && (narm || !drop)) ||
      (f == "median" && col %in% c("i", "l"))
  }
  for (f in c("sum", "mean", "min", "max", "prod", "median", "var", "sd"))
    for (col in c("i", "d", "l"))
      for (narm in c(FALSE, TRUE))
        for (drop in c(TRUE, FALSE)) {
          j <- bquote(list(r = .(as.name(f))(.(as.name(col)), na.rm = .(narm))))
          label <- sprintf("%s, drop = %s", deparse(j), drop)
          if (steps_aside(f, col, narm, drop)) {
            paths <- both_paths(tbl, "g", j, drop)
            expect_false(paths$native$native, label = label)
            expect_identical(paths$native$value, paths$general$value, label = label)
          } else {
            expect_same_as_general(tbl, "g", j, drop, label = label)
          }
        }
})

test_that("aggregates without na.rm, first and last cells, and counts match the general path", {
  tbl <- aggregate_fixture()
  cases <- list(
    quote(list(n = .N, len = length(d))),
    quote(list(a = any(l), b = all(l), c = any(l, na.rm = TRUE), e = all(l, na.rm = TRUE))),
    quote(list(first = i[1L], also = d[1], last = l[.N], head = head(d, 1L), tail = tail(i, n = 1))),
    quote(list(distinct_d = length(unique(d)), distinct_i = length(unique(i)),
               distinct_l = length(unique(l)))),
    quote(list(r = cor(i, d), s = cor(d, d), t = cor(l, i))),
    quote(sum(i))
  )
  for (j in cases) expect_same_as_general(tbl, "g", j)
  # Under drop = FALSE only x[1L] has a value for a group without rows.
  expect_same_as_general(tbl, "g", quote(list(n = .N, f = d[1L], u = length(unique(i)))),
                         drop = FALSE)
  expect_general_path(tbl, "g", quote(list(x = tail(d, 1L))), "no last or head cell", drop = FALSE)
})

test_that("arithmetic between aggregates is computed on whole columns with R's own operators", {
  tbl <- aggregate_fixture()
  cases <- list(
    quote(list(range = max(i) - min(i), per_row = sum(d) / .N)),
    quote(list(r2 = cor(i, d)^2, neg = -sum(i), mixed = (sum(i, na.rm = TRUE) + 1L) * 2)),
    quote(list(q = prod(d) %/% 3, m = mean(i) %% 2, p = +var(d)))
  )
  for (j in cases) expect_same_as_general(tbl, "g", j)
})

test_that("an operation on two missing values gives NA or NaN as each group alone does", {
  # Groups whose sum is NaN, NA, a number; R's loop for a constant beside a
  # column takes the other operand's NA or NaN than the same two cells do.
  tbl <- list(g = c(1L, 1L, 2L, 3L, 4L), d = c(NaN, 1, NA, 2, NaN), e = c(NA, 1, NaN, 3, NaN),
              i = c(1L, 2L, NA, 4L, NA))
  cases <- list(
    quote(list(NA_real_ + sum(d), NaN + sum(d), sum(d) + NA_real_, NaN + sum(e))),
    quote(list(NA_real_ * sum(d), NaN * mean(d), NA_real_ * sum(i) * NaN)),
    quote(list(NA_real_ - sum(d), NaN / sum(d), NA_real_^sum(d), NA_real_ %% sum(d),
               NaN %/% sum(d))),
    quote(list(sum(d) + sum(e), sum(e) * sum(d), NA_integer_ + sum(d), sum(i) + NaN)),
    quote(NA_real_ + (NaN * sum(d)))
  )
  for (j in cases) expect_same_as_general(tbl, "g", j)
})

test_that("grouping by keys that are sorted rather than counted leaves the table's columns its own", {
  # Classed keys went through unclass(), whose answer for a long column is a
  # wrapper holding the column: behind a string key and a double one the
  # column then counted as shared for good, and its next in-place write
  # copied it.
  address_of <- function(x) .Internal(address(x))
  n <- 100L
  fresh <- function() {
    set.seed(1)
    copy_table(list(s = sprintf("s%03d", sample(n)),
                    x = sample(c(NA, -3, 2^40, 5), n, TRUE),  # past the counting sort
                    f = factor(sample(c("p", "q", NA), n, TRUE)),
                    d = as.Date("2024-01-01") + sample(0:3, n, TRUE),
                    t = as.POSIXct("2024-01-01", tz = "UTC") + sample(c(0.25, 7.5), n, TRUE),
                    v = seq_len(n)))
  }
  writes <- list(f = "q", d = as.Date("2000-02-29"), t = as.POSIXct("2000-01-01", tz = "UTC"),
                 v = 0L)
  for (native in c(TRUE, FALSE))
    for (col in names(writes)) {
      old <- options(korvane.native_aggregates = native)
      tbl <- fresh()
      group_eval(tbl, c("s", "x", "f", "d", "t"), list(s = sum(v)))
      options(old)
      at <- address_of(.subset2(tbl, col))
      set_cols(tbl, col, writes[[col]], rows = 2L)
      expect_identical(address_of(.subset2(tbl, col)), at,
                       label = sprintf("%s after the %s path", col, if (native) "native" else "general"))
    }
})

test_that("a function's name bound in the caller to what only running code tells is left to the general path", {
  tbl <- data.frame(g = c(1L, 1L, 2L), x = c(1, 2, 3))
  calls <- 0L
  counted <- function() {
    calls <<- calls + 1L
    base::sum
  }
  # Each runs group_eval from a frame where `sum` (or `max`) is a missing
  # argument, a promise whose code fails, a promise not yet forced, an
  # active binding, or a forced promise holding the host's own function.
  cases <- list(
    "missing argument" = list(FALSE, function() {
      (function(sum) group_eval(tbl, "g", list(s = sum(x)), verbose = TRUE))()
    }),
    "failing promise" = list(FALSE, function() {
      (function(sum) group_eval(tbl, "g", list(s = sum(x)), verbose = TRUE))(stop("no sum here"))
    }),
    "unforced default" = list(FALSE, function() {
      (function(max = 10) group_eval(tbl, "g", list(m = max(x)), verbose = TRUE))()
    }),
    "active binding" = list(FALSE, function() {
      env <- new.env()
      makeActiveBinding("sum", counted, env)
      eval(quote(group_eval(tbl, "g", list(s = sum(x)), verbose = TRUE)), env)
    }),
    "forced promise" = list(TRUE, function() {
      (function(sum = base::sum) {
        force(sum)
        group_eval(tbl, "g", list(s = sum(x)), verbose = TRUE)
      })()
    }))
  run <- function(case, native) {
    old <- options(korvane.native_aggregates = native)
    on.exit(options(old))
    calls <<- 0L
    said <- utils::capture.output(value <- tryCatch(case(), error = function(e) {
      list(message = conditionMessage(e), call = conditionCall(e))
    }))
    list(value = value, calls = calls, said = paste(said, collapse = "\n"))
  }
  for (name in names(cases)) {
    native <- run(cases[[name]][[2L]], TRUE)
    general <- run(cases[[name]][[2L]], FALSE)
    expect_identical(native$value, general$value, label = name)
    expect_identical(native$calls, general$calls, label = paste(name, "calls"))
    expect_identical(grepl("native aggregates", native$said, fixed = TRUE), cases[[name]][[1L]],
                     label = paste(name, native$said))
    if (!cases[[name]][[1L]])
      expect_match(native$said, "bound to what only running the caller's code can tell", fixed = TRUE)
  }
  # A package's functions are promises of its lazy-load database until first
  # used: in a fresh session they are still the host's own.
  skip_if_not_installed("callr")
  said <- in_fresh_r(function() {
    suppressPackageStartupMessages(library(korvane))
    tbl <- data.frame(g = c(1L, 1L, 2L), x = c(1, 2, 4))
    js <- list(quote(list(var(x), sd(x))), quote(list(cor(x, x))), quote(list(median(x))),
               quote(list(head(x, 1L), tail(x, 1L))))
    said <- vapply(js, function(j) paste(utils::capture.output(
      eval(bquote(group_eval(tbl, "g", .(j), verbose = TRUE)))), collapse = "\n"), "")
    # A package's imports of another's functions share those promises.
    imports <- new.env(parent = globalenv())
    attr(imports, "name") <- "imports:probe"
    delayedAssign("mean", base::mean, assign.env = imports)
    caller <- new.env(parent = imports)
    caller$tbl <- tbl
    c(said, paste(utils::capture.output(eval(quote(
      group_eval(tbl, "g", list(mean(x)), verbose = TRUE)), caller)), collapse = "\n"))
  })
  for (line in said) expect_match(line, "native aggregates", fixed = TRUE)
})

test_that("values that test R's arithmetic agree bit for bit", {
  set.seed(7)
  n <- 20000
  tbl <- list(
    g = sample.int(300L, n, TRUE),
    # Large offsets make the second pass of mean and var change the answer.
    x = 1e9 + round(runif(n), 7),
    k = sample(c(-3L, 0L, 5L, NA), n, TRUE, prob = c(0.4, 0.3, 0.29, 0.01)),
    odd = rep(1:5, length.out = n)
  )
  expect_same_as_general(tbl, "g", quote(list(m = mean(x), v = var(x), s = sd(x), md = median(x),
                                              c = cor(x, k), p = prod(k, na.rm = TRUE),
                                              mk = mean(k, na.rm = TRUE))))
  # cor() on each side of the grouping: from the row groups (a few keys of
  # small range) and through the order (keys sorted by number). Groups with
  # a constant column (the host warns), a missing cell of either type, one
  # row, and large offsets that the second pass of each mean corrects.
  pairs <- list(g = rep(1:6, c(4, 4, 4, 1, 3, 5)),
                w = rep(c(-1e6L, 1e6L, 3L, 1e6L, -1e6L, 7L), c(4, 4, 4, 1, 3, 5)),
                i = c(1L, 2L, 3L, 5L, 4L, 4L, 4L, 4L, 1L, NA, 3L, 2L, 9L, 0L, 3L, 1L, 5L, 6L, 2L, 8L, 1L),
                x = c(1e9 + c(0.1, 0.3, 0.2, 0.9), 1:4, 1, 2, NaN, 4, 5, 1:3, 1e9 + c(0.5, 0.25, 0.125, 0.7, 0.3)))
  pairs$v <- rev(pairs$x)
  pairs$z <- rep(c(5L, -5e5L), length.out = 21L)
  j_pairs <- quote(list(a = cor(i, x), b = cor(x, v), c = cor(x, i)^2, d = cor(i, i)))
  expect_same_as_general(pairs, "g", j_pairs)
  expect_null(korvane:::integer_coded_groups(unname(pairs[c("w", "z")]))$rows)
  expect_same_as_general(pairs, c("w", "z"), j_pairs)
  # Groups of odd size only: integer medians stay integer and run natively.
  odd_groups <- list(g = rep(1:3, c(3, 5, 7)), v = c(5L, 1L, 3L, 9L, 2L, 8L, 2L, 2L, 4:10))
  expect_same_as_general(odd_groups, "g", quote(list(m = median(v))))
})

test_that("the leading values of sort() give each group's rows as the general path does", {
  # Groups hold NA and NaN (dropped by sort), ties, 0 and -0 in both orders
  # (sort keeps them as they come), fewer values than asked for, one row,
  # only missing values, and under drop = FALSE a level without rows.
  g <- factor(c("a", "a", "a", "a", "b", "b", "c", "d", "d", "d", "e", "e", "f", "f", "f"),
              levels = c("a", "b", "c", "d", "e", "f", "unused"))
  tbl <- list(g = g,
              d = c(3, NA, 7, 3, NaN, 1, 5, 0, -0, 0, NA, NaN, -0, 2, 0),
              i = c(3L, NA, 7L, 3L, NA, 1L, 5L, 0L, 4L, 4L, NA, NA, -2L, 9L, 9L))
  cases <- list(quote(head(sort(d, decreasing = TRUE), 2L)),
                quote(list(top = head(sort(d), 2))),
                quote(list(top = head(sort(i, decreasing = TRUE), n = 3L))),
                quote(list(top = head(x = sort(i, decreasing = FALSE), 1L))),
                quote(list(top = head(n = 10, sort(d)))),
                quote(list(top = (head(sort(i), 2L)))))
  for (j in cases)
    for (drop in c(TRUE, FALSE)) {
      label <- sprintf("%s, drop = %s", deparse(j), drop)
      paths <- both_paths(tbl, "g", j, drop)
      expect_true(paths$native$native, label = label)
      expect_identical(paths$native$value, paths$general$value, label = label)
      # identical() holds 0 and -0 equal; their order must match too.
      expect_identical(1 / paths$native$value[[2L]], 1 / paths$general$value[[2L]], label = label)
    }
  # Keys sorted by number rather than counted, and no values at all.
  wide <- list(w = c(1e6L, -1e6L, 1e6L, 5L), z = c(-4e5L, 0L, -4e5L, 7e5L), x = c(2, 9, 4, NA))
  expect_same_as_general(wide, c("w", "z"), quote(list(t = head(sort(x, decreasing = TRUE), 1L))))
  expect_same_as_general(list(g = 1:2, x = c(NA_real_, NaN)), "g", quote(list(t = head(sort(x), 2L))))

  declined <- list(
    list(quote(list(top = head(sort(d), 2L), n = .N)), "not alone in j"),
    list(quote(list(top = head(sort(d), 2L) * 2)), "gives several rows per group"),
    list(quote(list(top = head(sort(d), 0L))), "is not a known aggregate"),
    list(quote(list(top = head(sort(d), -1L))), "is not a known aggregate"),
    list(quote(list(top = head(sort(d), 1.5))), "is not a known aggregate"),
    list(quote(list(top = head(sort(d, na.last = TRUE), 2L))), "is not a known aggregate"),
    list(quote(list(top = head(sort(d, decreasing = NA), 2L))), "is not a known aggregate"),
    list(quote(list(top = head(sort(g), 2L))), "is not a known aggregate"),
    list(quote(list(top = tail(sort(d), 2L))), "is not a known aggregate"))
  for (case in declined) {
    expect_general_path(tbl, "g", case[[1L]], case[[2L]])
    paths <- both_paths(tbl, "g", case[[1L]])
    expect_identical(paths$native$value, paths$general$value, label = deparse(case[[1L]]))
  }
  classed <- list(g = 1:3, day = as.Date("2024-01-01") + 0:2, f = factor(c("p", "q", "p")))
  expect_general_path(classed, "g", quote(list(t = head(sort(day), 1L))), "class of its own")
  expect_general_path(classed, "g", quote(list(t = head(sort(f), 1L))), "class of its own")
  sort <- function(x, ...) rev(x)
  expect_general_path(tbl, "g", quote(list(t = head(sort(d), 1L))), "`sort` is not the host's own function")
})

test_that("an integer sum past the 32-bit range, and types that vary by group, go to the general path", {
  big <- list(g = c(1L, 1L, 2L), v = c(.Machine$integer.max, 1L, 3L))
  paths <- both_paths(big, "g", quote(list(s = sum(v))))
  expect_false(paths$native$native)
  expect_match(paths$native$said, "32-bit range", fixed = TRUE)
  expect_identical(paths$native$value, paths$general$value)
  # One group odd, one even: R's median is integer for the first, double for the second.
  mixed <- list(g = c(1L, 2L, 2L), v = c(4L, 1L, 2L))
  expect_general_path(mixed, "g", quote(list(m = median(v))), "differ in type")
  # Aggregates that share one pass over the rows: one of them stepping aside
  # sends the whole of j to the general path, which still agrees.
  shared <- list(g = c(1L, 1L, 2L, 2L), v = c(.Machine$integer.max, 1L, 3L, NA),
                 w = c(NA, NA, 2L, 5L), x = c(1.5, NaN, -2, NA), l = c(TRUE, NA, FALSE, FALSE))
  for (case in list(list(quote(list(a = max(w), s = sum(v), m = min(x))), "32-bit range"),
                    list(quote(list(a = min(w, na.rm = TRUE), b = max(x), c = mean(w))), "no value"))) {
    paths <- both_paths(shared, "g", case[[1]])
    expect_false(paths$native$native, label = deparse(case[[1]]))
    expect_match(paths$native$said, case[[2]], fixed = TRUE)
    expect_identical(paths$native$value, paths$general$value, label = deparse(case[[1]]))
  }
  expect_same_as_general(shared, "g", quote(list(a = max(w), m = min(x, na.rm = TRUE), n = mean(v),
                                                  l = any(l), k = all(l, na.rm = TRUE))))
})

test_that("Date min and max keep the class; other classes take the general path", {
  tbl <- list(g = c(2L, 1L, 2L, 1L, 3L),
              day = as.Date("2024-03-01") + c(5, 2, NA, 9, 0),
              f = factor(c("p", "q", "p", "r", "q")))
  native <- run_path(tbl, "g", quote(list(first = max(day), last = min(day, na.rm = TRUE),
                                          level = f[1L], day1 = day[1L])), native = TRUE)
  expect_true(native$native)
  # Reference: R itself, group by group.
  rows <- split(seq_along(tbl$g), tbl$g)
  expected_max <- do.call(c, lapply(rows, function(r) max(tbl$day[r])))
  expect_identical(native$value$first, unname(expected_max))
  expect_identical(native$value$last, unname(do.call(c, lapply(rows, function(r) min(tbl$day[r], na.rm = TRUE)))))
  expect_identical(native$value$level, tbl$f[c(2L, 1L, 5L)])
  expect_identical(native$value$day1, tbl$day[c(2L, 1L, 5L)])

  money <- structure(c(1, 2, 3, 4, 5), class = "money")
  classed <- list(g = tbl$g, m = money, day = tbl$day)
  expect_general_path(classed, "g", quote(list(s = sum(m))), "class of its own")
  expect_general_path(classed, "g", quote(list(s = mean(day))), "class of its own")
  expect_general_path(classed, "g", quote(list(s = max(day) - min(day))), "arithmetic on a column with a class")
})

test_that("date-time min, max and edge cells keep class and time zone as the general path does", {
  at <- c(5, 2, NA, 9, 0) * 3600 + 1.7e9
  zones <- list(
    "named zone" = .POSIXct(at, tz = "America/New_York"),
    "empty zone" = .POSIXct(at, tz = ""),
    "no zone" = structure(at, class = c("POSIXct", "POSIXt")),
    "three-part zone" = structure(at, class = c("POSIXct", "POSIXt"), tzone = c("", "EST", "EDT"))
  )
  for (name in names(zones)) {
    tbl <- list(g = c(2L, 1L, 2L, 1L, 3L), t = zones[[name]])
    expect_same_as_general(tbl, "g", quote(list(hi = max(t), lo = min(t, na.rm = TRUE), f = t[1L],
                                                l = t[.N])), label = name)
  }
  extra <- list(g = 1:2, t = structure(c(1, 2), class = c("POSIXct", "POSIXt"), tzone = "UTC", note = "x"))
  expect_general_path(extra, "g", quote(list(hi = max(t))), "class of its own")
})

test_that("double keys of whole numbers group by counting; other doubles as before", {
  set.seed(11)
  n <- 3e5
  v <- sample.int(9L, n, TRUE)
  keys <- list(
    "Date" = as.Date("2020-01-01") + sample(c(0:40, NA), n, TRUE),
    "POSIXct seconds" = .POSIXct(sample(c(0:30 * 60, NA), n, TRUE) + 1.7e9, tz = "UTC"),
    "whole doubles with signed zeros" = sample(c(-3, -0, 0, 2, 2^31 - 1, -(2^31 - 1)), n, TRUE),
    "fractions" = sample(c(0.5, 1, 2), n, TRUE),
    "NaN beside NA" = sample(c(1, NA, NaN), n, TRUE),
    "past the integer range" = sample(c(1, 2^31, -Inf), n, TRUE)
  )
  counted <- c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE)
  for (i in seq_along(keys)) {
    name <- names(keys)[i]
    tbl <- list(k = keys[[i]], v = v)
    expect_same_as_general(tbl, "k", quote(list(s = sum(v), n = .N, l = v[.N])), label = name)
    expect_identical(!is.null(korvane:::integer_coded_groups(list(keys[[i]]), want_order = FALSE)),
                     counted[i], label = name)
  }
  coded <- .Call("wholenumbercodes", c(3, -0, NA, -(2^31 - 1)), PACKAGE = "korvane")
  expect_identical(as.vector(coded), c(3L, 0L, NA, -.Machine$integer.max))
  expect_identical(attr(coded, "korvane_code_range"), c(-.Machine$integer.max, 3L))
  for (declined in list(c(1, NaN), 0.5, 2^31, -2^31, Inf))
    expect_null(.Call("wholenumbercodes", declined, PACKAGE = "korvane"), label = deparse(declined))
})

test_that("a masking function, an unknown call or a name outside the columns takes the general path", {
  tbl <- list(g = c(1L, 1L, 2L), v = c(1, 2, 3), w = c(4, 5, 6))
  sum <- function(x, ...) -1
  masked <- run_path(tbl, "g", quote(list(s = sum(v))), native = TRUE)
  expect_false(masked$native)
  expect_match(masked$said, "`sum` is not the host's own function", fixed = TRUE)
  expect_identical(masked$value$s, c(-1, -1))
  rm(sum)
  `-` <- function(e1, e2) 0
  expect_general_path(tbl, "g", quote(list(s = max(v) - min(v))), "`-` is not the host's own function")
  rm(`-`)
  offset <- 10
  expect_general_path(tbl, "g", quote(list(s = sum(v) + offset)), "`offset` is not a known aggregate")
  expect_general_path(tbl, "g", quote(list(s = sum(v, w))), "is not a known aggregate")
  expect_general_path(tbl, "g", quote(list(s = mean(v, trim = 0.1))), "is not a known aggregate")
  expect_general_path(tbl, "g", quote(list(s = sum(g))), "is not a known aggregate")
  expect_general_path(tbl, "g", quote(list(s = head(v, 2L))), "is not a known aggregate")
  expect_general_path(tbl, "g", quote(list(s = sum(v))), "is not a known aggregate", sd_cols = "w")
  expect_general_path(list(g = 1:2, s = c("a", "b")), "g", quote(list(m = sum(s))),
                      "not native for")
  old <- options(korvane.native_aggregates = FALSE)
  on.exit(options(old))
  expect_output(group_eval(tbl, "g", list(s = sum(v)), verbose = TRUE),
                "general path (option korvane.native_aggregates is FALSE)", fixed = TRUE)
})

test_that("the counting-sort grouping finds the groups observed_groups finds", {
  set.seed(11)
  n <- 5000
  keys <- list(a = sample(c(-2L, 0L, 7L, NA), n, TRUE),
               b = factor(sample(c("x", "y", NA), n, TRUE)),
               c = sample(c(TRUE, FALSE, NA), n, TRUE))
  # Wide enough together that they are sorted by number rather than counted.
  keys$w <- sample(c(-1e6L, 5L, 1e6L, NA), n, TRUE)
  keys$z <- sample(c(-3e5L, 0L, 7e5L), n, TRUE)
  # Strings are coded by their UTF-8 bytes: "B" before "b", "" first after
  # NA, and the latin1 and UTF-8 forms of one text in one group.
  latin1 <- iconv("\u00e9t\u00e9", "UTF-8", "latin1")
  keys$s <- sample(c("b", "B", "", NA, "\u00e9t\u00e9", latin1, "a b"), n, TRUE)
  for (cols in list("a", c("a", "b"), c("c", "b", "a"), c("w", "a", "z"), "s", c("s", "a"))) {
    tbl <- keys[cols]
    standard <- korvane:::observed_groups(tbl, unname(tbl), seq_along(cols))
    native <- korvane:::integer_coded_groups(unname(tbl))
    rows <- function(groups) lapply(seq_len(groups$count), function(g) korvane:::group_rows(groups, g))
    expect_identical(native$byval, standard$byval)
    expect_identical(native$lens, standard$lens)
    expect_identical(rows(native), rows(standard))
    expect_identical(native$first, vapply(rows(standard), function(r) r[1L], 1L))
    expect_identical(native$last, vapply(rows(standard), function(r) r[length(r)], 1L))
    if (is.null(native$rows)) next
    key <- native$rows$key
    row_groups <- native$rows$map[ifelse(is.na(key), 0L, key - native$rows$low + 1L) + 1L]
    expect_identical(row_groups[unlist(rows(standard))], rep(seq_len(native$count), native$lens))
  }
  expect_null(korvane:::integer_coded_groups(keys[c("a", "b")], want_order = FALSE)$order)
  expect_null(korvane:::integer_coded_groups(keys[c("w", "z")])$rows)
  # Beyond 64 bits together the general grouping takes over.
  full <- c(-.Machine$integer.max, .Machine$integer.max)
  expect_null(korvane:::integer_coded_groups(list(full, full)))
  # Too many distinct strings to count: the general grouping takes over,
  # with every string's scratch slot given back.
  many <- sprintf("s%d", c(1:300, 1:300))
  expect_null(.Call("stringcodes", many, 100L, PACKAGE = "korvane"))
  expect_identical(as.vector(.Call("stringcodes", many, 1000L, PACKAGE = "korvane")),
                   match(many, sort(unique(many), method = "radix")))
  expect_same_as_general(list(s = keys$s, v = keys$a), "s",
                         quote(list(s = sum(v), m = max(v), f = v[.N], n = .N)))
  expect_same_as_general(list(w = keys$w, z = keys$z, v = keys$a), c("w", "z"),
                         quote(list(s = sum(v), m = max(v), f = v[.N], n = .N)))
})

test_that("answers do not depend on the number of threads", {
  set.seed(3)
  # Enough rows for every kernel to run on several threads.
  n <- 2.2e6
  tbl <- list(g = sample.int(2000L, n, TRUE), h = sample.int(3L, n, TRUE),
              v = sample.int(9L, n, TRUE), x = round(runif(n, 0, 100), 6))
  j <- quote(list(s = sum(v), m = mean(x), md = median(x), sd = sd(x), u = length(unique(v)),
                  c = cor(v, x), r = max(x) - min(x), n = .N, mv = mean(v), sx = sum(x),
                  l = x[.N]))
  on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
  .Call("setthreads", 1L, PACKAGE = "korvane")
  one <- run_path(tbl, c("g", "h"), j, native = TRUE)
  .Call("setthreads", 0L, PACKAGE = "korvane")
  all <- run_path(tbl, c("g", "h"), j, native = TRUE)
  expect_true(all$native)
  expect_identical(one$value, all$value)
  expect_identical(all$value, run_path(tbl, c("g", "h"), j, native = FALSE)$value)
})

test_that("string codes over many row units agree with ranks of the sorted distinct strings", {
  set.seed(5)
  n <- 1.2e6
  # Units that see different subsets of the strings, NA among them, the same
  # text in two encodings, a long common prefix past the bytes kept for the
  # sort, and runs of one string.
  pool <- c(sprintf("key-with-a-long-common-prefix-%05d", 1:3000), "\u00e9", "b", "a")
  latin <- iconv("\u00e9", "UTF-8", "latin1")
  k <- pool[c(sample.int(1500L, n / 2, TRUE), sample(1500:3003, n / 2, TRUE))]
  k[sample.int(n, 1000)] <- NA
  k[sample.int(n, 1000)] <- latin
  k[1:5000] <- "b"
  utf8 <- enc2utf8(k)
  expected <- match(utf8, sort(unique(utf8), method = "radix"))
  for (threads in c(1L, 4L)) {
    codes <- with_threads(threads, .Call("stringcodes", k, 262144L, PACKAGE = "korvane"))
    expect_identical(as.vector(codes), expected)
    expect_identical(attr(codes, "korvane_code_range"), c(1L, max(expected, na.rm = TRUE)))
  }
  # More distinct strings than allowed, found only when the units' counts
  # are merged: no codes.
  expect_null(with_threads(4L, .Call("stringcodes", k, 2000L, PACKAGE = "korvane")))
  expect_identical(as.vector(with_threads(4L, .Call("stringcodes", k, 3004L, PACKAGE = "korvane"))),
                   expected)
  expect_null(with_threads(4L, .Call("stringcodes", k, 3003L, PACKAGE = "korvane")))
})

test_that("groups found in the aggregates' own pass agree with the general path", {
  set.seed(8)
  n <- 1.2e6
  latin <- iconv("\u00e9", "UTF-8", "latin1")
  # Row units on threads that meet different strings, NA keys, zeros of both
  # signs whose min and max depend on which comes first, an integer column
  # whose sum leaves the 32-bit range in one group, a group whose values are
  # all missing.
  keys <- sample(c(sprintf("k%03d", 1:300), NA), n, TRUE)
  keys[1:1000] <- "first-unit-only"
  tbl <- data.frame(k = keys, v = sample(c(1:9, NA), n, TRUE), b = sample(c(TRUE, FALSE, NA), n, TRUE),
                    z = sample(c(-0, 0, NA, NaN), n, TRUE), big = 1L, stringsAsFactors = FALSE)
  tbl$big[tbl$k %in% "k007"] <- .Machine$integer.max
  tbl$w <- as.double(tbl$v)
  tbl$w[tbl$k %in% "k011"] <- NA
  many <- tbl
  many$k <- sprintf("s%05d", sample.int(6000L, n, TRUE))
  twin <- tbl
  twin$k[twin$k %in% "k001"] <- "\u00e9"
  twin$k[twin$k %in% "k002"] <- latin
  cases <- list(
    list(tbl, quote(list(s = sum(v), m = mean(v, na.rm = TRUE), n = .N)), TRUE),
    list(tbl, quote(list(lo = min(z), hi = max(z, na.rm = TRUE), a = any(b), e = all(b, na.rm = TRUE))), TRUE),
    list(tbl, quote(list(r = max(v, na.rm = TRUE) - min(v, na.rm = TRUE), q = sum(v, na.rm = TRUE) / .N)), TRUE),
    list(tbl, quote(list(.N)), TRUE),
    list(tbl, quote(list(lo = min(w, na.rm = TRUE), hi = max(w, na.rm = TRUE))), TRUE),
    list(tbl, quote(list(s = sum(big))), FALSE),
    # more distinct strings than the pass keeps, and one text in two
    # encodings: the coded path
    list(many, quote(list(s = sum(v), n = .N)), FALSE),
    list(twin, quote(list(s = sum(v), n = .N)), FALSE))
  on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
  # Several keys: NA in either, tuples that only some units meet, groups
  # past what the pass keeps.
  tbl$h <- sample(c("x", "y", NA, "\u00e9"), n, TRUE)
  tbl$h[tbl$k %in% "k100"] <- "only-with-k100"
  tbl$u <- sprintf("u%02d", sample.int(60L, n, TRUE))
  tbl$p <- sample(c("p", "q"), n, TRUE)
  many$h <- sprintf("h%03d", sample.int(1500L, n, TRUE))
  tbl$i <- sample(c(-3:40, NA), n, TRUE)
  tbl$f <- factor(sample(c(letters[1:6], NA), n, TRUE), levels = c(letters[1:8]))
  tbl$wide <- sample(c(-5e4L, 5e4L, 7L), n, TRUE)
  cases <- c(lapply(cases, function(case) c(case, list("k"))), list(
    list(tbl, quote(list(s = sum(v), lo = min(z), n = .N)), TRUE, c("k", "h")),
    list(tbl, quote(list(a = any(b), m = mean(v))), TRUE, c("h", "p", "u")),
    list(tbl, quote(list(s = sum(big))), FALSE, c("h", "k")),
    list(many, quote(list(s = sum(v))), FALSE, c("u", "h", "k")),
    # integer-coded keys, alone and beside strings: NA, negative values,
    # factor levels without rows, a range too wide for the pass
    list(tbl, quote(list(s = sum(v), n = .N)), FALSE, "i"),
    list(tbl, quote(list(s = sum(v), a = any(b))), TRUE, c("f", "k")),
    list(tbl, quote(list(lo = min(z), n = .N)), TRUE, c("b", "i", "h")),
    list(tbl, quote(list(s = sum(v))), FALSE, c("wide", "k"))))
  for (case in cases) {
    label <- paste(deparse(case[[2L]]), "by", paste(case[[4L]], collapse = ", "))
    one <- with_threads(1L, run_path(case[[1L]], case[[4L]], case[[2L]], native = TRUE))
    all <- with_threads(4L, run_path(case[[1L]], case[[4L]], case[[2L]], native = TRUE))
    general <- run_path(case[[1L]], case[[4L]], case[[2L]], native = FALSE)
    expect_identical(all$value, general$value, label = label)
    expect_identical(one$value, general$value, label = label)
    expect_identical(all$warnings, general$warnings, label = label)
    expect_identical(grepl("found in the same pass", all$said), case[[3L]], label = label)
  }
  # Empty groups after na.rm warn as R's min does, once per group in order.
  small <- data.frame(k = c("b", "a", "b", "c"), v = c(NA, 1, NA, NA))
  expect_same_as_general(small, "k", quote(list(m = min(v, na.rm = TRUE) * 1)))
})

test_that("integer keys whose ranges alone span more cells than the pass keeps go to the coded path", {
  # Later keys of nearly 2^16 numbers each take 16 bits of a cell's number;
  # a first key's value high in its own range then carried it past 64 bits,
  # before the first row had cells to be counted in.
  set.seed(11)
  n <- 40L
  wide <- function(top) c(0L, top, sample(0:top, n - 2L, TRUE))
  cases <- list(
    "first row at the top of a 2^16 range" = list(a = c(65534L, 0L, sample(0:65534, n - 2L, TRUE)),
                                                  top = 40000L),
    "first row past 2^15" = list(a = c(33000L, 0L, sample(0:33000, n - 2L, TRUE)), top = 65534L),
    "narrower later keys" = list(a = c(65534L, 0L, sample(0:65534, n - 2L, TRUE)), top = 300L))
  for (name in names(cases)) {
    case <- cases[[name]]
    tbl <- data.frame(a = case$a, b = wide(case$top), c = rev(wide(case$top)),
                      s = sample(c("p", "q", NA), n, TRUE), v = sample(c(1:3, NA), n, TRUE))
    for (by in list(c("a", "b", "c", "s"), c("s", "a", "b", "c"))) {
      label <- paste(name, "by", paste(by, collapse = ", "))
      ran <- run_path(tbl, by, quote(list(s = sum(v), n = .N)), native = TRUE)
      general <- run_path(tbl, by, quote(list(s = sum(v), n = .N)), native = FALSE)
      expect_identical(ran$value, general$value, label = label)
      expect_true(ran$native, label = label)
      expect_false(grepl("found in the same pass", ran$said), label = label)
    }
  }
})

test_that("date extremes and classed first and last cells leave the table's columns its own", {
  # A class's `[` method kept hold of the column it was given whole, which
  # then looked shared: its next in-place write copied it.
  address_of <- function(x) .Internal(address(x))
  fresh <- function() {
    tbl <- data.frame(k = 6:1, g = c("a", "b", "a", "b", "c", "c"), w = 1:6,
                      d = as.Date("2024-01-01") + c(0:4, NA),
                      p = as.POSIXct("2024-01-01", tz = "UTC") + 0:5,
                      f = factor(c("x", "y", "x", "y", "z", "z")), stringsAsFactors = FALSE)
    set_key(tbl, "k")  # the rows move, so every column is the table's own
    tbl
  }
  writes <- list(d = as.Date("2000-02-29"), p = as.POSIXct("2000-01-01", tz = "UTC"), f = "z")
  reads <- list(
    "extremes found in the same pass" = list("g", quote(list(hi = max(d), lo = min(p, na.rm = TRUE), n = .N))),
    "extremes beside a median" = list("g", quote(list(hi = max(d), m = median(w)))),
    "first and last cells" = list("g", quote(list(d1 = d[1L], pn = p[.N], f1 = head(f, 1L), fn = tail(f, 1L)))))
  for (name in names(reads)) {
    expect_same_as_general(fresh(), reads[[name]][[1L]], reads[[name]][[2L]], label = name)
    for (col in names(writes)) {
      tbl <- fresh()
      eval(bquote(group_eval(tbl, .(reads[[name]][[1L]]), .(reads[[name]][[2L]]))))
      at <- address_of(.subset2(tbl, col))
      set_cols(tbl, col, writes[[col]], rows = 2L)
      expect_identical(address_of(.subset2(tbl, col)), at, label = paste(name, col))
    }
  }
})

test_that("a j of more than 8191 aggregates is answered as its parts are", {
  # A wide table summarised column by column: the pass refused so many
  # columns as a malformed call. The general path takes seconds over so
  # wide a j; its two halves, each narrow enough, answer for it.
  width <- 2731L
  tbl <- as.data.frame(matrix(c(1:(6L * width - 1L), NA), 6L))
  tbl$k <- c("b", "a", "b", NA, "a", "b")
  elements <- unlist(lapply(names(tbl)[seq_len(width)], function(v)
    list(call("sum", as.name(v)), call("min", as.name(v)), call("max", as.name(v), na.rm = TRUE))))
  names(elements) <- sprintf("e%d", seq_along(elements))
  query <- function(part) {
    ran <- run_path(tbl, "k", as.call(c(quote(list), elements[part])), native = TRUE)
    expect_true(ran$native, label = ran$said)
    as.list(ran$value)
  }
  half <- seq_len(length(elements) %/% 2L)
  expect_identical(query(seq_along(elements)), c(query(half), query(-half)[-1L]))
})

test_that("means of doubles straight from the row groups agree on one thread and on many", {
  set.seed(5)
  # Enough rows for the threaded layout by groups; the groups hold the
  # cases the host's mean treats apart: residuals that change the answer
  # (large offsets), NA and NaN with and without na.rm, a sum that
  # overflows (retried on scaled terms), a group of NaN only, one row alone.
  n <- 2.2e6
  g <- sample.int(600L, n, TRUE)
  x <- 1e9 + round(runif(n), 7)
  x[sample.int(n, 300)] <- NA
  x[sample.int(n, 300)] <- NaN
  x[g == 1L] <- 1e308
  x[g == 2L] <- NaN
  g[n] <- 601L
  tbl <- list(g = g, x = x)
  j <- quote(list(m = mean(x), r = mean(x, na.rm = TRUE), s = sum(x, na.rm = TRUE)))
  on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
  .Call("setthreads", 1L, PACKAGE = "korvane")
  one <- run_path(tbl, "g", j, native = TRUE)
  .Call("setthreads", 0L, PACKAGE = "korvane")
  all <- run_path(tbl, "g", j, native = TRUE)
  expect_true(all$native)
  expect_identical(one$value, all$value)
  expect_identical(all$value, run_path(tbl, "g", j, native = FALSE)$value)
})

test_that("sums and means of doubles over more groups than the cache holds agree on one thread", {
  # Past some ten thousand groups each row's group state is fetched ahead;
  # the groups still add their rows in row order, through the residual pass
  # and the retry of an overflowing sum.
  set.seed(6)
  n <- 3e5
  g <- sample.int(30000L, n, TRUE)
  x <- 1e9 + round(runif(n), 7)
  x[g == 7L] <- 1e308
  x[g == 8L] <- c(NaN, NA)[1 + (seq_len(sum(g == 8L)) %% 2)]
  x[sample.int(n, 50)] <- NA
  tbl <- list(g = g, x = x)
  on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
  .Call("setthreads", 1L, PACKAGE = "korvane")
  for (j in list(quote(list(m = mean(x), s = sum(x))),
                 quote(list(m = mean(x, na.rm = TRUE), s = sum(x, na.rm = TRUE)))))
    expect_same_as_general(tbl, "g", j)
})

test_that("a sum of doubles over rows in any order keeps NA over NaN in either order", {
  # The host's loop loads each cell before adding it, so NA (a signalling
  # NaN) met after NaN still wins; the cases run with few groups and with
  # more than the cache holds, whose rows are fetched ahead.
  cases <- list(list(groups = 10L, cells = c(NaN, NA)),
                list(groups = 10L, cells = c(NaN, 1, NA)),
                list(groups = 20000L, cells = c(NaN, NA)),
                list(groups = 20000L, cells = c(1, NaN, NaN, NA)))
  on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
  .Call("setthreads", 1L, PACKAGE = "korvane")
  for (case in cases) {
    others <- rep(seq_len(case$groups)[-1L], each = 2L)
    # Group 1's cells keep their order; the other rows come between them.
    g <- c(others[1:3], 1L, others[-(1:3)])
    x <- c(1, 2, 3, case$cells[1L], seq_along(others[-(1:3)]) / 7)
    g <- c(g, rep(1L, length(case$cells) - 1L))
    x <- c(x, case$cells[-1L])
    tbl <- list(g = g, x = x)
    # expect_identical() takes NA for NaN; identical() does not.
    paths <- both_paths(tbl, "g", quote(list(s = sum(x), m = mean(x))))
    label <- paste(case$groups, "groups,", deparse(case$cells))
    expect_true(paths$native$native, label = label)
    expect_true(identical(paths$native$value, paths$general$value), label = label)
  }
})

test_that("a column laid out by the row groups holds each group's cells in row order", {
  set.seed(11)
  # Enough rows for several row units; NA in keys and cells, one and two
  # keys, a key already sorted, and an ALTREP column.
  n <- 1.3e6
  g <- sample.int(700L, n, TRUE)
  g[sample.int(n, 50)] <- NA
  h <- sample.int(4L, n, TRUE)
  cells <- list(int = sample(c(1:9, NA), n, TRUE), dbl = round(runif(n), 4),
                lgl = sample(c(TRUE, FALSE, NA), n, TRUE), seq = seq_len(n))
  cells$dbl[sample.int(n, 40)] <- NaN
  groupings <- list(one = list(g), two = list(g, h), sorted = list(sort(g, na.last = FALSE)))
  on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
  for (threads in c(1L, 4L)) {
    .Call("setthreads", threads, PACKAGE = "korvane")
    for (keys in names(groupings)) {
      found <- .Call("integergroups", groupings[[keys]], 2^18, TRUE, PACKAGE = "korvane")
      for (type in names(cells)) {
        laid <- .Call("layoutcolumn", cells[[type]], found[[1L]], found[[2L]], found[[3L]],
                      PACKAGE = "korvane")
        expect_identical(laid, cells[[type]][found[[7L]]],
                         label = sprintf("%s by %s on %d threads", type, keys, threads))
      }
    }
  }
  expect_error(.Call("layoutcolumn", letters, 1L, 1L, 1L, PACKAGE = "korvane"), "cannot be laid out")
  expect_error(.Call("layoutcolumn", 1:3, c(1L, 2L, 9L), c(0L, 1L, 2L), 1L, PACKAGE = "korvane"),
               "row 3 has key 9")
})

test_that("a key's recorded code range is checked, never trusted, by the grouping", {
  groups_of <- function(keys) {
    found <- .Call("integergroups", keys, 1e5, TRUE, PACKAGE = "korvane")
    found[[1L]] <- as.vector(found[[1L]])
    found
  }
  k <- c(5L, NA, 1L, 3L, 5L)
  alone <- groups_of(list(k))
  paired <- groups_of(list(k, rev(k)))
  # Too narrow at either end (a value just below it would land in NA's bin),
  # disjoint, reversed, NA, the wrong shape, and right.
  ranges <- list(c(1L, 2L), c(2L, 5L), c(-3L, 0L), c(6L, 9L), c(5L, 1L), c(NA, 3L), 1L,
                 c(1, 5), c(1L, 5L))
  for (range in ranges) {
    recorded <- structure(k, korvane_code_range = range)
    expect_identical(groups_of(list(recorded)), alone, info = deparse(range))
    expect_identical(groups_of(list(recorded, rev(k))), paired, info = deparse(range))
    expect_identical(groups_of(list(k, structure(rev(k), korvane_code_range = range))), paired,
                     info = deparse(range))
  }
  # Whole-number doubles record theirs too.
  expect_identical(attr(.Call("wholenumbercodes", c(3, NA, -2, 7), PACKAGE = "korvane"),
                        "korvane_code_range"), c(-2L, 7L))
  expect_null(attr(.Call("wholenumbercodes", c(NA_real_, NA), PACKAGE = "korvane"), "korvane_code_range"))
})

test_that("the native entry points refuse malformed groups", {
  x <- c(1, 2, 3)
  expect_error(.Call("aggregategroups", x, NULL, 1L, FALSE, integer(0), 3L, 2L, PACKAGE = "korvane"),
               "lies outside the 3 rows")
  expect_error(.Call("aggregategroups", x, NULL, 1L, FALSE, c(1L, 5L, 2L), 1L, 3L, PACKAGE = "korvane"),
               "not a row number")
  expect_error(.Call("aggregategroups", "a", NULL, 1L, FALSE, integer(0), 1L, 1L, PACKAGE = "korvane"),
               "no native aggregate")
  expect_error(.Call("integergroups", list(c(1, 2)), 100, TRUE, PACKAGE = "korvane"), "integer-coded")
  expect_error(.Call("aggregateids", 1:3, 1L, FALSE, c(1L, 1L, NA), c(0L, 1L), 1L, PACKAGE = "korvane"),
               "row 3 has key NA, which no group holds")
  expect_error(.Call("aggregateids", 1:3, 1L, FALSE, c(1L, 3L, 1L), 1:2, 1L, PACKAGE = "korvane"),
               "row 2 has key 3")
  # Rows whose key no group holds are found whether the kernel reads rows
  # checked beforehand (cor, a mean of doubles) or checks them as it reads
  # (sums, several aggregates in one pass), and whether the key needs the
  # map (groups 1, 3) or is its own group number (groups 1, 2).
  cases <- list(
    list(x = 1:4, code = 1L),
    list(x = c(1, 2, 3, 4), code = 2L),
    list(x = c(1, 2, 3, 4), code = 1L),
    list(x = list(1:4, c(1, 2, 3, 4)), code = 12L),
    list(x = list(1:4, 4:1), code = c(1L, 3L)))
  for (case in cases) {
    narm <- rep(FALSE, length(case$code))
    for (map in list(c(0L, 1L, 0L, 2L), c(0L, 1L, 2L))) {
      expect_error(.Call("aggregateids", case$x, case$code, narm, c(1L, 1L, 9L, 1L), map, 1L,
                         PACKAGE = "korvane"), "row 3 has key 9, which no group holds",
                   info = deparse(case))
      expect_error(.Call("aggregateids", case$x, case$code, narm, c(1L, NA, 1L, 1L), map, 1L,
                         PACKAGE = "korvane"), "row 2 has key NA", info = deparse(case))
    }
  }
  expect_error(.Call("aggregateids", 1:2, 1L, FALSE, 1:2, c(0L, 0L), 1L, PACKAGE = "korvane"),
               "row 1 has key 1")
  # Keys far from the smallest (their offset would wrap in 32 bits), and a
  # kernel that passes over a missing value's row under na.rm.
  far <- c(2147483600L, 2147483601L)
  for (last in list(NA_integer_, -2147483647L))
    expect_error(.Call("aggregateids", c(1, 2, 100), 1L, FALSE, c(far, last), c(0L, 1:100), far[1L],
                       PACKAGE = "korvane"), "row 3 has key", info = deparse(last))
  for (code in c(1L, 2L, 3L))
    expect_error(.Call("aggregateids", c(1, NA), code, TRUE, c(1L, 5L), c(0L, 1L), 1L, PACKAGE = "korvane"),
                 "row 2 has key 5", info = code)
  expect_error(.Call("aggregateids", c(1, 2), 5L, FALSE, 1:2, 1:3, 1L, PACKAGE = "korvane"),
               "depends on row order")
  expect_error(.Call("aggregateids", c(1, 2), 12L, FALSE, 1:2, 1:3, 1L, PACKAGE = "korvane"),
               "list of its two columns")
  expect_error(.Call("aggregateids", list(c(1, 2), "a"), 12L, FALSE, 1:2, 1:3, 1L, PACKAGE = "korvane"),
               "two numeric columns")
})

test_that("native aggregates keep their protections under gctorture", {
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_GCTORTURE")), "gctorture pass switched off here")
  expect_same_under_gctorture("aggregates", setup = quote({
    tbl <- list(g = c(2L, 1L, 2L, NA, 1L), v = c(1L, 5L, 3L, 4L, NA), x = c(0.5, NaN, 2, 8, 1))
  }), hostile_cases(
    "every kernel" = group_eval(tbl, "g", list(s = sum(v), m = mean(x), md = median(x),
                                               u = length(unique(x)), c = cor(v, x),
                                               mm = max(v, na.rm = TRUE), f = x[1L])),
    "counting-sort grouping" = list(
      .Call("integergroups", list(tbl$g, tbl$v), 1000, TRUE, PACKAGE = "korvane"),
      .Call("integergroups", list(structure(tbl$g, korvane_code_range = c(5L, 6L)), tbl$v), 1000, TRUE,
            PACKAGE = "korvane")),
    "string codes" = list(
      .Call("stringcodes", c("b", NA, "a", "b", iconv("\u00e9", "UTF-8", "latin1"), "\u00e9"), 10L,
            PACKAGE = "korvane"),
      group_eval(list(k = c("q", "p", NA, "q", "p"), v = tbl$v), "k", list(s = sum(v))),
      group_eval(list(k = c("\u00e9", "p", iconv("\u00e9", "UTF-8", "latin1"), "q", "p"), v = tbl$v),
                 "k", list(s = sum(v), n = .N)),
      group_eval(list(k = factor(c("q", "p", NA, "q", "p")), h = c(TRUE, NA, TRUE, FALSE, TRUE),
                      s = c("x", "y", "x", NA, "x"), v = tbl$v), c("h", "k", "s"), list(s = sum(v), n = .N))),
    "whole-number codes" = list(
      .Call("wholenumbercodes", c(2, NA, -0, 5), PACKAGE = "korvane"),
      group_eval(list(k = as.Date("2024-01-01") + c(1, 0, NA, 1, 0), v = tbl$v), "k",
                 list(s = sum(v), t = max(k)))),
    "radix grouping" = .Call("integergroups", list(c(1e6L, -1e6L, 5L, 1e6L, NA), tbl$v), 4, TRUE,
                             PACKAGE = "korvane"),
    "order-free kernels" = group_eval(tbl, "g", list(s = sum(v, na.rm = TRUE), m = mean(v),
                                                     x = min(x), l = x[.N])),
    "leading sorted values" = list(
      group_eval(tbl, "g", list(t = head(sort(x, decreasing = TRUE), 2L))),
      group_eval(tbl, "g", list(t = head(sort(v), 1L)))),
    "cor from row groups and through the order" = list(
      group_eval(tbl, "g", list(c = cor(x, v), d = cor(v, v))),
      group_eval(list(w = c(1e6L, -1e6L, 5L, 1e6L, 5L), z = c(-4e5L, 0L, 3L, -4e5L, 3L),
                      x = tbl$x, v = tbl$v), c("w", "z"), list(c = cor(x, v))))
  ))
})

test_that("integer overflow in native arithmetic warns per group with j's call, as the general path does", {
  tbl <- data.frame(g = c(1L, 2L, 3L, 3L), x = c(50000L, 60000L, 1L, 2L), d = c(NA, NA, NA, 1),
                    big = c(1L, 1L, .Machine$integer.max, 1L))
  # Each warning as message and call, with the path taken.
  conditions <- function(j, native) {
    old <- options(korvane.native_aggregates = native)
    on.exit(options(old))
    seen <- list()
    said <- utils::capture.output(value <- withCallingHandlers(
      eval(bquote(group_eval(tbl, "g", .(j), verbose = TRUE))),
      warning = function(w) {
        seen[[length(seen) + 1L]] <<- list(conditionMessage(w), deparse(conditionCall(w)))
        invokeRestart("muffleWarning")
      }))
    list(value = value, warnings = seen, native = any(grepl("native aggregates", said)))
  }
  cases <- list(
    list(quote(list(a = sum(x) * 100000L)), TRUE),
    list(quote(list(a = (sum(x) + 2147440000L) - 1L, n = .N)), TRUE),
    list(quote(list(a = -(.N * 2000000000L))), TRUE),
    # Two operations overflowing in different groups would give their
    # warnings in another order.
    list(quote(list(a = sum(x) * 100000L, b = .N * 2000000000L)), FALSE),
    # A later element taking j to the general path leaves no warning given twice.
    list(quote(list(m = min(d, na.rm = TRUE), t = sum(big))), FALSE)
  )
  for (case in cases) {
    native <- conditions(case[[1]], TRUE)
    general <- conditions(case[[1]], FALSE)
    expect_identical(native$value, general$value, info = deparse(case[[1]]))
    expect_identical(native$warnings, general$warnings, info = deparse(case[[1]]))
    expect_true(length(general$warnings) > 0L, info = deparse(case[[1]]))
    expect_identical(native$native, case[[2]], info = paste(deparse(case[[1]]), collapse = ""))
  }
})

test_that("warnings of several elements of j come group by group, each with R's own call", {
  # Group 1 has no x to take the min of and constant z; group 2 overflows
  # the integer sum plus one and has no y.
  tbl <- list(g = c(1L, 1L, 2L, 2L), x = c(NA, NA, 1, 2), y = c(1, 2, NA, NA),
              i = c(1L, 2L, .Machine$integer.max, 0L), z = c(1, 1, 2, 3), w = c(1, 2, 3, 3),
              f = factor(c("a", "a", "b", "b"), levels = c("a", "b", "c")))
  cases <- list(
    list(j = quote(list(a = sum(i) + 1L, b = min(x, na.rm = TRUE))), native = TRUE),
    list(j = quote(list(a = max(y, na.rm = TRUE), b = min(x, na.rm = TRUE))), native = TRUE),
    list(j = quote(list(a = cor(z, w), b = min(x, na.rm = TRUE), c = cor(w, z))), native = TRUE),
    list(j = quote(list(a = max(y, na.rm = TRUE) - min(x, na.rm = TRUE), n = .N)), native = TRUE),
    list(j = quote(list(a = cor(z, w), m = max(x))), by = "f", drop = FALSE, native = TRUE)
  )
  for (case in cases) {
    by <- if (is.null(case$by)) "g" else case$by
    drop <- !identical(case$drop, FALSE)
    native <- warning_trail(tbl, by, case$j, TRUE, drop)
    general <- warning_trail(tbl, by, case$j, FALSE, drop)
    label <- paste(deparse(case$j), collapse = "")
    expect_identical(native$native, case$native, label = label)
    expect_identical(native$value, general$value, label = label)
    expect_true(length(general$warnings) > 1L, label = label)
    expect_identical(native$warnings, general$warnings, label = label)
  }
})

test_that("a date or date-time min or max of a group without values warns as R's method does", {
  tbl <- list(f = factor(c("a", "a", "b"), levels = c("a", "b", "c")),
              day = as.Date("2020-01-01") + c(1, NA, 3),
              at = as.POSIXct("2020-01-01", tz = "UTC") + c(1, NA, 3.5))
  cases <- list(
    list(j = quote(list(lo = min(day), hi = max(at))), drop = FALSE),
    list(j = quote(list(lo = min(day, na.rm = TRUE))), drop = TRUE),
    list(j = quote(list(hi = max(at, na.rm = TRUE), n = .N)), drop = TRUE)
  )
  tbl_na <- tbl
  tbl_na$f <- factor(c("a", "b", "b"))
  for (case in cases) {
    for (data in list(tbl, tbl_na)) {
      native <- warning_trail(data, "f", case$j, TRUE, case$drop)
      general <- warning_trail(data, "f", case$j, FALSE, case$drop)
      label <- paste(deparse(case$j), collapse = "")
      expect_identical(native$value, general$value, label = label)
      expect_identical(native$warnings, general$warnings, label = label)
    }
  }
  # Without a group short of values, the classes are still kept natively.
  expect_same_as_general(list(g = c(1L, 1L, 2L), day = tbl$day), "g",
                         quote(list(lo = min(day, na.rm = TRUE), hi = max(day))))
})

test_that("first and last cells of named, character and duplicate-named columns match the general path", {
  tbl <- list(g = c(1L, 1L, 2L), x = c(a = 1, b = 2, c = 3), s = c(p = "p", q = NA, r = "r"),
              f = factor(c(u = "u", v = "v", w = "u")))
  cases <- list(
    quote(list(f = x[1L], l = x[.N], h = head(x, 1L), t = tail(x, 1L))),
    quote(list(first = s[1L], last = s[.N], n = .N)),
    quote(list(twice = x[1L] * 2, lvl = f[.N])),
    quote(head(s, 1L))
  )
  for (j in cases) expect_same_as_general(tbl, "g", j)
  # Arithmetic on a string is R's error, from the general path.
  expect_general_path(tbl, "g", quote(s[1L] + 1), "not numeric")
  # With two columns named x, a group sees the first of those it is given.
  dup <- structure(list(c(1L, 1L, 2L), c(1, 2, 3), c(10, 20, 30)), names = c("g", "x", "x"))
  for (sd_cols in list(NULL, 3L, 2:3)) {
    paths <- both_paths(dup, "g", quote(list(s = sum(x), f = x[1L])), sd_cols = sd_cols)
    expect_identical(paths$native$value, paths$general$value, label = deparse(sd_cols))
  }
})

test_that("a caller's own parentheses send j to the general path", {
  tbl <- list(g = 1:2, x = c(1, 2))
  `(` <- function(x) x * 2
  paths <- both_paths(tbl, "g", quote(list(s = (sum(x)), t = (x[1L]) + 1)))
  expect_false(paths$native$native)
  expect_match(paths$native$said, "`(` is not the host's own function", fixed = TRUE)
  expect_identical(paths$native$value, paths$general$value)
})

test_that("aggregates of columns whose names hold spaces are kept apart", {
  tbl <- list(g = rep(1:2, each = 4), a = c(1, 4, 2, 8, 5, 7, 1, 3), `a b` = c(2, 1, 7, 3, 9, 4, 4, 1),
              `b c` = c(5, 2, 6, 1, 3, 3, 8, 2), c = c(1, 2, 3, 5, 8, 1, 3, 4),
              `x TRUE` = c(1, 2, 3, 4, 5, 6, 7, 8), x = c(NA, 1, 1, 1, 2, 2, 2, 2))
  expect_same_as_general(tbl, "g", quote(list(p = cor(a, `b c`), q = cor(`a b`, c))))
  expect_same_as_general(tbl, "g", quote(list(p = sum(`x TRUE`), q = sum(x, na.rm = TRUE),
                                              r = mean(`x TRUE`), s = mean(x, na.rm = TRUE))))
})

test_that("keys holding strings marked as bytes are grouped as the general path groups them", {
  b <- "\xff\xfe"
  Encoding(b) <- "bytes"
  d <- data.frame(k = c(b, "x", b, NA), v = 1:4)
  expect_null(.Call("stringcodes", d$k, 10L, PACKAGE = "korvane"))
  expect_same_as_general(d, "k", quote(list(s = sum(v), m = max(v), f = v[1L])))
})

test_that("a median that falls on a zero gives the zero the general path gives", {
  # 0 and -0 compare equal, so only 1/x shows which one a group's median is.
  # The last group's count is odd only once NA is dropped.
  mixed <- list(c(0, -0, 0, -0, 0), c(-0, 1, 0, -1, 0, -0, 2), c(0, -0), c(-0, 0, NA),
                c(-0, -0, 0, 0), c(0, 0, -0, -0, 5, 6), c(0, -0, 0, -0, 0, NA))
  one_sign <- list(c(-0, -0, 1), c(-0, -0), c(-0, 2, -1, NA))
  for (groups in list(mixed, one_sign)) {
    g <- rep(seq_along(groups), lengths(groups))
    x <- unlist(groups)
    # Unsorted and sorted keys, counted and not, reach the groups' cells
    # by different routes, and so do groups of every level of a factor
    # by drop = FALSE, with a level before them all that has no rows.
    tables <- list(list(g = g, x = x), list(g = rev(g), x = rev(x)),
                   list(g = as.character(g + 0.5), x = x), list(g = g + 0.5, x = x),
                   list(g = factor(g, levels = 0:length(groups)), x = x))
    for (tbl in tables)
      for (j in list(quote(list(m = median(x))), quote(list(m = median(x, na.rm = TRUE))),
                     quote(list(r = 1 / median(x, na.rm = TRUE))))) {
        paths <- both_paths(tbl, "g", j, drop = !is.factor(tbl$g))
        label <- paste(deparse(j), "over", deparse(tbl))
        expect_true(paths$native$native, label = label)
        expect_identical(1 / paths$native$value[[2L]], 1 / paths$general$value[[2L]], label = label)
      }
  }
})

test_that("medians and variances of large groups agree bit for bit, over awkward values", {
  # Large groups find their middle values by bucketing the group's range,
  # and variances of groups laid out together run four groups at a time:
  # ranges that are not finite or too narrow to bucket, ties on bucket
  # edges, groups past the size whose buckets are kept, groups too small
  # for either, and blocks of four with one group missing a value or
  # holding one row.
  values <- list(
    spread = function(n) round(runif(n, max = 100), 6),
    ties = function(n) sample(c(1, 2, 2.5, 3), n, TRUE),
    extremes = function(n) sample(c(-Inf, Inf, 0, -0, 1e308, -1e308, 1, 2), n, TRUE),
    overflowing = function(n) sample(c(1.7e308, -1.7e308, 1e308), n, TRUE),
    subnormal = function(n) sample(c(5e-324, 1e-323, 0, 1.5e-323), n, TRUE),
    outlier = function(n) c(runif(n - 1), 1e300),
    missing = function(n) replace(runif(n), sample.int(n, 3), c(NA, NaN, NA)),
    constant = function(n) rep(7.25, n)
  )
  set.seed(11)
  for (name in names(values)) {
    sizes <- c(1L, 63L, 64L, 65L, 1000L, 4097L, 2L, 101L, 5000L)
    g <- sample(rep(seq_along(sizes), sizes))
    x <- values[[name]](length(g))
    x[g == 1L] <- 3  # a group of one row in the first block of four
    tbl <- list(g = g, x = x)
    for (j in list(quote(list(m = median(x), s = sd(x), v = var(x))),
                   quote(list(m = median(x, na.rm = TRUE), s = sd(x, na.rm = TRUE)))))
      for (threads in c(1L, 4L)) {
        old <- korvane_threads(threads)
        paths <- both_paths(tbl, "g", j)
        korvane_threads(old)
        label <- paste(name, deparse(j), threads, "threads")
        expect_true(paths$native$native, label = label)
        expect_true(identical(paths$native$value, paths$general$value, num.eq = FALSE), label = label)
      }
  }
})

test_that("random queries give bit for bit what the general path gives", {
  # identical() takes -0 for 0 by default; here zeros must agree in sign too.
  native_runs <- 0L
  for (seed in 1:300) {
    case <- random_aggregate_case(seed)
    paths <- both_paths(case$tbl, case$by, case$j)
    label <- sprintf("seed %d: %s", seed, paste(deparse(case$j), collapse = ""))
    expect_true(identical(paths$native$value, paths$general$value, num.eq = FALSE), label = label)
    expect_identical(paths$native$warnings, paths$general$warnings, label = label)
    native_runs <- native_runs + paths$native$native
  }
  # The generator must keep reaching the native path to test it at all.
  expect_gt(native_runs, 150L)
})

test_that("queries drawn from the planner's grammar give what the general path gives", {
  # Each case is checked on one thread and on four, with its warnings and
  # errors, under options(warn = 2), for what verbose says and for the
  # table's columns left its own (see fuzz_compare()).
  native_runs <- 0L
  seeds <- seq_len(sweep_size(700L, 100L))
  for (seed in seeds) {
    case <- fuzz_aggregate_case(seed)
    found <- fuzz_compare(case)
    expect_identical(found$problems, character(0),
                     label = sprintf("seed %d: %s", seed, paste(deparse(case$j), collapse = "")))
    native_runs <- native_runs + found$native
  }
  # The grammar must keep reaching the native path to test it at all.
  expect_gt(native_runs, length(seeds) / 3)
})

test_that("cells laid out again on the first, last or a middle row of a block of rows give the general path's groups", {
  # Rows are numbered key by key a block (1024 rows) at a time, then their
  # cells found; a string that needs more cells stops the block at its row,
  # which must then be counted once, in the cells laid out for it.
  n <- 3000L
  set.seed(17)
  at_rows <- list("last of a block" = 1024L, "first of the next" = 1025L, "mid block" = 1500L,
                  "last of the second" = 2048L, "last row" = n)
  for (where in names(at_rows)) {
    row <- at_rows[[where]]
    for (key in 1:3) {
      # One string per key before: the first key's cells take 16 strings
      # and a later key's 8, so the 16th (8th) new string, on the row,
      # is the one that needs more.
      tbl <- data.frame(a = "p", b = "x", c = sample(c(1:3, NA), n, TRUE), d = "s",
                        v = sample(c(1:9, NA), n, TRUE), l = sample(c(TRUE, FALSE, NA), n, TRUE),
                        stringsAsFactors = FALSE)
      col <- c("a", "b", "d")[key]
      count <- if (key == 1L) 16L else 8L
      tbl[[col]][row - rev(seq_len(count)) + 1L] <- sprintf("new%02d", seq_len(count))
      by <- list(c("a", "b"), c("a", "b", "c"), c("a", "c", "b", "d"))[[key]]
      label <- paste(where, "key", col)
      j <- quote(list(s = sum(v), n = .N, a = any(l)))
      ran <- run_path(tbl, by, j, native = TRUE)
      general <- run_path(tbl, by, j, native = FALSE)
      expect_true(grepl("found in the same pass", ran$said), label = label)
      expect_identical(ran$value, general$value, label = label)
    }
  }
})
