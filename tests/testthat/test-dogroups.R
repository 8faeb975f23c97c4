# Grouped evaluation, exercised as grouped queries built by helper-dogroups.R.

# Six rows in three groups of two: key 1 holds v 2 and 5, key 2 holds 1 and 3,
# key 3 holds 4 and 6.
small_table <- function() list(g = c(2L, 1L, 2L, 3L, 1L, 3L), v = c(1, 2, 3, 4, 5, 6))
small_query <- function(j = quote(list(s = sum(v))), ...) {
  group_query_args(small_table(), "g", j, ...)
}

# A keyed table joined by i: key 5 of i has no rows in kv.
join_fixture <- function(j = quote(list(n = .N, w = w, m = sum(v), rows = length(v))), ...) {
  kv <- list(g = c(2L, 1L, 2L, 3L), v = c(10, 20, 30, 40))
  i <- list(g = c(3L, 5L, 2L), w = c("c", "e", "b"))
  join_query_args(kv, i, "g", j, ...)
}

test_that("a sum by group matches base R, rows gathered or consecutive", {
  set.seed(42)
  kv <- list(g = sample(c(5L, 2L, 9L, 4L), 500, TRUE), v = round(runif(500), 3))
  expected <- tapply(kv$v, kv$g, sum)

  gathered <- group_query(group_query_args(kv, "g", quote(list(s = sum(v), n = .N))))
  expect_identical(gathered$g, as.integer(names(expected)))
  expect_identical(gathered$s, as.vector(expected))
  expect_identical(gathered$n, as.vector(table(kv$g)), ignore_attr = TRUE)

  sorted <- lapply(kv, function(column) column[order(kv$g)])
  consecutive <- group_query(group_query_args(sorted, "g", quote(list(s = sum(v), n = .N)),
                                              gather = FALSE))
  expect_identical(consecutive, gathered)
})

test_that("two by columns, one logical, tag every row with the group's values", {
  set.seed(7)
  kv <- list(g = sample(1:4, 300, TRUE), flag = sample(c(TRUE, FALSE), 300, TRUE),
             v = round(runif(300), 2))
  r <- group_query(group_query_args(kv, c("g", "flag"), quote(list(s = sum(v)))))
  expected <- aggregate(list(s = kv$v), by = list(g = kv$g, flag = kv$flag), FUN = sum)
  expected <- expected[order(expected$g, expected$flag), ]
  expect_identical(r$g, expected$g)
  expect_identical(r$flag, expected$flag)
  expect_identical(r$s, expected$s)
})

test_that("j columns recycle to the longest, and the key repeats on every row", {
  r <- group_query(small_query(quote(list(n = .N, span = range(v), tag = "x"))))
  expect_identical(r$g, c(1L, 1L, 2L, 2L, 3L, 3L))
  expect_identical(r$n, rep(2L, 6))
  expect_identical(r$span, c(2, 5, 1, 3, 4, 6))
  expect_identical(r$tag, rep("x", 6))

  r <- group_query(small_query(quote(list(a = 1:4, b = c("p", "q"), c = c(0.5, 1.5), d = 7L,
                                          e = 1:4 * 2.5))))
  expect_identical(r$a, rep(1:4, 3))
  expect_identical(r$b, rep(c("p", "q"), 6))
  expect_identical(r$c, rep(c(0.5, 1.5), 6))
  expect_identical(r$d, rep(7L, 12))
  expect_identical(r$e, rep(1:4 * 2.5, 3))

  # One group of 1000 rows repeating a length-1 and a length-8 element.
  big <- group_query_args(list(g = rep(1:2, c(1000, 8)), v = seq(0.5, by = 1, length.out = 1008)),
                          "g", quote(list(n = .N, all = v, first = v[1:8])), allocrows = 1000)
  r <- run_dogroups(big)
  expect_identical(r[[2]], rep(c(1000L, 8L), c(1000, 8)))
  expect_identical(r[[3]], big$kv$v)
  expect_identical(r[[4]], c(rep(seq(0.5, 7.5), 125), seq(1000.5, 1007.5)))
})

test_that("each group sees its rows in .SD, under their names and through order", {
  # Rows 1-2 and 3-5 of x = 1:5, read straight or through order 5:1.
  groups <- list(order = integer(), starts = c(1L, 3L), lens = c(2L, 3L),
                 byval = list(k = c(1L, 2L)))
  straight <- build_dogroups_args(list(x = 1:5), "x", groups,
                                  quote(list(x = x, sd = .SD$x, n = .N)))
  expect_identical(run_dogroups(straight), list(c(1L, 1L, 2L, 2L, 2L), 1:5, 1:5,
                                                c(2L, 2L, 3L, 3L, 3L)))
  groups$order <- 5:1
  reversed <- build_dogroups_args(list(x = 1:5), "x", groups, quote(list(x = x)))
  expect_identical(run_dogroups(reversed)[[2]], 5:1)

  # Every cell type, gathered and consecutive, reference cells included.
  set.seed(3)
  kv <- list(g = sample(1:6, 40, TRUE), i = sample(40L), d = runif(40),
             s = sample(c(letters, NA), 40, TRUE), b = sample(c(TRUE, NA), 40, TRUE),
             l = lapply(1:40, function(k) k))
  j <- quote(list(i = i, d = d, s = s, b = b, l = l))
  expected <- lapply(kv, function(column) column[order(kv$g)])
  gathered <- group_query(group_query_args(kv, "g", j))
  consecutive <- group_query(group_query_args(expected, "g", j, gather = FALSE))
  for (r in list(gathered, consecutive)) {
    for (column in names(expected)) expect_identical(r[[column]], expected[[column]], info = column)
  }
})

