# reorder, duplist and countingcharacterorder.

reorder_fixture <- function(n = 8L) {
  fresh(structure(
    list(
      int = seq_len(n) * 10L,
      lgl = rep_len(c(TRUE, NA, FALSE), n),
      dbl = seq_len(n) / 4,
      chr = rep_len(c("p", "q", NA, "\u00e9"), n),
      lst = lapply(seq_len(n), function(i) if (i %% 3 == 0) NULL else letters[seq_len(i)]),
      fac = factor(rep_len(c("lo", "hi", "mid"), n), levels = c("lo", "mid", "hi"))
    ),
    class = c("kvtable", "list"), sorted = "int", row.names = c(NA, -n)
  ))
}

# The expected reordered table, built by base R subsetting.
reordered_by_base <- function(kv, order) {
  for (j in seq_along(kv)) kv[[j]] <- kv[[j]][order]
  kv
}

# ---- reorder ---------------------------------------------------------------

test_that("reorder moves every kind of column with its rows, in place", {
  kv_call("setSizes")
  set.seed(1)
  orders <- list(identity = 1:8, reversed = 8:1, random = sample(8L))
  for (name in names(orders)) {
    kv <- reorder_fixture()
    expected <- reordered_by_base(kv_call("copy", kv), orders[[name]])
    same_list <- kv
    column_before <- kv$int
    strings_before <- kv_call("copy", kv$chr)
    expect_null(kv_call("reorder", kv, fresh(orders[[name]])), info = name)
    expect_identical(kv, expected, info = name)
    # Every holder of the list sees the change; a variable that shares a
    # column is another object and keeps its order.
    expect_identical(same_list, expected, info = name)
    expect_identical(column_before, reorder_fixture()$int, info = name)
    expect_true(all(same_string_objects(kv$chr, strings_before[orders[[name]]])), info = name)
    expect_identical(levels(kv$fac), c("lo", "mid", "hi"), info = name)
  }
})

test_that("reorder of a zero-row table changes nothing", {
  kv <- fresh(list(a = integer(0), b = character(0)))
  expect_null(kv_call("reorder", kv, integer(0)))
  expect_identical(kv, list(a = integer(0), b = character(0)))
})

test_that("reorder refuses bad arguments before any column changes", {
  kv_call("setSizes")
  cases <- list(
    short_order = list(kv = list(a = 1:3 + 0L, b = c(1, 2, 3)), order = 1:2,
                       error = "logical error nrow(kv)!=length(order)"),
    complex_second = list(kv = list(a = 1:3 + 0L, z = complex(real = 1:3)), order = 3:1,
                          error = "don't know how to reorder type 15 of column 2. Please send this message to maintainer('korvane')"),
    raw_column = list(kv = list(a = 1:2 + 0L, r = as.raw(1:2)), order = 2:1,
                      error = "don't know how to reorder type 24 of column 2"),
    na_row = list(kv = list(a = 1:3 + 0L, b = c("x", "y", "z")), order = c(2L, NA, 1L),
                  error = "order holds NA at position 2"),
    zero_row = list(kv = list(a = 1:3 + 0L), order = c(0L, 1L, 2L), error = "order holds 0 at position 1"),
    past_last_row = list(kv = list(a = 1:3 + 0L, b = c(1, 2, 3)), order = c(1L, 2L, 4L),
                         error = "order holds 4 at position 3, outside the row numbers 1..3"),
    double_order = list(kv = list(a = 1:3 + 0L), order = c(3, 2, 1), error = "order is a double vector"),
    unequal_columns = list(kv = list(a = 1:3 + 0L, b = 1:2 + 0L), order = 3:1,
                           error = "column 2 has 2 rows but column 1 has 3"),
    no_columns = list(kv = list(), order = integer(0), error = "kv is not a list of one or more columns"),
    not_a_list = list(kv = 1:3, order = 3:1, error = "kv is not a list of one or more columns")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    kv <- fresh(case$kv)
    expect_error(kv_call("reorder", kv, case$order), case$error, fixed = TRUE, info = name)
    expect_identical(kv, case$kv, info = name)
  }
})

