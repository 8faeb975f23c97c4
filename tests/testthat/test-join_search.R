# binarysearch: rows of i found in the sorted key of x.

x_one <- list(c(1L, 3L, 3L, 3L, 7L))
x_two <- list(c(1L, 1L, 1L, 2L, 2L, 3L), c(10L, 20L, 30L, 10L, 20L, 5L))

test_that("binarysearch finds runs and rolls on one key column", {
  cases <- read.table(header = TRUE, text = "
    value rollforward rollwithin first last
        3       FALSE      FALSE     2    4
        7       FALSE      FALSE     5    5
        1       FALSE      FALSE     1    1
        0       FALSE      FALSE     0    0
        4       FALSE      FALSE     0    0
        8       FALSE      FALSE     0    0
        4        TRUE      FALSE     4    4
        8        TRUE      FALSE     5    5
        0        TRUE      FALSE     0    0
        3        TRUE      FALSE     2    4
        4       FALSE       TRUE     4    4
        8       FALSE       TRUE     0    0
        0       FALSE       TRUE     0    0
        2        TRUE       TRUE     1    1
  ")
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    got <- search_rows(list(case$value), x_one, rollforward = case$rollforward,
                       rollwithin = case$rollwithin)
    expect_identical(unlist(got), c(first = case$first, last = case$last),
                     info = paste(names(case), case, collapse = " "))
  }
})

test_that("binarysearch rolls only in the last of two key columns", {
  cases <- read.table(header = TRUE, text = "
    a  b rollforward rollwithin first last
    1 20       FALSE      FALSE     2    2
    2 20       FALSE      FALSE     5    5
    1 25       FALSE      FALSE     0    0
    1 25        TRUE      FALSE     2    2
    1 25       FALSE       TRUE     2    2
    1 35        TRUE      FALSE     3    3
    1 35       FALSE       TRUE     0    0
    2  5        TRUE      FALSE     0    0
    2  5       FALSE       TRUE     0    0
    4  1        TRUE      FALSE     0    0
    4  1       FALSE       TRUE     0    0
    0 10        TRUE       TRUE     0    0
  ")
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    got <- search_rows(list(case$a, case$b), x_two, 0:1, 0:1,
                       rollforward = case$rollforward, rollwithin = case$rollwithin)
    expect_identical(unlist(got), c(first = case$first, last = case$last),
                     info = paste(names(case), case, collapse = " "))
  }
  # A run matched on the first key column alone.
  expect_identical(search_rows(list(2L), x_two), list(first = 4L, last = 5L))
})

test_that("binarysearch joins the columns the positions name, 0-based", {
  i <- list(letters[1:3], c(3L, 9L, 1L), c(30L, 0L, 10L))
  x <- list(c(0.5, 1, 2), c(1L, 1L, 3L), c(10L, 30L, 30L))
  expect_identical(search_rows(i, x, c(1L, 2L), c(1L, 2L)),
                   list(first = c(3L, 0L, 1L), last = c(3L, 0L, 1L)))
})

test_that("binarysearch carries the bound between ordered rows", {
  expect_identical(search_rows(list(c(2L, 2L, 5L, 5L, 6L)), x_one,
                               iordered = TRUE, rollforward = TRUE),
                   list(first = c(1L, 1L, 4L, 4L, 4L), last = c(1L, 1L, 4L, 4L, 4L)))
  expect_identical(search_rows(list(c(3L, 3L)), x_one, iordered = TRUE),
                   list(first = c(2L, 2L), last = c(4L, 4L)))
  # The bound is taken as given: rows of x at or below it are not candidates,
  # so an i out of order (broken promise) misses what lies below.
  expect_identical(search_rows(list(c(7L, 1L)), x_one, iordered = TRUE),
                   list(first = c(5L, 0L), last = c(5L, 0L)))
  # Any non-zero flag cell counts as set, NA included.
  expect_identical(search_rows(list(c(7L, 1L)), x_one, iordered = NA),
                   list(first = c(5L, 0L), last = c(5L, 0L)))
  expect_identical(search_rows(list(4L), x_one, rollforward = 2L),
                   list(first = 4L, last = 4L))
})