test_that("a join inherits i's columns; unmatched groups follow unmatchedna", {
  plain <- group_query(join_fixture())
  expect_identical(plain$g, c(3L, 5L, 2L))
  expect_identical(plain$n, c(1L, 0L, 2L))
  expect_identical(plain$w, c("c", "e", "b"))
  expect_identical(plain$m, c(40, 0, 40))
  expect_identical(plain$rows, c(1L, 0L, 2L))

  with_na <- group_query(join_fixture(unmatchedna = TRUE))
  expect_identical(with_na$n, c(1L, 0L, 2L))
  expect_identical(with_na$m, c(40, NA, 40))
  expect_identical(with_na$rows, c(1L, 1L, 2L))

  # The first row of i unmatched: the caller's first group, then the loop's.
  kv <- list(g = c(1L, 1L, 2L), v = c(1, 2, 3), s = c("a", "b", "c"))
  i <- list(g = c(9L, 2L, 8L), w = c(0.5, 1.5, 2.5))
  r <- group_query(join_query_args(kv, i, "g", quote(list(s = s, w = w, n = .N)),
                                   unmatchedna = TRUE))
  expect_identical(r, list(g = c(9L, 2L, 8L), s = c(NA, "c", NA), w = c(0.5, 1.5, 2.5),
                           n = c(0L, 1L, 0L)))
})

test_that("the result grows exactly to the rows needed and says so when verbose", {
  groups <- list(order = integer(), starts = c(1L, 3L, 5L), lens = c(2L, 2L, 1L),
                 byval = list(k = 1:3))
  a <- build_dogroups_args(list(x = 1:5), "x", groups, quote(list(x = x)),
                           allocrows = 3, verbose = TRUE)
  lines <- capture.output(r <- run_dogroups(a))
  expect_identical(lines, c("dogroups: growing from 3 to 4 rows",
                            "dogroups: growing from 4 to 5 rows"))
  expect_identical(r, list(c(1L, 1L, 2L, 2L, 3L), 1:5))

  a$verbose <- FALSE
  expect_silent(run_dogroups(a))

  # Many small growths from a first group of one row.
  set.seed(11)
  kv <- list(g = rep(1:400, c(1L, sample(1:4, 399, TRUE))))
  kv$v <- runif(length(kv$g))
  a <- group_query_args(kv, "g", quote(list(v = v)), allocrows = 1, gather = FALSE,
                        verbose = TRUE)
  lines <- capture.output(r <- run_dogroups(a))
  filled <- cumsum(a$lens)
  expect_identical(lines, sprintf("dogroups: growing from %d to %d rows",
                                  filled[-400], filled[-1]))
  expect_identical(r, list(kv$g, kv$v))
  r[[2]][length(r[[2]]) + 1] <- 0
  expect_identical(length(r[[2]]), sum(a$lens) + 1L)
})

test_that("the first group seeds the result, trimmed to the rows filled", {
  groups <- list(order = integer(), starts = 1L, lens = 1L, byval = list(k = 5L))
  a <- build_dogroups_args(list(x = 1L), "x", groups, quote(list(1.5, "s")), allocrows = 10)
  a$jval <- list(c(1.5, 2.5), "only")
  expect_identical(run_dogroups(a), list(c(5L, 5L), c(1.5, 2.5), c("only", "only")))

  a$jval <- list(integer(), numeric())
  expect_identical(run_dogroups(a), list(integer(), integer(), numeric()))
  a$byval <- list()
  a$jval <- list()
  a$env$.BY <- list()
  expect_identical(run_dogroups(a), list())
})

test_that("a result far shorter than alloc_rows holds no more memory than its rows", {
  tbl <- data.frame(g = c(2L, 1L, 2L), x = c(1.5, 2.5, 3.5), s = c("a", "b", "c"))
  cases <- list(list(j = quote(list(x, s)), expected = list(c(2.5, 1.5, 3.5), c("b", "a", "c"))),
                list(j = quote(list(n = .N * 2L)), expected = list(n = c(2L, 4L))))
  for (case in cases) {
    old <- options(korvane.native_aggregates = FALSE)
    r <- NULL
    held_before <- gc()[2L, "used"]
    # 3e7 rows of each column would be hundreds of megabytes of cells.
    r <- eval(bquote(group_eval(tbl, "g", .(case$j), alloc_rows = 3e7)))
    held_after <- gc()[2L, "used"]
    options(old)
    expect_lt(held_after - held_before, 1e6)
    expect_identical(unname(as.list(r[-1L])), unname(case$expected))
    column <- r[[2L]]
    column[length(column) + 1L] <- column[1L]
    expect_identical(length(column), length(case$expected[[1L]]) + 1L)
  }
})