test_that("a bad row number late in a long order leaves every column as it was", {
  kv_call("setSizes")
  set.seed(2)
  n <- 2e5
  original <- list(a = sample.int(n), b = runif(n), c = sample(letters, n, TRUE))
  order <- sample.int(n)
  order[c(n - 5, n - 1)] <- c(as.integer(n) + 1L, NA)
  kv <- fresh(original)
  expect_error(kv_call("reorder", kv, order), sprintf("holds %d at position %d", n + 1, n - 5), fixed = TRUE)
  expect_identical(kv, original)
})

test_that("reorder of a long table gives the same table as base R", {
  kv_call("setSizes")
  set.seed(3)
  n <- 3e5
  kv <- fresh(list(
    i = sample.int(1e6L, n, TRUE), d = rnorm(n), s = sample(c(letters, NA), n, TRUE),
    f = factor(sample(month.abb, n, TRUE)), l = as.list(sample.int(10L, n, TRUE))
  ))
  order <- sample.int(n)
  expected <- reordered_by_base(kv_call("copy", kv), order)
  kv_call("reorder", kv, order)
  expect_identical(kv, expected)
})

test_that("ALTREP columns are reordered and stay consistent", {
  kv_call("setSizes")
  ids <- 1:6
  labels <- as.character(101:106)
  kv <- list(id = ids, label = labels, v = fresh(c(6, 5, 4, 3, 2, 1)))
  order <- c(6L, 5L, 1L, 1L, 2L, 3L)
  kv_call("reorder", kv, order)
  expect_identical(kv$id, c(6L, 5L, 1L, 1L, 2L, 3L))
  expect_identical(kv$label, c("106", "105", "101", "101", "102", "103"))
  # The values the host derives without reading cells agree with the cells.
  expect_identical(sum(kv$id), 18L)
  expect_true(is.unsorted(kv$id))
  expect_identical(unserialize(serialize(kv$id, NULL)), kv$id)
  expect_identical(range(kv$id), c(1L, 6L))
  # The vectors the columns came from keep their values.
  expect_identical(ids, 1:6)
  expect_identical(labels, as.character(101:106))
})

test_that("an ALTREP order is read like any other", {
  kv <- fresh(list(a = c(10L, 20L, 30L)))
  kv_call("reorder", kv, 3:1)
  expect_identical(kv$a, c(30L, 20L, 10L))
})

test_that("a vector held twice, or the order itself held as a column, moves once", {
  kv_call("setSizes")
  set.seed(4)
  values <- fresh(c(5L, 3L, 9L, 1L))
  kv <- list(a = values, b = values, s = fresh(c("w", "x", "y", "z")))
  kv_call("reorder", kv, c(4L, 2L, 1L, 3L))
  expect_identical(kv$a, c(1L, 3L, 5L, 9L))
  expect_identical(kv$b, c(1L, 3L, 5L, 9L))

  n <- 1e5
  order <- sample.int(n)
  payload <- sample.int(n)
  kv <- list(o = order, x = fresh(payload), o_again = order)
  expected_order <- order[order]
  expected_x <- payload[order]
  kv_call("reorder", kv, kv$o)
  expect_identical(kv$x, expected_x)
  expect_identical(kv$o, expected_order)
  expect_identical(kv$o_again, expected_order)
})

test_that("reorder fills the type table itself in a fresh process", {
  got <- in_fresh_r(function() {
    library(korvane)
    before <- shim_sizes_set()
    kv <- list(a = c(1L, 2L, 3L) + 0L, b = c("x", "y", "z"))
    kv_call("reorder", kv, 3:1)
    list(before = before, after = shim_sizes_set(), kv = kv)
  })
  expect_identical(got$before, 0L)
  expect_identical(got$after, 1L)
  expect_identical(got$kv, list(a = 3:1, b = c("z", "y", "x")))
})

# ---- duplist ---------------------------------------------------------------