test_that("binarysearch treats NA keys as outcomes, not errors", {
  # NA in i never matches and never rolls.
  expect_identical(search_rows(list(c(NA, 3L)), x_one, rollforward = TRUE),
                   list(first = c(0L, 2L), last = c(0L, 4L)))
  # An NA row of x sorts first and can be rolled to.
  x <- list(c(1L, 1L, 1L), c(NA, 5L, 7L))
  for (flag in c("rollforward", "rollwithin")) {
    args <- list(list(1L, 3L), x, 0:1, 0:1)
    args[[flag]] <- TRUE
    expect_identical(do.call(search_rows, args), list(first = 1L, last = 1L), info = flag)
  }
  # An NA in i stops its row before any row of x is compared, NA rows too.
  expect_identical(search_rows(list(NA_integer_), list(c(NA, 1L))),
                   list(first = 0L, last = 0L))
  # Logical keys work against logical keys.
  expect_identical(search_rows(list(c(TRUE, FALSE, NA)), list(c(NA, FALSE, TRUE, TRUE))),
                   list(first = c(3L, 2L, 0L), last = c(4L, 2L, 0L)))
})

test_that("binarysearch with no rows or no key columns", {
  # No rows in i: nothing written, no type tested.
  untouched <- search_rows(list(double()), x_one, rows = 2)
  expect_identical(untouched, list(first = c(-7L, -7L), last = c(-7L, -7L)))
  # No rows in x: every row misses, whatever the key types.
  expect_identical(search_rows(list(c(1.5, 2)), list(character())),
                   list(first = c(0L, 0L), last = c(0L, 0L)))
  # No key columns: every row matches all of x, ordered or not.
  for (ordered in c(FALSE, TRUE)) {
    expect_identical(search_rows(list(1:3), x_one, integer(), integer(), iordered = ordered),
                     list(first = rep(1L, 3), last = rep(5L, 3)))
  }
  expect_identical(search_rows(list(1:2), list(integer()), integer(), integer()),
                   list(first = c(0L, 0L), last = c(0L, 0L)))
})

test_that("binarysearch raises type errors when a row reaches the column", {
  expect_error(search_rows(list(1.5), x_one),
               "^only types internally integer are allowed in key\\. Type 14 found$")
  expect_error(search_rows(list("a"), list("a")),
               "^only types internally integer are allowed in key\\. Type 16 found$")
  # 0-based positions, x's first.
  i <- list(c(1L, 1L), c(TRUE, FALSE))
  x <- list(c(1L, 1L), 0.5, c(10L, 20L))
  expect_error(search_rows(i, x, 0:1, c(0L, 2L)),
               "^column 2 of x has different type to column 1 of i$")
  expect_error(search_rows(list(TRUE), x_one),
               "^column 0 of x has different type to column 0 of i$")

  # A column no row reaches is never tested; an NA passes its column untested.
  expect_identical(search_rows(list(c(5L, 9L), c(1.5, 2.5)), x_two, 0:1, 0:1),
                   list(first = c(0L, 0L), last = c(0L, 0L)))
  expect_identical(search_rows(list(c(1L, 2L), c(NA, NA)), x_two, 0:1, 0:1),
                   list(first = c(0L, 0L), last = c(0L, 0L)))
  expect_identical(search_rows(list(NA), x_one), list(first = 0L, last = 0L))

  # The failing row gets 0 and 0 (the rows before it could only miss: any
  # row that reached the column would have failed), later rows keep what
  # they held.
  first <- rep(-7L, 4)
  last <- rep(-7L, 4)
  i <- list(c(3L, 9L, 1L, 3L), c(NA, NA, TRUE, FALSE))
  x <- list(c(1L, 3L, 3L, 3L, 7L), 1:5)
  expect_error(kv_call("binarysearch", i, x, 0:1, 0:1, FALSE, FALSE, FALSE, first, last),
               "^column 1 of x has different type to column 1 of i$")
  expect_identical(first, c(0L, 0L, 0L, -7L))
  expect_identical(last, c(0L, 0L, 0L, -7L))
})