test_that("empty values add no rows, and empty columns beside others hold NA", {
  r <- group_query(small_query(quote(if (.BY$g == 2L) NULL else list(s = sum(v), n = .N))))
  expect_identical(r, list(g = c(1L, 3L), s = c(7, 10), n = c(2L, 2L)))
  r <- group_query(small_query(quote(if (.BY$g == 2L) list(s = numeric()) else list(s = sum(v), n = .N))))
  expect_identical(r$g, c(1L, 3L))

  # The first group's empty elements are replaced in the caller's jval.
  a <- small_query(quote(list(a = 1:3, b = character(), c = logical())))
  r <- run_dogroups(a)
  expect_identical(r[[3]], rep(NA_character_, 9))
  expect_identical(r[[4]], rep(NA, 9))
  expect_identical(a$jval$b, NA_character_)
  expect_identical(a$jval$c, NA_integer_)

  r <- group_query(small_query(quote(list(a = v, b = if (.BY$g == 3L) NULL else v * 2))))
  expect_identical(r$b, c(4, 10, 2, 6, NA, NA))
})

test_that("the grouping vectors are left holding the last group, names bound last to .BY", {
  a <- small_query(quote(list(s = sum(v))))
  run_dogroups(a)
  expect_identical(a$env$.N, 2L)
  expect_identical(a$env$.BY, list(g = 3L))
  expect_identical(a$env$.SD, list(v = c(4, 6)))
  expect_identical(a$env$v, c(4, 6))

  # A .BY name that is also a .SD column's name ends bound to the .BY element.
  a <- small_query(sdcols = c("g", "v"))
  run_dogroups(a)
  expect_identical(get("g", a$env), 3L)
})

test_that("the checks on the arguments raise their messages in order", {
  make <- function(change) {
    a <- small_query()
    change(a)
  }
  cases <- list(
    list(function(a) { a$order <- as.numeric(a$order); a }, "order not integer"),
    list(function(a) { a$starts <- as.numeric(a$starts); a }, "starts not integer"),
    list(function(a) { a$lens <- as.numeric(a$lens); a }, "lens not integer"),
    list(function(a) { a$lens[1] <- 0L; a }, "starts[1]<0 or lens[1]<1"),
    list(function(a) { a$starts[1] <- -1L; a }, "starts[1]<0 or lens[1]<1"),
    list(function(a) { a$env <- list(); a }, "\u2019env\u2019 should be an environment"),
    list(function(a) { a$env$.SD <- list(v = complex(2)); a }, "Type 15 in .SD column 0"),
    list(function(a) { a$env$.BY <- list(g = TRUE); a },
         "Type mismatch between .BY and byval, column 0"),
    list(function(a) { a$byval$g <- complex(3); a$env$.BY$g <- complex(1); a },
         "Type 15 in by column 0"),
    list(function(a) { a$byval$g <- list(1, 2, 3); a$env$.BY$g <- list(1); a },
         "by columns must be logical, integer, double or character"),
    list(function(a) { a$jval <- list(NULL); a }, "Type 0 in j column"),
    list(function(a) { a$jval <- list(1:3, 1:2); a },
         "maxn (3) is not exact multiple of this j column's length (2)"),
    list(function(a) { a$jval <- list(1:3); a$allocrows <- 2L; a },
         "Didn't allocate enough rows for result of first group."),
    list(function(a) { a$jval <- list(list(), 1:2); a },
         "Logical error. Type of column should have been checked by now")
  )
  for (case in cases) {
    expect_error(run_dogroups(make(case[[1]])), case[[2]], fixed = TRUE, info = case[[2]])
  }

  join <- join_fixture()
  join$inheritvals <- list(complex(1))
  expect_error(run_dogroups(join), "Type 15 in join inherited scope column 0", fixed = TRUE)

  # Bindings made before a failing test stay.
  a <- make(cases[[10]][[1]])
  expect_error(run_dogroups(a))
  expect_identical(get("g", a$env, inherits = FALSE), list(1))
})

test_that("later groups are tested against the shape of the first", {
  cases <- list(
    list(quote(if (.BY$g == 1L) list(x = TRUE) else list(x = "a")),
         "j column 'x' is of type 'character' for the group with g = 2, but of type 'logical' in the groups before it; these cannot be combined"),
    list(quote(if (.BY$g == 1L) list(x = 1) else list(x = 1, y = 2)),
         "j doesn't evaluate to the same number of columns for each group"),
    list(quote(if (.BY$g == 1L) list(x = list(1), y = 1) else list(x = list(), y = 1)),
         "Logical error. Type of column should have been checked by now"),
    list(quote(if (.BY$g == 1L) list(x = 1) else list(x = c(1, 2, 3))), NA),
    list(quote(if (.BY$g == 1L) list(x = 1, y = 1) else list(x = c(1, 2, 3), y = c(1, 2))),
         "maxn (3) is not exact multiple of this j column's length (2)")
  )
  for (case in cases) {
    a <- small_query(case[[1]])
    if (is.na(case[[2]])) expect_error(run_dogroups(a), NA)
    else expect_error(run_dogroups(a), case[[2]], fixed = TRUE, info = case[[2]])
  }

  # An unmatched group cannot give a list .SD column a missing row.
  kv <- list(g = c(1L, 2L), l = list("a", "b"))
  i <- list(g = c(1L, 7L))
  a <- join_query_args(kv, i, "g", quote(list(n = .N)), unmatchedna = TRUE)
  expect_error(run_dogroups(a), "Logical error. Type of column should have been checked by now",
               fixed = TRUE)
})