test_that("duplist finds run starts in stored order and through an order", {
  cases <- list(
    one_column = list(cols = list(c(1L, 1L, 2L, 2L, 2L, 3L)), order = -1L, starts = c(1L, 3L, 6L)),
    last_column_breaks = list(cols = list(c(1L, 1L, 1L, 2L), c(5L, 5L, 6L, 6L)), order = -1L,
                              starts = c(1L, 3L, 4L)),
    through_order = list(cols = list(c(7L, 5L, 7L)), order = c(3L, 1L, 2L), starts = c(1L, 3L)),
    all_equal = list(cols = list(rep(4L, 5)), order = -1L, starts = 1L),
    one_row = list(cols = list(9L), order = -1L, starts = 1L),
    one_row_ordered = list(cols = list(9L), order = 1L, starts = 1L),
    zero_rows = list(cols = list(integer(0)), order = -1L, starts = 1L),
    missing_values = list(cols = list(c(NA, NA, 1L, NA), c(NA, NA, NA, NA)), order = -1L,
                          starts = c(1L, 3L, 4L)),
    altrep_column = list(cols = list(rep(1L, 4), 1:4), order = c(4L, 2L, 1L, 3L), starts = 1:4),
    logical_and_factor = list(cols = list(c(TRUE, TRUE, FALSE), factor(c("a", "b", "b"))), order = -1L,
                              starts = c(1L, 2L, 3L))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- call_duplist(case$cols, case$order)
    runs <- length(case$starts)
    expect_identical(got$count, runs, info = name)
    expect_identical(got$starts[seq_len(runs)], case$starts, info = name)
    # Cells past the count are never written.
    expect_true(all(got$starts[-seq_len(runs)] == -7L), info = name)
  }
})

test_that("duplist agrees with base R on long walks and wide keys", {
  set.seed(5)
  n <- 2e5
  keys <- list(sample.int(30L, n, TRUE), sample(c(1:20, NA), n, TRUE))
  walk <- do.call(order, keys)
  sorted <- lapply(keys, function(column) column[walk])
  for (order_name in c("stored", "order vector")) {
    got <- if (order_name == "stored") call_duplist(sorted) else call_duplist(keys, walk)
    expected <- reference_run_starts(sorted)
    expect_identical(got$count, length(expected), info = order_name)
    expect_identical(got$starts[seq_len(got$count)], expected, info = order_name)
    expect_true(all(got$starts[-seq_len(got$count)] == -7L), info = order_name)
  }

  # More key columns than are kept at hand: the first ones decide the runs.
  m <- 5000
  wide <- c(list(rep(1:50, each = m / 50)), rep(list(rep(0L, m)), 69), list(rep(c(1L, 2L), each = m / 2)))
  for (walk in list(-1L, seq_len(m))) {
    got <- call_duplist(wide, walk)
    expected <- reference_run_starts(wide)
    expect_identical(got$starts[seq_len(got$count)], expected)
  }
})

test_that("duplist refuses broken caller guarantees with clear errors", {
  good <- list(c(1L, 1L, 2L))
  cases <- list(
    not_a_list = list(cols = 1:3, error = "keycols is not a list of one or more columns"),
    no_columns = list(cols = list(), error = "keycols is not a list of one or more columns"),
    double_column = list(cols = list(c(1, 2, 3)), error = "column 1 of keycols is double"),
    unequal_columns = list(cols = list(1:3, 1:2), error = "column 2 of keycols has 2 rows but column 1 has 3"),
    short_runstarts = list(room = 2L, error = "runstarts must be an ordinary integer vector with room for 3 cells"),
    double_runstarts = list(starts = c(0, 0, 0), error = "runstarts must be an ordinary integer vector"),
    altrep_runstarts = list(starts = seq_len(3), error = "runstarts must be an ordinary integer vector"),
    empty_runcount = list(count = integer(0), error = "runcount must be an ordinary integer vector of at least one cell"),
    empty_order = list(order = integer(0), error = "order must be -1 or an integer vector of row numbers"),
    short_order = list(order = c(2L, 1L), error = "order has 2 elements but keycols has 3 rows"),
    na_in_order = list(order = c(1L, NA, 2L), error = "order holds NA at position 2"),
    first_row_bad = list(order = c(0L, 1L, 2L), error = "order holds 0 at position 1"),
    past_last_row = list(order = c(1L, 2L, 4L), error = "order holds 4 at position 3")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    cols <- if (is.null(case$cols)) good else case$cols
    starts <- if (!is.null(case$starts)) case$starts else integer(if (is.null(case$room)) 3L else case$room)
    count <- if (is.null(case$count)) integer(1) else case$count
    order <- if (is.null(case$order)) -1L else case$order
    expect_error(kv_call("duplist", cols, starts, count, order), case$error, fixed = TRUE, info = name)
  }
})