test_that("binarysearch refuses broken caller guarantees with clear errors", {
  ok <- list(i = list(1:3), x = x_one, icols = 0L, xcols = 0L, iordered = FALSE,
             rollforward = FALSE, rollwithin = FALSE, firstrow = integer(3), lastrow = integer(3))
  call_with <- function(...) {
    args <- ok
    changes <- list(...)
    args[names(changes)] <- changes
    do.call(kv_call, c("binarysearch", unname(args)))
  }
  expect_null(call_with())
  cases <- list(
    list(list(i = list()), "i must be a list with at least one column"),
    list(list(x = 1:5), "x must be a list with at least one column"),
    list(list(xcols = 0:1), "icols and xcols must be integer vectors of equal length"),
    list(list(icols = 0), "icols and xcols must be integer vectors of equal length"),
    list(list(icols = 1L), "icols\\[1\\] is 1, which is not a 0-based column position of i"),
    list(list(xcols = -1L), "xcols\\[1\\] is -1, which is not a 0-based column position of x"),
    list(list(icols = NA_integer_), "icols\\[1\\] is .*, which is not a 0-based column position of i"),
    list(list(i = list(1:3, 1:2), icols = 1L), "column 1 of i has fewer cells than the 3 rows"),
    list(list(x = list(1:5, 1:2), xcols = 1L), "column 1 of x has fewer cells than the 5 rows"),
    list(list(firstrow = integer(2)), "firstrow must be an integer vector with at least 3 cells"),
    list(list(lastrow = numeric(3)), "lastrow must be an integer vector with at least 3 cells"),
    list(list(firstrow = 1:3), "firstrow is written in place and must not be an ALTREP vector"),
    list(list(iordered = logical()), "iordered must be a logical or integer vector with at least one cell"),
    list(list(rollforward = "yes"), "rollforward must be a logical or integer vector"),
    list(list(rollwithin = NULL), "rollwithin must be a logical or integer vector")
  )
  for (case in cases) {
    expect_error(do.call(call_with, case[[1]]), case[[2]], info = case[[2]])
  }
})

test_that("binarysearch agrees with a brute-force model on random sorted tables", {
  set.seed(5)
  for (trial in 1:150) {
    k <- sample(1:3, 1)
    x <- random_sorted_table(sample(0:25, 1), k, values = sample(3:8, 1))
    i <- random_sorted_table(sample(1:15, 1), k, values = 9L, na_share = 0.05)
    iordered <- runif(1) < 0.5
    if (!iordered) i <- lapply(i, function(v) v[sample.int(length(v))])
    icols <- seq_len(k) - 1L
    flags <- list(iordered = iordered, rollforward = runif(1) < 0.4, rollwithin = runif(1) < 0.4)
    got <- do.call(search_rows, c(list(i, x, icols, icols), flags))
    want <- do.call(model_search, c(list(i, x, icols, icols), flags))
    expect_identical(got, want, info = sprintf("trial %d", trial))
  }
  # Enough rows to be searched on several threads.
  x <- random_sorted_table(300, 2, values = 20L)
  i <- lapply(random_sorted_table(6000, 2, values = 22L), function(v) v[sample.int(6000)])
  for (roll in c(FALSE, TRUE)) {
    expect_identical(search_rows(i, x, 0:1, 0:1, rollforward = roll),
                     model_search(i, x, 0:1, 0:1, rollforward = roll))
  }
})

test_that("binarysearch reads ALTREP key columns and survives gctorture", {
  x <- list(seq_len(10) * 2L)
  expect_identical(search_rows(list(3:6), x),
                   list(first = c(0L, 2L, 0L, 3L), last = c(0L, 2L, 0L, 3L)))
  i <- list(c(1L, 2L, NA), c(25L, 20L, 1L))
  gctorture(TRUE)
  got <- search_rows(i, x_two, 0:1, 0:1, rollforward = TRUE)
  gctorture(FALSE)
  expect_identical(got, list(first = c(2L, 5L, 0L), last = c(2L, 5L, 0L)))
})

# sortedintegermatch, sortedstringmatch: positions in sorted vectors.

test_that("sortedintegermatch finds the first position of each value", {
  sorted <- c(2L, 4L, 4L, 4L, 9L)
  expect_identical(match_integers(c(4L, 9L, 1L, 3L, 10L, 2L), sorted), c(2L, 5L, 0L, 0L, 0L, 1L))
  expect_identical(match_integers(c(NA, 4L), c(NA, NA, 4L)), c(1L, 3L))
  expect_identical(match_integers(NA_integer_, sorted), 0L)
  expect_identical(match_integers(c(7L, 2L), sorted, NA_integer_), c(NA, 1L))
  expect_identical(match_integers(c(7L, 2L), sorted, NA), c(NA, 1L))
  expect_identical(match_integers(c(7L, 2L), sorted, -1L), c(-1L, 1L))
  expect_identical(match_integers(1:3, integer(), 0L), c(0L, 0L, 0L))
  expect_identical(match_integers(c(TRUE, NA), c(NA, FALSE, TRUE)), c(3L, 1L))
  # Extreme values and ALTREP inputs.
  big <- .Machine$integer.max
  expect_identical(match_integers(c(-big, big, 0L), c(-big, 0L, big)), c(1L, 3L, 2L))
  expect_identical(match_integers(5:7, 1:6), c(5L, 6L, 0L))
})