test_that("broken caller guarantees give errors instead of stray reads or writes", {
  cases <- list(
    list(function(a) { a$env$.SD <- list(v = numeric(1)); a }, "has room for only 1"),
    list(function(a) { a$env$.SD <- list(v = integer(2)); a }, "has type 'integer' but its kv column has type 'double'"),
    list(function(a) { a$env$.SD <- list(v = 1:2); a$kv$v <- 1:6; a }, "ALTREP"),
    list(function(a) { a$lens[2] <- 9L; a }, "lie beyond its length"),
    list(function(a) { a$lens[3] <- -1L; a }, "both must be 0 or more"),
    list(function(a) { a$order[3] <- 0L; a }, "is 0, which is not a row of kv"),
    list(function(a) { a$order[6] <- NA; a }, "which is not a row of kv"),
    list(function(a) { a$kv$v <- a$kv$v[1:4]; a }, "which is not a row of kv (1 to 4)"),
    list(function(a) { a$kvcols <- 3L; a }, "kvcols[1] is 3, which is not a column of kv"),
    list(function(a) { a$kvcols <- integer(); a }, "kvcols has 0 entries"),
    list(function(a) { a$byval$g <- 1L; a }, "byval column 1 has 1 values for 3 groups"),
    list(function(a) { a$lens <- a$lens[1:2]; a }, "one element per group"),
    list(function(a) { a$starts <- integer(); a$lens <- integer(); a }, "one element per group"),
    list(function(a) { a$jval <- 1:3; a }, "jval must be a list"),
    list(function(a) { a$jexpr <- quote(sum(v)); a }, "j must evaluate to a list or NULL"),
    list(function(a) { a$env$.N <- 1; a }, "'.N' must be an integer vector"),
    list(function(a) { a$env$.BY <- list(g = 1:1 + 0L, h = 2L); a }, "'.BY' has 2 elements"),
    list(function(a) { a$allocrows <- -1L; a }, "allocrows[1] must be a row count"),
    list(function(a) { rm(".SD", envir = a$env); a }, "'.SD' is not defined")
  )
  for (case in cases) {
    a <- case[[1]](small_query())
    expect_error(run_dogroups(a), case[[2]], fixed = TRUE, info = case[[2]])
  }

  consecutive <- group_query_args(lapply(small_table(), sort), "g", quote(list(s = sum(v))),
                                  gather = FALSE)
  consecutive$starts[3] <- 6L
  expect_error(run_dogroups(consecutive), "rows 6 to 7 lie beyond kv (6 rows)", fixed = TRUE)

  # A length-1 subset of a logical vector is the host's own TRUE: writing the
  # next group's key into it would turn every TRUE of the session FALSE.
  flagged <- group_query_args(list(f = c(TRUE, FALSE, TRUE), v = 1:3), "f",
                              quote(list(s = sum(v))))
  flagged$env$.BY$f <- c(TRUE, FALSE)[1]
  expect_error(run_dogroups(flagged), "shared TRUE, FALSE or NA", fixed = TRUE)
  expect_true(isTRUE(c(TRUE, FALSE)[1]))

  join_cases <- list(
    list(function(a) { a$inheritcols <- 5L; a }, "inheritcols[1] is 5, which is not a column of i"),
    list(function(a) { a$i$w <- "c"; a }, "has 1 values for 3 groups"),
    list(function(a) { a$inheritvals <- list(); a }, "inheritvals has 0 elements but inheritcols has 1"),
    list(function(a) { a$inheritvals <- list(1); a }, "has type 'double' but its source column has type 'character'")
  )
  for (case in join_cases) {
    a <- case[[1]](join_fixture())
    expect_error(run_dogroups(a), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("an error in j leaves R usable and the next call works", {
  a <- small_query(quote(if (.BY$g == 3L) stop("boom in j") else list(s = sum(v))))
  expect_error(run_dogroups(a), "boom in j")
  expect_identical(a$env$.N, 2L)

  a <- small_query(quote(list(s = if (.BY$g == 2L) as.integer("x") else 1L)))
  old <- options(warn = 2)
  expect_error(run_dogroups(a), "NAs introduced")
  options(old)

  expect_identical(group_query(small_query())$s, c(7, 4, 10))
  invisible(gc())
})

test_that("j may rebind or replace the grouping vectors without breaking the loop", {
  a <- small_query(quote({ if (.BY$g != 1L) { .SD <- NULL; .N <- "gone" }; list(s = 1) }))
  expect_identical(run_dogroups(a)[[2]], c(1, 1, 1))

  # Replacing a .SD column swaps the vector the loop fills: it must notice.
  a <- small_query(quote({ .SD[[1]] <- letters; list(s = 1) }))
  outcome <- tryCatch(run_dogroups(a), error = conditionMessage)
  expect_true(is.list(outcome) || grepl("has type", outcome), info = paste(outcome))

  # j calling dogroups itself.
  inner <- small_query()
  a <- small_query(quote(list(s = sum(run_dogroups(inner)[[2]]) + .N)), enclos = environment())
  expect_identical(run_dogroups(a)[[2]], rep(23, 3))
})

test_that("protection holds when the collector runs at every allocation", {
  set.seed(5)
  kv <- list(g = sample(rep(c(3L, 1L, 4L, 2L), c(4, 3, 5, 4))), d = runif(16),
             s = sample(letters, 16, TRUE), l = as.list(1:16))
  j <- quote(list(n = .N, s = paste(s, collapse = ""), l = l, d = d,
                  e = if (.N > 3) numeric() else d))
  plain <- group_query(group_query_args(kv, "g", j, allocrows = 3))
  a <- group_query_args(kv, "g", j, allocrows = 3)
  i <- list(g = c(2L, 9L, 3L), w = c("x", "y", "z"))
  join_args <- function() {
    join_query_args(kv, i, "g", quote(list(w = w, s = s, d = d)), sdcols = c("d", "s"),
                    unmatchedna = TRUE)
  }
  joined_plain <- group_query(join_args())
  b <- join_args()
  gctorture(TRUE)
  tortured <- group_query(a)
  joined <- group_query(b)
  gctorture(FALSE)
  expect_identical(tortured, plain)
  expect_identical(joined, joined_plain)
})

test_that("what j rebinds or changes by reference in the grouping environment is put back", {
  # j is evaluated in the grouping environment itself, so `<-` rebinds there.
  cases <- list(
    list(quote({ if (.BY$g == 2L) v <- 0; list(s = sum(v)) }), c(7, 0, 10)),
    list(quote({ if (.BY$g == 2L) .N <- 99L; list(s = .N + 0) }), c(2, 99, 2)),
    list(quote({ if (.BY$g == 2L) g <- 0L; list(s = g + 0) }), c(1, 0, 3)),
    list(quote({ if (.BY$g == 2L) .SD <- list(v = 0); list(s = sum(.SD$v)) }), c(7, 0, 10)),
    list(quote({ if (.BY$g == 2L) set_cols(.SD, "v", NULL); list(s = sum(v)) }), c(7, 4, 10)),
    list(quote({ if (.BY$g == 2L) set_cols(.SD, "v", 0); list(s = sum(.SD$v)) }), c(7, 0, 10))
  )
  for (case in cases) {
    a <- small_query(case[[1]], sdcols = "v")
    expect_identical(group_query(a)$s, case[[2]], info = deparse(case[[1]]))
  }
  # A column named .N is reached through .SD alone; .N stays the row count.
  kv <- list(g = c(2L, 1L, 2L, 1L, 2L), .N = c(9L, 9L, 9L, 9L, 9L))
  a <- group_query_args(kv, "g", quote(list(n = .N, col = sum(.SD$.N))))
  expect_identical(group_query(a)[c("n", "col")], list(n = c(2L, 3L), col = c(18L, 27L)))
})

# ---- group_eval: what its messages and results tell the caller --------------

test_that("an error raised in j names the group, reported against group_eval()", {
  d <- data.frame(g = c(1L, 2L, 2L, 3L, 4L), k = c("x", "y", "y", NA, "x"), a = 1:5)
  custom <- structure(class = c("custom_error", "error", "condition"),
                      list(message = "custom", call = NULL))
  cases <- list(
    list(quote(group_eval(d, "g", stop("first"))), "j failed for the group with g = 1: first"),
    # The library's first group follows groups that gave NULL.
    list(quote(group_eval(d, "g", if (g == 1L) NULL else if (g == 3L) stop("boom") else 1)),
         "j failed for the group with g = 3: boom"),
    list(quote(group_eval(d, c("k", "g"), list(s = if (is.na(k)) stop("na key") else sum(a)))),
         "j failed for the group with k = NA, g = 3: na key"),
    list(quote(group_eval(d, "g", list(s = (sum)(no_such_variable)))),
         "j failed for the group with g = 1: object 'no_such_variable' not found"),
    list(quote(group_eval(d, "g", list(x = group_eval(d, "a", if (a == 3L) stop("deep") else 1)$V1))),
         "j failed for the group with g = 1: j failed for the group with a = 3: deep")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_true(startsWith(conditionMessage(err), case[[2]]), info = conditionMessage(err))
    expect_identical(conditionCall(err)[[1]], quote(group_eval), info = case[[2]])
  }
  # The condition keeps its class for the caller's handlers.
  caught <- tryCatch(group_eval(d, "g", if (g == 4L) stop(custom) else 1),
                     custom_error = conditionMessage)
  expect_identical(caught, "j failed for the group with g = 4: custom")
  # Errors j handles itself never reach group_eval().
  expect_identical(group_eval(d, "g", tryCatch(stop("x"), error = function(e) 2))$V1, rep(2, 4))
  # A warning made an error by options(warn = 2) stays as R words it, as the
  # native aggregates raise it.
  old <- options(warn = 2)
  on.exit(options(old))
  err <- tryCatch(group_eval(d, "g", if (g == 2L) as.integer("z") else 1L), error = identity)
  expect_match(conditionMessage(err), "^\\(converted from warning\\) NAs introduced by coercion")
})

test_that("a later group's value of the wrong kind is named by its key values", {
  # Group 1 gives NULL, so the library's second group is the table's third.
  d <- data.frame(g = c(1L, 2L, 2L, 3L, 4L), a = 1:5)
  cases <- list(
    list(quote(if (g == 1L) NULL else if (g == 3L) sum else 1),
         "j must give a list or an atomic vector; the group with g = 3 gave a value of type builtin"),
    list(quote(if (g == 1L) NULL else if (g == 3L) list(s = new.env()) else list(s = 1)),
         "j must give a list or an atomic vector; the group with g = 3 gave a value of type environment"),
    list(quote(if (g == 1L) NULL else if (g == 3L) "x" else identity(list(1))),
         "every group must give a list or NULL; one gave a value of type character: the group with g = 3")
  )
  for (case in cases) {
    err <- tryCatch(eval(bquote(group_eval(d, "g", .(case[[1]])))), error = identity)
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(conditionCall(err)[[1]], quote(group_eval), info = case[[2]])
  }
  # Combining and recycling failures still name the call too.
  for (j in list(quote(if (g == 2L) "x" else 1), quote(list(a = a, b = if (g == 2L) 1:3 else 1)))) {
    err <- tryCatch(eval(bquote(group_eval(d, "g", .(j)))), error = identity)
    expect_match(conditionMessage(err), "the group with g = 2", fixed = TRUE)
    expect_identical(conditionCall(err)[[1]], quote(group_eval))
  }
})

test_that("drop = FALSE refusals blame group_eval() whichever way j is computed", {
  plain <- data.frame(g = 1:2, v = c(1, 2))
  wide <- data.frame(a = factor(1:200), b = factor(1:200), c = factor(1:200),
                     e = factor(1:200), v = 1)
  cases <- list(
    list(plain, "g", "every by column must be a factor; 'g' is not"),
    list(wide, c("a", "b", "c", "e"), "would make 1600000000 groups")
  )
  for (case in cases) {
    for (j in list(quote(list(s = sum(v))), quote(list(s = (sum)(v))))) {
      err <- tryCatch(eval(bquote(group_eval(case[[1]], case[[2]], .(j), drop = FALSE))),
                      error = identity)
      expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
      expect_identical(conditionCall(err)[[1]], quote(group_eval), info = case[[3]])
    }
  }
})

test_that("a tibble gives a tibble also when every group's j is NULL", {
  skip_if_not_installed("tibble")
  tb <- tibble::tibble(g = c(1L, 1L, 2L), v = c(1, 2, 3))
  for (input in list(tb, tb[0, ])) {
    r <- group_eval(input, "g", NULL)
    expect_s3_class(r, "tbl_df")
    expect_identical(names(r), "g")
    expect_identical(nrow(r), 0L)
  }
})

test_that("a NULL beside other j columns is missing values in the first group as in later ones", {
  d <- data.frame(g = c(2L, 1L, 2L, 3L), v = c(1, 2, 3, 4))
  cases <- list(
    list(quote(list(a = sum(v), b = if (g == 1L) NULL else v)), c(NA, 1, 3, 4)),
    list(quote(list(a = sum(v), b = if (g == 3L) NULL else v)), c(2, 1, 3, NA)),
    list(quote(list(a = sum(v), b = if (g == 1L) NULL else "x")), c(NA, "x", "x")),
    list(quote(list(a = sum(v), b = NULL)), c(NA, NA, NA))
  )
  for (case in cases) {
    r <- eval(bquote(group_eval(d, "g", .(case[[1]]))))
    expect_identical(r$b, case[[2]], info = deparse(case[[1]]))
  }
  # A lone NULL is no column at all.
  expect_error(group_eval(d, "g", list(NULL)), "j column 'V1' is NULL")
})

test_that("an empty element of a list j column is refused, naming the column and the group", {
  d <- data.frame(g = c(2L, 1L, 2L, 3L), v = c(1, 2, 3, 4))
  for (j in list(quote(list(a = v, b = if (g == 3L) NULL else list(1))),
                 quote(list(a = v, b = if (g == 3L) list() else list(1))))) {
    err <- tryCatch(eval(bquote(group_eval(d, "g", .(j)))), error = identity)
    expect_match(conditionMessage(err), "j column 'b' is a list, but empty for the group with g = 3",
                 fixed = TRUE)
    expect_identical(conditionCall(err)[[1]], quote(group_eval))
  }
  # list(NULL) is the way to give a row holding NULL.
  r <- group_eval(d, "g", list(a = v, b = if (g == 3L) list(NULL) else list(1)))
  expect_identical(r$b, list(1, 1, 1, NULL))
})

test_that("a leading group of no columns adds no rows, as a later one does", {
  d <- data.frame(g = c(2L, 1L, 2L, 3L), v = c(1, 2, 3, 4))
  expected <- data.frame(g = 2:3, a = c(4, 4))
  for (empty in list(quote(list()), quote(data.frame()), quote(NULL))) {
    lead <- eval(bquote(group_eval(d, "g", if (g == 1L) .(empty) else data.frame(a = sum(v)))))
    later <- eval(bquote(group_eval(d, "g", if (g == 2L) .(empty) else data.frame(a = sum(v)))))
    expect_identical(lead, expected, info = deparse(empty))
    expect_identical(later$g, c(1L, 3L), info = deparse(empty))
  }
  # The library's own refusals are reported against group_eval() too.
  err <- tryCatch(group_eval(d, "g", if (g == 1L) list(1) else list(1, 2)), error = identity)
  expect_match(conditionMessage(err), "same number of columns", fixed = TRUE)
  expect_identical(conditionCall(err)[[1]], quote(group_eval))
})

test_that("a table without rows has no groups: j's phantom evaluation neither warns nor fails", {
  z <- data.frame(g = integer(0), v = numeric(0), d = as.Date(character(0)))
  cases <- list(
    list(quote(list(a = max(v), b = d)), list(a = numeric(0), b = as.Date(character(0)))),
    list(quote(list(a = v[[1]], b = d)), list()),
    list(quote(stop("needs a row")), list()),
    list(quote(list(a = sum, b = 1)), list()),
    list(quote(list(a = v, b = NULL)), list(a = numeric(0), b = logical(0)))
  )
  for (case in cases) {
    expected <- as.data.frame(c(list(g = integer(0)), case[[2]]))
    r <- expect_silent(eval(bquote(group_eval(z, "g", .(case[[1]])))))
    expect_identical(r, expected, info = deparse(case[[1]]))
  }
  old <- options(warn = 2)
  on.exit(options(old))
  expect_identical(names(group_eval(z, "g", list(a = min(v)))), c("g", "a"))
})

test_that("j reaching columns through do.call() sees every column", {
  d <- data.frame(g = c(2L, 1L, 2L), v = c(1, 2, 3))
  r <- group_eval(d, "g", list(s = sum(do.call("get", list("v")))))
  expect_identical(r$s, c(2, 4))
})

test_that("conditions j only signals, or whose message is not one string, are left as they are", {
  d <- data.frame(g = c(2L, 1L, 2L, 3L), v = c(1, 2, 3, 4))
  # An error condition that is signalled, not raised, lets j go on: the
  # caller's handler sees it as j signalled it and resumes j. (Re-raised by
  # group_eval, it would reach the handler reworded.)
  signals <- list(
    list(quote({ withRestarts(signalCondition(simpleError("noted")), resume = function() NULL)
                 list(s = sum(v)) }), "resume"),
    list(quote({ warning(simpleError("noted")); list(s = sum(v)) }), "muffleWarning")
  )
  for (case in signals) {
    seen <- character()
    r <- withCallingHandlers(eval(bquote(group_eval(d, "g", .(case[[1]])))), error = function(e) {
      seen <<- c(seen, conditionMessage(e))
      invokeRestart(case[[2]])
    })
    expect_identical(r$s, c(2, 4, 4), info = case[[2]])
    expect_identical(seen, rep("noted", 3L), info = case[[2]])
  }
  # Messages the group cannot lead reach the caller untouched, class and all.
  odd_error <- function(message) {
    structure(class = c("odd_error", "error", "condition"), list(message = message, call = NULL))
  }
  for (text in list(NULL, 42, c("one", "two"))) {
    j <- bquote(if (g == 3L) stop(odd_error(.(text))) else 1)
    err <- expect_silent(tryCatch(eval(bquote(group_eval(d, "g", .(j)))), odd_error = identity))
    expect_s3_class(err, "odd_error")
    expect_identical(err$message, text)
  }
})

test_that("dogroups called directly keeps its own message for a value of the wrong kind", {
  a <- small_query(quote(if (.BY$g == 1L) list(x = 1) else list(x = sum)))
  expect_error(run_dogroups(a), "j must give a list or an atomic vector; group 2 gave a value of type builtin",
               fixed = TRUE)
})

test_that("a column's names reach no group, the first no more than the later ones", {
  tbl <- list(g = c(1L, 1L, 2L), x = c(a = 1, b = 2, c = 3))
  got <- group_eval(tbl, "g", list(nm = length(names(x)), s = (sum)(x)))
  expect_identical(got$nm, c(0L, 0L))
  expect_identical(got$s, c(3, 3))
})

test_that("a group whose one j column is NULL adds no rows, the first group as any later one", {
  d <- data.frame(g = 1:3)
  d$cells <- list(NULL, 2L, 3L)
  cases <- list(
    # j = a list column: a group whose one cell is NULL gives list(NULL).
    list(quote(cells), data.frame(g = 2:3, V1 = 2:3)),
    list(quote(if (g == 1L) list(NULL) else list(a = g, b = 1)), data.frame(g = 2:3, a = 2:3, b = 1)),
    list(quote(if (g == 2L) list(NULL) else list(a = g, b = 1)), data.frame(g = c(1L, 3L), a = c(1L, 3L), b = 1))
  )
  for (case in cases) {
    got <- eval(bquote(group_eval(d, "g", .(case[[1]]))))
    expect_identical(plain_rows(got), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a j column that is empty in every group keeps the class of its empty values", {
  skip_if_not_installed("bit64")
  d <- data.frame(g = c(1L, 1L, 2L), day = as.Date("2020-01-01") + 0:2,
                  f = factor(c("a", "b", "a"), levels = c("b", "a")))
  d$big <- bit64::as.integer64(c(1, 2, 3))
  d$wait <- as.difftime(c(1, 2, 3), units = "mins")
  cases <- list(
    list(quote(day[day > as.Date("2030-01-01")]), as.Date(c(NA, NA))),
    list(quote(f[0]), factor(c(NA, NA), levels = c("b", "a"))),
    list(quote(big[0]), bit64::as.integer64(c(NA, NA))),
    list(quote(wait[0]), as.difftime(c(NA_real_, NA_real_), units = "mins"))
  )
  for (case in cases) {
    got <- eval(bquote(group_eval(d, "g", list(x = .(case[[1]]), n = .N))))
    expect_identical(got$x, case[[2]], info = deparse(case[[1]]))
    # As a table without rows gives it.
    none <- eval(bquote(group_eval(d[0L, ], "g", list(x = .(case[[1]]), n = .N))))
    expect_identical(none$x, case[[2]][0L], info = deparse(case[[1]]))
  }
  # An empty value fixes no class: a later value's class still decides.
  got <- group_eval(d, "g", list(x = if (g == 1L) f[0] else factor("z"), n = .N))
  expect_identical(got$x, factor(c(NA, "z")))
  got <- group_eval(d, "g", list(x = if (g == 1L) day[0] else day[1], n = .N))
  expect_identical(got$x, as.Date(c(NA, "2020-01-03")))
})

test_that("a j value whose elements are not its rows is refused in group_eval's words", {
  d <- data.frame(g = c(1L, 2L, 1L), x = c(1.5, 2, 3))
  at <- function(x) as.POSIXct(x, origin = "1970-01-01", tz = "UTC")
  cases <- list(
    list(quote(list(t = as.POSIXlt(at(x)))), "j column 't' is a broken-down time (POSIXlt)"),
    list(quote(as.POSIXlt(at(x))), "j gave a broken-down time (POSIXlt)"),
    list(quote(list(a = data.frame(p = x))), "j column 'a' is a data frame"),
    list(quote({ r <- data.frame(a = 1); r$b <- data.frame(z = 2); r }),
         "j gave a data frame whose column 'b' is a data frame"),
    list(quote({ r <- data.frame(a = 1:2); r$b <- matrix(1:4, 2); r }),
         "j gave a data frame whose column 'b' is a matrix (or array) of several columns")
  )
  for (native in c(TRUE, FALSE)) {
    old <- options(korvane.native_aggregates = native)
    for (case in cases) {
      err <- tryCatch(eval(bquote(group_eval(d, "g", .(case[[1]])))), error = identity)
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
      expect_identical(conditionCall(err)[[1]], quote(group_eval), info = deparse(case[[1]]))
      # Without rows there is no group to refuse it, and no column to make of it.
      none <- eval(bquote(group_eval(d[0L, ], "g", .(case[[1]]))))
      expect_identical(names(none), "g", info = deparse(case[[1]]))
      expect_identical(nrow(none), 0L)
    }
    options(old)
  }
  # What stacks by rows still does: data frames as cells of a list column, a
  # data frame of one-cell-a-row columns, a one-column matrix.
  got <- group_eval(d, "g", list(a = list(data.frame(p = x))))
  expect_identical(got$a, list(data.frame(p = c(1.5, 3)), data.frame(p = 2)))
  got <- group_eval(d, "g", data.frame(p = x, m = matrix(x)))
  expect_identical(got$m, c(1.5, 3, 2))
  got <- group_eval(d, "g", list(t = at(x[1])))
  expect_identical(got$t, at(c(1.5, 2)))
})

test_that("over very many columns a value kept from .SD is found in every group", {
  wide <- function(ncol, groups, rows = 1L) {
    x <- as.data.frame(matrix(seq_len(groups * rows * ncol), groups * rows, ncol))
    x$V1 <- rep(seq_len(groups), each = rows)
    x
  }
  # Every later group's value is searched for the grouping buffers (in a
  # copy of them sorted by address): each group's sums are its own.
  d <- wide(2000L, 30L)
  got <- group_eval(d, "V1", lapply(.SD, sum))
  expect_identical(unname(as.matrix(got[-1L])), unname(as.matrix(d[-1L])))
  # A buffer kept as it is, wherever it sits among the columns, leaves each
  # group its own rows.
  d <- wide(300, 3L, rows = 2L)
  for (kept in c("V2", "V150", "V300")) {
    j <- bquote(list(s = sum(V2), keep = list(.(as.name(kept)))))
    got <- eval(bquote(group_eval(d, "V1", .(j), sd_cols = names(d)[-1L])))
    expect_identical(got$keep, unname(split(d[[kept]], d$V1)), info = kept)
  }
})