test_that("duplist reports the first bad row number of a long order", {
  n <- 2e5
  order <- seq_len(n)
  order[c(150000L, 70000L, 190000L)] <- c(NA, -3L, 0L)
  expect_error(call_duplist(list(rep(1L, n)), order), "order holds -3 at position 70000", fixed = TRUE)
})

# ---- countingcharacterorder ------------------------------------------------

test_that("countingcharacterorder sorts by the place of each string in the levels", {
  cases <- list(
    ascending = list(x = c("b", "a", "b", "c"), levels = c("a", "b", "c"), order = c(2L, 1L, 3L, 4L)),
    descending = list(x = c("b", "a", "b", "c"), levels = c("c", "b", "a"), order = c(4L, 1L, 3L, 2L)),
    unused_levels = list(x = c("k", "j"), levels = c("i", "j", "k", "l"), order = c(2L, 1L)),
    missing_string = list(x = c("b", NA, "a", NA), levels = c(NA, "a", "b"), order = c(2L, 4L, 3L, 1L)),
    empty_x = list(x = character(0), levels = c("a", "b"), order = integer(0)),
    all_empty = list(x = character(0), levels = character(0), order = integer(0)),
    one_level = list(x = rep("z", 4), levels = "z", order = 1:4)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- case$x
    expect_identical(kv_call("countingcharacterorder", x, case$levels), case$order, info = name)
    expect_identical(x, case$x, info = name)
  }
})

test_that("countingcharacterorder matches a stable base R order on long input", {
  set.seed(6)
  levels <- sort(unique(c(sprintf("lvl%03d", 1:300), NA)), method = "radix", na.last = TRUE)
  x <- sample(levels[-7], 1e5, TRUE)
  expect_identical(kv_call("countingcharacterorder", x, levels), order(match(x, levels)))
  deferred <- as.character(sample.int(50L, 2000, TRUE))
  expect_identical(kv_call("countingcharacterorder", deferred, as.character(50:1)),
                   order(match(deferred, as.character(50:1))))
})

test_that("countingcharacterorder refuses what it cannot order", {
  cases <- list(
    integer_x = list(x = 1:3, levels = c("a"), error = "x is not character"),
    factor_x = list(x = factor(c("a", "b")), levels = c("a", "b"), error = "x is not character"),
    integer_levels = list(x = c("a"), levels = 1L, error = "charlevels is not character"),
    string_not_in_levels = list(x = c("a", "b", "zz", "a"), levels = c("a", "b"),
                                error = "string 3 of x is not in charlevels"),
    repeated_level = list(x = c("a", "b"), levels = c("a", "b", "a"),
                          error = "charlevels repeats a string (at 3)")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(kv_call("countingcharacterorder", case$x, case$levels), case$error, fixed = TRUE, info = name)
  }
})

test_that("countingcharacterorder puts back the scratch slots it used", {
  x <- c("kv-slot-b", "kv-slot-a", "kv-slot-b", "kv-slot-c")
  levels <- c("kv-slot-a", "kv-slot-b", "kv-slot-c", "kv-slot-unused")
  held <- c(0, 12345, -4, 2^40)
  calls <- list(
    ordered = function() expect_identical(kv_call("countingcharacterorder", x, levels), c(2L, 1L, 3L, 4L)),
    missing = function() expect_error(kv_call("countingcharacterorder", c(x, "kv-slot-stray"), levels),
                                      "string 5 of x is not in charlevels"),
    repeated = function() expect_error(kv_call("countingcharacterorder", x, c(levels, "kv-slot-b")),
                                       "charlevels repeats a string")
  )
  for (name in names(calls)) {
    with_scratch_slots(levels, held, function() {
      calls[[name]]()
      expect_identical(scratch_slots(levels), held, info = name)
    })
  }
  expect_identical(scratch_slots("kv-slot-stray"), 0)

  # Strings that name variables carry the host's own values; lookups must
  # still work afterwards.
  names_in_use <- c("mean", "sum", "kv_local_variable")
  kv_local_variable <- 42
  invisible(mean); invisible(sum)
  before <- scratch_slots(names_in_use)
  kv_call("countingcharacterorder", rep(names_in_use, 3), rev(names_in_use))
  expect_identical(scratch_slots(names_in_use), before)
  expect_identical(get("kv_local_variable"), 42)
  expect_identical(get("mean", envir = baseenv()), base::mean)
})