test_that("sortedintegermatch writes only the probes' cells and reads nomatch only on a miss", {
  ans <- rep(-5L, 4)
  kv_call("sortedintegermatch", ans, c(2L, 9L), c(2L, 9L), integer())
  expect_identical(ans, c(1L, 2L, -5L, -5L))
  kv_call("sortedintegermatch", ans, integer(), 1:3, integer())
  expect_identical(ans, c(1L, 2L, -5L, -5L))
  expect_error(kv_call("sortedintegermatch", ans, c(2L, 3L), c(2L, 9L), integer()),
               "nomatch must be a logical or integer vector with at least one cell")
  expect_identical(ans, c(1L, 2L, -5L, -5L))
})

test_that("sortedstringmatch writes only the probes' cells and reads nomatch only on a miss", {
  ans <- rep(-5L, 3)
  kv_call("sortedstringmatch", ans, c("a", "b"), c("a", "b"), NULL)
  expect_identical(ans, c(1L, 2L, -5L))
  expect_error(kv_call("sortedstringmatch", ans, "c", c("a", "b"), 0.5),
               "nomatch must be a logical or integer vector with at least one cell")
  expect_identical(match_strings(c("a", "q"), character(), 9L), c(9L, 9L))
  expect_identical(match_strings(character(), c("a", "b")), integer())
  # ALTREP character vectors (deferred conversions) on both sides.
  expect_identical(match_strings(as.character(c(3L, 7L, 12L)), as.character(1:9)), c(3L, 7L, 0L))
})

test_that("sorted matching refuses broken caller guarantees with clear errors", {
  cases <- list(
    list("sortedintegermatch", integer(1), 1.5, 1:2, "probes and sortedvec must be integer or logical"),
    list("sortedintegermatch", integer(1), 1L, "a", "probes and sortedvec must be integer or logical"),
    list("sortedintegermatch", integer(1), 1:2, 1:2, "ans must be an integer vector with at least 2 cells"),
    list("sortedintegermatch", numeric(2), 1:2, 1:2, "ans must be an integer vector with at least 2 cells"),
    list("sortedintegermatch", 1:2, 1:2, 1:2, "ans is written in place and must not be an ALTREP vector"),
    list("sortedstringmatch", integer(1), 1L, "a", "probes and sortedvec must be character vectors"),
    list("sortedstringmatch", integer(1), "a", factor("a"), "probes and sortedvec must be character vectors"),
    list("sortedstringmatch", logical(1), "a", "a", "ans must be an integer vector with at least 1 cells")
  )
  for (case in cases) {
    expect_error(kv_call(case[[1]], case[[2]], case[[3]], case[[4]], 0L), case[[5]], info = case[[5]])
  }
})

test_that("sortedintegermatch agrees with match() on random sorted vectors", {
  set.seed(6)
  for (trial in 1:40) {
    sorted <- sort(sample(c(NA, -3:30), sample(0:40, 1), TRUE), na.last = FALSE)
    probes <- sample(c(NA, -5:35), sample(0:30, 1), TRUE)
    expect_identical(match_integers(probes, sorted), match(probes, sorted, nomatch = 0L))
  }
  # Enough values for the threaded path, and nomatch as NA.
  sorted <- sort(sample.int(5000, 20000, TRUE))
  probes <- sample.int(6000, 70003, TRUE)
  expect_identical(match_integers(probes, sorted, NA_integer_), match(probes, sorted))
})

# Each locale check runs in a fresh process so the collation state set there
# does not leak into the rest of the suite. The host keeps to strcoll, not
# ICU, while the environment says LC_COLLATE=C, whatever Sys.setlocale says.
join_helper <- function() normalizePath(test_path("helper-join_search.R"))