# ---- memory discipline -----------------------------------------------------

test_that("the ordering entry points keep their protections under gctorture", {
  kv_call("setSizes")
  result <- in_fresh_r(function() {
    library(korvane)
    kv <- list(id = 1:5, label = as.character(11:15), l = kv_call("copy", list(1, "a", NULL, 2, 3)))
    x <- as.character(c(3, 1, 2, 3, 1))
    gctorture(TRUE)
    kv_call("reorder", kv, c(5L, 4L, 3L, 2L, 1L))
    starts <- integer(5)
    count <- integer(1)
    kv_call("duplist", list(c(1L, 1L, 2L, 2L, 3L)), starts, count, 5:1)
    ordered <- kv_call("countingcharacterorder", x, c("1", "2", "3"))
    gctorture(FALSE)
    list(kv = kv, starts = starts, count = count, ordered = ordered)
  })
  expect_identical(result$kv, list(id = 5:1, label = as.character(15:11), l = list(3, 2, NULL, "a", 1)))
  expect_identical(result$starts[1:3], c(1L, 2L, 4L))
  expect_identical(result$count, 3L)
  expect_identical(result$ordered, c(2L, 5L, 3L, 1L, 4L))
})

test_that("names on a list table's columns move with their rows", {
  orders <- list(reorder = c(3L, 1L, 2L), key = NULL)
  for (how in names(orders)) {
    shared <- c(b = 2, c = 3, a = 1)
    tbl <- list(k = shared, s = c(x = "two", y = "three", z = "one"), plain = c(20, 30, 10))
    tbl$again <- tbl$k
    expected <- lapply(tbl, function(col) col[c(3L, 1L, 2L)])
    if (how == "key") set_key(tbl, "k") else reorder_rows(tbl, orders[[how]])
    attr(tbl, "sorted") <- NULL
    expect_identical(tbl, expected, info = how)
    expect_identical(shared, c(b = 2, c = 3, a = 1), info = how)
  }
})

test_that("set_key refuses a key column whose name an earlier column has", {
  tbl <- data.frame(a = c(1, 2, 3), a = c(3, 1, 2), check.names = FALSE)
  before <- copy_table(tbl)
  expect_error(set_key(tbl, 2), "key column 2 is named 'a' like column 1 before it", fixed = TRUE)
  expect_identical(tbl, before)
  # By name, the key is the first of them, which lookups read back.
  set_key(tbl, "a")
  expect_identical(key_lookup(tbl, data.frame(a = 2))$first, 2L)
})

test_that("row names set as 1:n move with their rows; a grouped tibble's rows are not moved", {
  d <- data.frame(a = c(3, 1, 2))
  row.names(d) <- 1:3
  expected <- d[order(d$a), , drop = FALSE]
  set_key(d, "a")
  expect_identical(row.names(d), row.names(expected))
  e <- data.frame(a = c(3, 1, 2))
  reorder_rows(e, 3:1)
  expect_identical(.row_names_info(e, 1L), -3L)  # automatic ones stay automatic

  skip_if_not_installed("dplyr")
  g <- dplyr::group_by(tibble::tibble(k = c(2L, 1L, 2L, 1L), v = 4:1), k)
  before <- g
  expect_error(reorder_rows(g, 4:1), "`tbl` is a grouped tibble", fixed = TRUE)
  expect_error(set_key(g, "v"), "ungroup it first", fixed = TRUE)
  expect_identical(g, before)
})

test_that("row numbers a caller gives are checked in every storage before a cell moves", {
  # Each `rows` for set_cols and `order` for reorder_rows, as integer,
  # double or a classed number, against the rows base R's x[rows] would
  # take; NULL where the argument must be refused.
  rows_cases <- list(
    list(2:3, c(2L, 3L)), list(c(2, 3), c(2L, 3L)), list(c(3, 3), 3L),
    list(structure(c(1, 4), class = "myrows"), c(1L, 4L)),
    list(c(1, 2.5), NULL), list(c(NA, 1), NULL), list(c(1L, NA), NULL), list(0, NULL),
    list(5L, NULL), list(-1, NULL), list(NaN, NULL), list(Inf, NULL), list(2^31, NULL))
  for (case in rows_cases) {
    d <- data.frame(a = 1:4)
    if (is.null(case[[2L]])) {
      expect_error(set_cols(d, "a", 0L, rows = case[[1L]]),
                   "`rows` must hold whole row numbers between 1 and 4", fixed = TRUE,
                   info = deparse(case[[1L]]))
      expect_identical(d$a, 1:4)
    } else {
      set_cols(d, "a", 0L, rows = case[[1L]])
      expected <- 1:4
      expected[case[[2L]]] <- 0L
      expect_identical(d$a, expected, info = deparse(case[[1L]]))
    }
  }
  order_cases <- list(
    list(4:1, TRUE), list(c(4, 3, 2, 1), TRUE), list(c(2, 1, 4, 3) + 0, TRUE),
    list(c(1L, 1L, 2L, 3L), FALSE), list(c(1, 2, 3, 3), FALSE), list(c(1:3, NA), FALSE),
    list(c(1, 2, 3, 4.5), FALSE), list(c(0L, 1L, 2L, 3L), FALSE), list(c(1:3, 5L), FALSE))
  for (case in order_cases) {
    d <- data.frame(a = c(10, 20, 30, 40), s = c("p", "q", "r", "s"))
    if (case[[2L]]) {
      expected <- d[case[[1L]], ]
      row.names(expected) <- NULL
      reorder_rows(d, case[[1L]])
      expect_identical(d, expected, info = deparse(case[[1L]]))
    } else {
      expect_error(reorder_rows(d, case[[1L]]), "`order` must name every row from 1 to 4 exactly once",
                   fixed = TRUE, info = deparse(case[[1L]]))
      expect_identical(d$a, c(10, 20, 30, 40))
    }
  }
  skip_if_not_installed("bit64")
  d <- data.frame(a = 1:4)
  set_cols(d, "a", 0L, rows = bit64::as.integer64(c(1, 4)))
  expect_identical(d$a, c(0L, 2L, 3L, 0L))
  reorder_rows(d, bit64::as.integer64(4:1))
  expect_identical(d$a, c(0L, 3L, 2L, 0L))
})

test_that("a time series column loses its times when its rows move, as x[i] drops them", {
  tagged <- structure(ts(c(5, 6, 7, 8), start = 2000), class = c("tagged", "ts"))
  cases <- list(plain = ts(1:4, start = c(2001, 2), frequency = 4), tagged = tagged)
  for (name in names(cases)) {
    d <- data.frame(v = c(4L, 3L, 1L, 2L))
    d$t <- cases[[name]]
    expected <- unclass(cases[[name]])[c(3L, 4L, 2L, 1L)]
    attr(expected, "tsp") <- NULL
    class(expected) <- setdiff(oldClass(cases[[name]]), "ts")
    e <- copy_table(d)
    set_key(d, "v")
    expect_identical(d$t, expected, info = name)
    reorder_rows(e, c(3L, 4L, 2L, 1L))
    expect_identical(e$t, expected, info = name)
  }
  # Base R's own reorder agrees for a plain series.
  d <- data.frame(v = c(4L, 3L, 1L, 2L))
  d$t <- cases$plain
  base <- d[order(d$v), ]
  row.names(base) <- NULL
  set_key(d, "v")
  attr(d, "sorted") <- NULL
  expect_identical(d, base)
})