check_in_locale <- function(collate, set_icu = NULL, environment_collate = collate) {
  force(environment_collate)
  in_fresh_r(function(collate, set_icu, environment_collate, helper) {
    library(korvane)
    sys.source(helper, envir = globalenv())
    Sys.unsetenv("LC_ALL")
    Sys.setenv(LC_COLLATE = environment_collate)
    Sys.setlocale("LC_COLLATE", collate)
    if (!is.null(set_icu)) icuSetCollate(locale = set_icu)
    set.seed(7)
    pool <- c("a", "B", "b", "A", "_x", "Z", "ab", "a b", "\u00e9", "e", "f", "NA", "na", "", "10", "9")
    failures <- character()
    for (trial in 1:40) {
      sorted <- collation_sort(sample(c(pool, NA), sample(0:12, 1), TRUE))
      probes <- sample(c(pool, NA, "zz", "Q"), sample(1:40, 1), TRUE)
      got <- match_strings(probes, sorted, -1L)
      want <- model_string_match(probes, sorted, -1L)
      if (!identical(got, want)) failures <- c(failures, paste(trial, deparse(sorted), deparse(probes)))
    }
    # gctorture proves the protection of the host-evaluated path too.
    sorted <- collation_sort(c(pool, NA))
    gctorture(TRUE)
    small <- match_strings(c("b", NA, "zz"), sorted)
    gctorture(FALSE)
    list(failures = failures, small = small,
         small_want = model_string_match(c("b", NA, "zz"), sorted),
         order = collation_sort(c("b", "A", "a", "B")))
  }, list(collate = collate, set_icu = set_icu,
         environment_collate = environment_collate, helper = join_helper()))
}

test_that("sortedstringmatch follows the host's collation in each locale", {
  skip_if_not_installed("callr")
  c_locale <- check_in_locale("C")
  expect_identical(c_locale$order, c("A", "B", "a", "b"))
  expect_identical(c_locale$failures, character())
  expect_identical(c_locale$small, c_locale$small_want)
  # strcoll of a UTF-8 locale, through the host's own comparison.
  strcoll <- check_in_locale("C.UTF-8", environment_collate = "C")
  expect_identical(strcoll$failures, character())
  expect_identical(strcoll$small, strcoll$small_want)
  skip_if_not(capabilities("ICU"), "no ICU collator")
  for (setting in list(list("C.UTF-8", NULL), list("C", "en_US"))) {
    utf8 <- check_in_locale(setting[[1]], setting[[2]])
    expect_identical(utf8$order, c("a", "A", "b", "B"), info = paste(setting, collapse = " "))
    expect_identical(utf8$failures, character(), info = paste(setting, collapse = " "))
    expect_identical(utf8$small, utf8$small_want)
  }
})

test_that("sortedstringmatch hits only the very same string object", {
  skip_if_not_installed("callr")
  # NA_character_ collates as the text "NA" yet is another object.
  expect_identical(match_strings(c(NA, "NA"), c(NA, "NA")), c(1L, 0L))
  expect_identical(match_strings(c("NA", NA), c("M", "NA", "Z")), c(2L, 0L))
  # The same character in two encodings: two objects that compare equal
  # once translated. Only the first position not before the probe counts.
  latin1 <- iconv("\u00e9", "UTF-8", "latin1")
  utf8 <- "\u00e9"
  got <- in_fresh_r(function(latin1, utf8, helper) {
    library(korvane)
    sys.source(helper, envir = globalenv())
    Sys.setlocale("LC_COLLATE", "C")
    list(same_string_objects(latin1, utf8),
         match_strings(utf8, c(latin1, utf8)), match_strings(latin1, c(latin1, utf8)))
  }, list(latin1 = latin1, utf8 = utf8, helper = join_helper()))
  expect_identical(got, list(FALSE, 0L, 1L))
  skip_if_not(capabilities("ICU"), "no ICU collator")
  # Under ICU a decomposed accent collates equal to the composed one, so the
  # decomposed probe misses though the very same string follows; in bytes
  # they differ and both are found.
  decomposed <- "a\u0301"
  composed <- "\u00e1"
  got <- in_fresh_r(function(decomposed, composed, helper) {
    library(korvane)
    sys.source(helper, envir = globalenv())
    Sys.unsetenv("LC_ALL")
    sapply(c("C.UTF-8", "C"), function(collate) {
      Sys.setenv(LC_COLLATE = collate)
      Sys.setlocale("LC_COLLATE", collate)
      sorted <- collation_sort(c(composed, decomposed))
      match_strings(c(composed, decomposed), sorted)
    })
  }, list(decomposed = decomposed, composed = composed, helper = join_helper()))
  expect_identical(got[, "C.UTF-8"], c(1L, 0L))
  expect_identical(got[, "C"], c(2L, 1L))
})
