# Keys and values of every common type: the order and the groups of keys,
# keyed lookups with every roll, classes kept through group_eval, values
# combined across groups, and the refusals.

# ---- keys: order, groups, lookups against base R ----------------------------

test_that("set_key orders every key type as radix order of the UTF-8 forms, NA first", {
  set.seed(41)
  for (type in names(key_pools())) {
    pool <- key_pools()[[type]]
    for (n in c(0L, 1L, 60L)) {
      k <- draw(pool, n)
      tbl <- data.frame(row = seq_len(n))
      tbl$k <- k
      want <- expected_order(k)
      set_key(tbl, "k")
      expect_identical(tbl$row, want, info = sprintf("%s, %d rows", type, n))
      expect_identical(attr(tbl, "sorted"), "k")
    }
  }
})

test_that("group_eval groups as duplicated() does, in key order", {
  set.seed(42)
  for (type in names(key_pools())) {
    pool <- key_pools()[[type]]
    for (n in c(1L, 80L)) {
      k <- draw(pool, n)
      tbl <- data.frame(row = seq_len(n))
      tbl$k <- k
      got <- group_eval(tbl, "k", list(n = .N, first = min(row)))
      # The first row of each row's group, by duplicated()'s equality
      # (integer64 through its digits: base R sees only the double bits).
      same <- comparable(k)
      first_row <- which(!duplicated(same))[match(same, same[!duplicated(same)])]
      firsts <- unique(first_row[expected_order(k)])
      info <- sprintf("%s, %d rows", type, n)
      expect_identical(got$first, firsts, info = info)
      expect_identical(got$n, as.integer(tabulate(match(first_row, firsts))), info = info)
      expect_identical(got$k, k[firsts], info = info)
    }
  }
})

test_that("an empty table gives no groups and keeps the key's class", {
  for (type in names(key_pools())) {
    tbl <- data.frame(row = integer(0))
    tbl$k <- key_pools()[[type]][0]
    got <- group_eval(tbl, "k", list(n = .N))
    expect_identical(nrow(got), 0L, info = type)
    expect_identical(class(got$k), class(tbl$k), info = type)
  }
})

test_that("NA and NaN are separate groups and keys, -0 is 0", {
  tbl <- data.frame(k = c(NaN, 0, NA, -0, NaN, NA, 1), v = 1:7)
  got <- group_eval(tbl, "k", list(v = list(v * 1L)))
  expect_identical(got$v, list(c(3L, 6L), c(1L, 5L), c(2L, 4L), 7L))
  expect_true(is.na(got$k[1]) && !is.nan(got$k[1]))
  expect_true(is.nan(got$k[2]))
  set_key(tbl, "k")
  # An NA or NaN probe matches nothing; -0 finds the zeros.
  found <- key_lookup(tbl, data.frame(k = c(NA, NaN, -0, 0)))
  expect_identical(found$first, c(NA, NA, 5L, 5L))
  expect_identical(found$last, c(NA, NA, 6L, 6L))
})

test_that("key_lookup agrees with match() for exact lookups of every key type", {
  set.seed(43)
  for (type in names(key_pools())) {
    pool <- key_pools()[[type]]
    for (n in c(0L, 1L, 70L)) {
      x <- data.frame(row = seq_len(n))
      x$k <- draw(pool, n)
      set_key(x, "k")
      i <- data.frame(row = 1:40)
      i$k <- draw(pool, 40L)
      got <- key_lookup(x, i)
      hit <- !is.na(i$k)
      probes <- comparable(i$k)
      keys <- comparable(x$k)
      first <- ifelse(hit, match(probes, keys), NA_integer_)
      last <- ifelse(hit, n + 1L - match(probes, rev(keys)), NA_integer_)
      info <- sprintf("%s, %d rows", type, n)
      expect_identical(got$first, first, info = info)
      expect_identical(got$last, last, info = info)
    }
  }
})

test_that("lookups into a large table give what the same probes give a few at a time", {
  # Past a size, the first key column is searched through a sample of x in
  # windows, with the probes visited window by window; a few probes at a time
  # take the plain search. Runs of equal keys straddle window edges, and the
  # last window is a short one.
  set.seed(47)
  n <- 300007L
  few_at_a_time <- function(x, i, ...) {
    pieces <- split(seq_len(nrow(i)), ceiling(seq_len(nrow(i)) / 1000))
    parts <- lapply(pieces, function(rows) key_lookup(x, i[rows, , drop = FALSE], ...))
    list(first = unlist(lapply(parts, `[[`, "first"), use.names = FALSE),
         last = unlist(lapply(parts, `[[`, "last"), use.names = FALSE))
  }
  columns <- list(
    integer = c(rep(NA, 50L), sample.int(1e5L, n - 5050L, TRUE), rep(77777L, 5000L)),
    double = c(NA, NaN, -0, Inf, -Inf, rep(2.5, 3000L), runif(n - 3005L, -1e3, 1e3)),
    Date = as.Date("2000-01-01") + c(NA, sample.int(20000L, n - 1L, TRUE))
  )
  if (requireNamespace("bit64", quietly = TRUE))
    columns$integer64 <- bit64::as.integer64(c(NA, sample.int(1e6L, n - 1L, TRUE))) * 4294967296
  for (type in names(columns)) {
    x <- data.frame(k = columns[[type]], g = sample.int(3L, n, TRUE))
    set_key(x, c("k", "g"))
    i <- data.frame(k = c(x$k[sample.int(n, 6000L)], columns[[type]][c(1, 2)] + 1,
                          columns[[type]][sample.int(n, 2000L)] + 1))
    i$g <- sample.int(3L, nrow(i), TRUE)
    rolls <- if (type == "integer64") c("none", "forward", "backward") else
      c("none", "forward", "backward", "nearest", "within")
    for (roll in rolls) {
      info <- sprintf("%s, roll %s", type, roll)
      got <- key_lookup(x, i["k"], on = "k", roll = roll)
      expect_identical(unclass(got)[c("first", "last")],
                       few_at_a_time(x, i["k"], on = "k", roll = roll), info = info)
      got <- key_lookup(x, i, roll = roll)
      expect_identical(unclass(got)[c("first", "last")], few_at_a_time(x, i, roll = roll),
                       info = paste(info, "two columns"))
    }
    hit <- !is.na(i$k)
    expect_identical(key_lookup(x, i["k"], on = "k")$first,
                     ifelse(hit, match(comparable(i$k), comparable(x$k)), NA_integer_), info = type)
  }
})

test_that("strings match by their UTF-8 form whatever their declared encoding", {
  x <- data.frame(k = c("\u00e9t\u00e9", "abc", "mean", NA), v = 1:4)
  set_key(x, "k")
  i <- data.frame(k = c(latin1_e, "abc", "ab", NA, "mean"))
  expect_identical(key_lookup(x, i)$first, c(4L, 2L, NA, NA, 3L))
  # Strings that are also names of bindings keep working as names afterwards.
  expect_identical(get("mean"), base::mean)
  tbl <- data.frame(k = c(latin1_e, "\u00e9t\u00e9", "x"), v = 1:3)
  expect_identical(group_eval(tbl, "k", list(s = sum(v)))$s, c(3L, 3L))
})

test_that("a native string whose bytes are not UTF-8 equals only itself in keys, joins and groups", {
  skip_if_not(l10n_info()[["UTF-8"]], "a session whose native encoding is UTF-8")
  pool <- invalid_string_pool()
  set.seed(44)
  k <- c(pool, draw(pool, 150))
  id <- key_identity(k)
  first_row <- which(!duplicated(id))[match(id, id[!duplicated(id)])]
  firsts <- unique(first_row[identity_order(id)])
  tbl <- data.frame(row = seq_along(k))
  tbl$k <- k
  queries <- list(native = quote(list(n = .N, first = min(row))),
                  general = quote(list(n = length(row), first = row[1L])))
  for (threads in c(1L, 4L)) {
    for (path in names(queries)) {
      ran <- with_threads(threads, run_path(tbl, "k", queries[[path]], native = path == "native"))
      info <- sprintf("%s path, %d threads", path, threads)
      expect_identical(ran$native, path == "native", info = info)
      expect_identical(ran$value$first, firsts, info = info)
      expect_identical(ran$value$n, tabulate(match(first_row, firsts)), info = info)
    }
  }
  set_key(tbl, "k")
  expect_identical(tbl$row, identity_order(id))
  # Lookups and joins from either side, strings or factors on each.
  keys <- pool[!is.na(pool) & !duplicated(key_identity(pool))]
  as_factor <- function(s) {
    levels <- unique(s[!is.na(s) & !duplicated(key_identity(s))])
    structure(match(key_identity(s), key_identity(levels)), levels = levels, class = "factor")
  }
  tables <- list(character = keys, factor = as_factor(keys))
  probes <- list(character = k, factor = as_factor(k))
  for (x_kind in names(tables)) {
    x <- data.frame(v = seq_along(keys))
    x$k <- tables[[x_kind]]
    set_key(x, "k")
    want <- match(id, key_identity(as.character(x$k)))
    for (i_kind in names(probes)) {
      info <- sprintf("%s key, %s probes", x_kind, i_kind)
      i <- data.frame(k = seq_along(k))
      i$k <- probes[[i_kind]]
      expect_identical(key_lookup(x, i)$first, want, info = info)
      expect_identical(key_join(x, i, how = "inner")$v, x$v[want[!is.na(want)]], info = info)
      y <- x
      y$w <- 0L
      join_update(y, data.frame(k = i$k[firsts], w = firsts), "w")
      expect_identical(y$w, ifelse(y$v %in% x$v[want[firsts]], firsts[match(y$v, x$v[want[firsts]])], 0L),
                       info = info)
    }
  }
})

test_that("invalid strings and the text of their escapes differ as base R's match() and duplicated() say", {
  skip_if_not(l10n_info()[["UTF-8"]], "a session whose native encoding is UTF-8")
  # No string is marked with an encoding, so base R compares bytes here.
  cases <- list(
    list(key = c("<ff><fe>", "b"), probe = "\xff\xfe"),
    list(key = c("\xff\xfe", "b"), probe = c("<ff><fe>", "\xff\xfe")),
    list(key = c("caf\xe9", "caf<e9>", "a"), probe = c("caf<e9>", "caf\xe9", "caf"))
  )
  for (case in cases) {
    x <- data.frame(s = case$key, v = seq_along(case$key))
    set_key(x, "s")
    info <- paste(case$probe, collapse = ", ")
    expect_identical(key_lookup(x, data.frame(s = case$probe))$first, match(case$probe, x$s), info = info)
    both <- c(case$key, case$probe)
    tbl <- data.frame(s = both, v = seq_along(both))
    expect_identical(nrow(group_eval(tbl, "s", list(sum(v)))), sum(!duplicated(both)), info = info)
    expect_identical(nrow(group_eval(tbl, "s", list(v[1L]))), sum(!duplicated(both)), info = info)
  }
})

test_that("strings of the same bytes with other marks are apart in every key path, as match() has them", {
  marked <- function(s, encoding) {
    Encoding(s) <- encoding
    s
  }
  # Each pair in key order: text, then a native string the session cannot
  # read as text, then a string marked as bytes.
  pairs <- list(
    "text and its bytes" = c("\u00e9", marked("\xc3\xa9", "bytes")),
    "invalid UTF-8 marked so, and as bytes" = c(marked("caf\xe9", "UTF-8"), marked("caf\xe9", "bytes")),
    "native that is not text, and bytes" = c("caf\xe9", marked("caf\xe9", "bytes")),
    "invalid UTF-8 marked so, and native" = c(marked("caf\xe9", "UTF-8"), "caf\xe9"))
  # The two strings' rows interleave by t.
  which_string <- c(1L, 2L, 1L, 2L, 2L, 1L)
  t <- c(3L, 1L, 2L, 6L, 5L, 4L)
  for (name in names(pairs)) {
    s <- pairs[[name]]
    expect_identical(c(match(s[1], s[2]), match(s[2], s[1])), c(NA_integer_, NA_integer_), info = name)
    tbl <- data.frame(row = 1:6, t = t)
    tbl$k <- s[which_string]
    for (native in c(TRUE, FALSE)) {
      ran <- run_path(tbl, "k", quote(list(n = .N, total = sum(t))), native = native)
      expect_identical(ran$value$n, c(3L, 3L), info = name)
      expect_identical(ran$value$total, c(9L, 12L), info = name)
      expect_identical(ran$value$k, s, info = name)
    }
    set_key(tbl, c("k", "t"))
    expect_identical(tbl$row, c(3L, 1L, 6L, 2L, 5L, 4L), info = name)
    found <- key_lookup(tbl, data.frame(k = s), on = "k")
    expect_identical(c(found$first, found$last), c(1L, 4L, 3L, 6L), info = name)
    expect_identical(key_lookup(tbl, data.frame(k = s, t = c(4L, 1L)))$first, c(3L, 4L), info = name)
    expect_identical(key_lookup(tbl, data.frame(k = s, t = c(9L, 2L)), roll = "forward")$first,
                     c(3L, 4L), info = name)
  }
})

test_that("in a C locale a native string past ASCII equals only itself, not the text of its escapes", {
  got <- in_fresh_r(function() {
    Sys.setlocale("LC_CTYPE", "C")
    library(korvane)
    # Made here: strings serialised from the parent's UTF-8 session would
    # come back marked UTF-8.
    native <- function(...) rawToChar(as.raw(c(0x63, 0x61, 0x66, ...)))
    text <- intToUtf8(c(0x63, 0x61, 0x66, 0xe9))
    k <- c(native(0xe9), "caf<e9>", native(0xc3, 0xa9), "caf<c3><a9>", text,
           iconv(text, "UTF-8", "latin1"))
    # Two strings at a time: with a latin1 string among them, match()
    # translates every string, and R's escapes make the first two equal.
    want <- vapply(k, function(a) which(vapply(k, function(b) !is.na(match(a, b)), NA))[1L], 1L,
                   USE.NAMES = FALSE)
    tbl <- data.frame(row = seq_along(k))
    tbl$k <- k
    groups <- lapply(c(TRUE, FALSE), function(native) {
      options(korvane.native_aggregates = native)
      group_eval(tbl, "k", list(first = min(row)))$first
    })
    x <- copy_table(tbl)
    set_key(x, "k")
    list(utf8 = l10n_info()[["UTF-8"]], want = want, groups = groups,
         lookup = x$row[key_lookup(x, tbl)$first])
  })
  expect_false(got$utf8)
  expect_identical(got$want, c(1:5, 5L))
  for (groups in got$groups) expect_identical(sort(groups), unique(got$want))
  expect_identical(got$lookup, got$want)
})

test_that("rolls reach the row before, after or nearest, within the limit", {
  set.seed(44)
  xs <- sort(c(NA, sample(c(seq(0, 100, by = 5), 40, 40), 30, replace = TRUE)))
  x <- data.frame(k = xs)
  set_key(x, "k")
  p <- c(NA, -3, 0, 2.5, 3, 40, 41, 42.5, 98, 101, 200, sample(seq(-5, 105, by = 0.5), 40))
  i <- data.frame(k = p)
  values <- x$k[!is.na(x$k)]
  na_rows <- sum(is.na(x$k))
  n <- nrow(x)
  exact_first <- match(p, x$k, incomparables = NA)
  exact_last <- n + 1L - match(p, rev(x$k), incomparables = NA)
  before <- findInterval(p, values) + na_rows
  before[before == na_rows] <- NA
  after <- findInterval(p, values, left.open = TRUE) + na_rows + 1L
  after[after > n] <- NA
  dist_before <- p - x$k[before]
  dist_after <- x$k[after] - p
  nearest <- ifelse(is.na(after) | (!is.na(before) & dist_before <= dist_after), before, after)
  limit <- 2
  cases <- list(
    list("forward", Inf, before),
    list("backward", Inf, after),
    list("nearest", Inf, nearest),
    list("within", Inf, ifelse(is.na(after), NA, before)),
    list("forward", limit, ifelse(dist_before <= limit, before, NA)),
    list("backward", limit, ifelse(dist_after <= limit, after, NA)),
    list("nearest", limit, ifelse(pmin(dist_before, dist_after, na.rm = TRUE) <= limit, nearest, NA))
  )
  for (case in cases) {
    got <- key_lookup(x, i, roll = case[[1]], roll_limit = case[[2]])
    rolled <- as.integer(case[[3]])
    rolled[is.na(p)] <- NA
    info <- sprintf("roll %s, limit %s", case[[1]], case[[2]])
    expect_identical(got$first, ifelse(is.na(exact_first), rolled, exact_first), info = info)
    expect_identical(got$last, ifelse(is.na(exact_first), rolled, exact_last), info = info)
  }
})

test_that("rolls on Dates and times count days and seconds; a tie goes forward", {
  x <- data.frame(d = as.Date("2013-01-01") + c(0, 10, 20))
  set_key(x, "d")
  i <- data.frame(d = as.Date("2013-01-01") + c(5, 3, 13, 25, -1))
  expect_identical(key_lookup(x, i, roll = "nearest")$first, c(1L, 1L, 2L, 3L, 1L))
  expect_identical(key_lookup(x, i, roll = "forward", roll_limit = 3)$first, c(NA, 1L, 2L, NA, NA))
  t <- data.frame(t = as.POSIXct("2013-01-01 00:00:00", tz = "UTC") + c(0, 60))
  set_key(t, "t")
  # The same instants written in another time zone.
  probe <- data.frame(t = as.POSIXct("2013-01-01 01:00:50", tz = "Europe/Paris"))
  expect_identical(key_lookup(t, probe, roll = "backward", roll_limit = 10)$first, 2L)
  expect_identical(key_lookup(t, probe, roll = "backward", roll_limit = 9)$first, NA_integer_)
})

test_that("rolls on integer64 keys count in whole 64-bit steps past a double's precision", {
  skip_if_not_installed("bit64")
  # Nanosecond times near 1.7e18, ids either side of 2^53, the ends of the range.
  at <- function(text) bit64::as.integer64(text)
  x <- data.frame(k = at(c("-9223372036854775807", "9007199254740992", "1700000000000000000",
                           "1700000000000001000", "9223372036854775807")))
  set_key(x, "k")
  cases <- list(
    list("1700000000000000100", "forward", 10, NA_integer_),
    list("1700000000000000100", "forward", 100, 3L),
    list("1700000000000000600", "nearest", Inf, 4L),
    list("1700000000000000400", "nearest", Inf, 3L),
    list("9007199254740993", "forward", 0, NA_integer_),
    list("9007199254740993", "forward", 1, 2L),
    list("9223372036854775806", "backward", 1, 5L),
    list("-9223372036854775806", "forward", 1, 1L)
  )
  for (case in cases) {
    got <- key_lookup(x, data.frame(k = at(case[[1L]])), roll = case[[2L]], roll_limit = case[[3L]])
    expect_identical(got$first, case[[4L]], info = paste(case[[1L]], case[[2L]], case[[3L]]))
  }
})

test_that("joins across types: integer with double, character with factor", {
  x <- data.frame(k = c(1L, 3L, 5L), f = factor(c("a", "b", "c")))
  set_key(x, "k")
  i <- data.frame(k = c(3, 3.5, 1))
  expect_identical(key_lookup(x, i)$first, c(2L, NA, 1L))
  expect_identical(key_lookup(x, i, roll = "forward")$first, c(2L, 2L, 1L))
  xd <- data.frame(k = c(1.5, 2, 3))
  set_key(xd, "k")
  expect_identical(key_lookup(xd, data.frame(k = c(2L, 1L)), roll = "backward")$first, c(2L, 1L))
  set_key(x, "f")
  expect_identical(key_lookup(x, data.frame(f = c("c", "z", NA, "a")))$first, c(3L, NA, NA, 1L))
  expect_identical(key_lookup(x, data.frame(f = factor(c("c", "a"), levels = c("c", "a"))))$first,
                   c(3L, 1L))
  xs <- data.frame(s = c("a", "b", "c"))
  set_key(xs, "s")
  expect_identical(key_lookup(xs, data.frame(s = factor(c("b", "q"))))$first, c(2L, NA))
  # difftime probes are taken in the key's units.
  xt <- data.frame(w = as.difftime(c(30, 60, 90), units = "mins"))
  set_key(xt, "w")
  hours <- data.frame(w = as.difftime(c(1, 0.75), units = "hours"))
  expect_identical(key_lookup(xt, hours)$first, c(2L, NA))
  expect_identical(key_lookup(xt, hours, roll = "nearest", roll_limit = 15)$first, c(2L, 1L))
  expect_identical(key_lookup(xt, hours, roll = "nearest", roll_limit = 14)$first, c(2L, NA))
})

test_that("two key columns of different types narrow in turn", {
  set.seed(45)
  x <- data.frame(s = sample(c("p", "q", NA), 50, TRUE), t = sample(c(0.5, 1, 2, NaN), 50, TRUE))
  set_key(x, c("s", "t"))
  i <- data.frame(s = c("p", "q", "p", NA, "r"), t = c(1, 2, 1.5, 1, 1))
  got <- key_lookup(x, i, roll = "forward")
  for (r in seq_len(nrow(i))) {
    rows <- which(x$s == i$s[r] & !is.na(x$s) & !is.nan(x$t) & x$t <= i$t[r])
    exact <- which(x$s == i$s[r] & !is.na(x$s) & x$t == i$t[r] & !is.na(x$t))
    want <- if (is.na(i$s[r])) c(NA, NA) else if (length(exact)) range(exact)
            else if (length(rows)) rep(max(rows), 2) else c(NA, NA)
    expect_identical(c(got$first[r], got$last[r]), as.integer(want), info = r)
  }
})

test_that("group_eval by a character key agrees with dplyr", {
  skip_if_not_installed("dplyr")
  # Outside a UTF-8 session dplyr orders a UTF-8 string by its translation.
  skip_if_not(isTRUE(l10n_info()[["UTF-8"]]), "dplyr orders by the native form here")
  set.seed(46)
  tbl <- data.frame(k = sample(c("b", "a", "B", "\u00e4", "", NA), 300, TRUE), v = runif(300))
  got <- group_eval(tbl, "k", list(s = sum(v), n = .N))
  want <- as.data.frame(dplyr::summarise(dplyr::group_by(tbl, k), s = sum(v), n = .N <- dplyr::n(),
                                         .groups = "drop"))
  want <- want[c(which(is.na(want$k)), which(!is.na(want$k))), ]
  rownames(want) <- NULL
  expect_identical(got$k, want$k)
  expect_equal(got$s, want$s)
  expect_identical(got$n, want$n)
})

# ---- values: classes and attributes kept ------------------------------------

test_that(".SD, .BY and j's results keep class and attributes, in groups of any size", {
  n <- 130L
  x <- data.frame(g = rep(1:2, c(64L, 66L)),
                  d = as.Date("2013-01-01") + seq_len(n),
                  t = as.POSIXct("2013-01-01", tz = "America/New_York") + seq_len(n) * 60,
                  f = factor(rep(c("u", "v"), length.out = n), levels = c("v", "u")),
                  w = as.difftime(seq_len(n), units = "hours"))
  got <- group_eval(x, "g", list(last = max(d), t = t[1], f = f[1], w = sum(w), sd = class(.SD$d)))
  expect_identical(got$last, as.Date("2013-01-01") + c(64L, 130L))
  expect_identical(got$t, x$t[c(1L, 65L)])
  expect_identical(attr(got$t, "tzone"), "America/New_York")
  expect_identical(got$f, factor(c("u", "u"), levels = c("v", "u")))
  expect_identical(got$w, as.difftime(c(sum(1:64), sum(65:130)), units = "hours"))
  expect_identical(got$sd, c("Date", "Date"))
  by_date <- group_eval(x, "d", list(b = .BY$d), sd_cols = "g")
  expect_identical(by_date$d, x$d)
  expect_identical(by_date$b, x$d)
  tv <- group_eval(x, "t", list(n = .N))
  expect_identical(tv$t, x$t)
})

test_that("a tibble in gives a tibble out", {
  skip_if_not_installed("tibble")
  x <- tibble::tibble(k = c("a", "b", "a"), v = 1:3)
  expect_s3_class(group_eval(x, "k", list(s = sum(v))), "tbl_df")
  set_key(x, "k")
  expect_s3_class(key_lookup(x, tibble::tibble(k = "a")), "tbl_df")
  expect_identical(class(key_lookup(x, data.frame(k = "a"))), c("tbl_df", "tbl", "data.frame"))
  expect_identical(class(group_eval(as.data.frame(x), "k", list(s = sum(v)))), "data.frame")
})

# ---- values: combining the groups ------------------------------------------

test_that("values of different groups combine as c() does, keeping classes", {
  d0 <- as.Date("2013-01-01")
  t0 <- as.POSIXct("2013-01-01", tz = "UTC")
  tbl <- data.frame(g = c(1L, 2L, 2L, 3L), v = c(1L, 2L, 5L, 4L))
  cases <- list(
    list(quote(median(v)), c(1, 3.5, 4)),
    list(quote(if (g == 2L) 0.5 else v), c(1, 0.5, 4)),
    list(quote(g == 2L), c(FALSE, TRUE, FALSE)),
    list(quote(if (g == 2L) TRUE else v), c(1L, 1L, 4L)),
    list(quote(if (g == 1L) NA else max(v)), c(NA, 5L, 4L)),
    list(quote(if (g == 1L) NA else d0 + g), d0 + c(NA, 2L, 3L)),
    list(quote(if (g == 2L) NA_real_ else d0 + g), d0 + c(1, NA, 3)),
    list(quote(if (g == 3L) NA else t0 + g), t0 + c(1, 2, NA)),
    list(quote(if (g == 2L) NA else "s"), c("s", NA, "s")),
    list(quote(factor("a", levels = c("a", "b"))), factor(c("a", "a", "a"), levels = c("a", "b"))),
    list(quote(factor(c("x", "y", "z")[g])), factor(c("x", "y", "z"))),
    list(quote(factor(c("b", "a", "b")[g], levels = if (g == 2L) c("a", "c", "b") else c("b", "a"))),
         factor(c("b", "a", "b"), levels = c("b", "a", "c"))),
    list(quote(if (g == 2L) NA else factor("q")), factor(c("q", NA, "q"))),
    list(quote(list(v * 1L)), list(1L, c(2L, 5L), 4L)),
    # An order holds only while every group's factor is ordered over the
    # same levels.
    list(quote(factor(c("lo", "hi", "lo")[g], levels = c("lo", "hi"), ordered = TRUE)),
         factor(c("lo", "hi", "lo"), levels = c("lo", "hi"), ordered = TRUE)),
    list(quote(factor(c("lo", "hi", "mid")[g], levels = if (g == 3L) c("lo", "mid", "hi") else c("lo", "hi"),
                      ordered = TRUE)),
         factor(c("lo", "hi", "mid"), levels = c("lo", "hi", "mid"))),
    list(quote(factor(c("lo", "hi", "lo")[g], levels = c("lo", "hi"), ordered = g != 2L)),
         factor(c("lo", "hi", "lo"), levels = c("lo", "hi"))),
    list(quote(factor(c("lo", "hi", "lo")[g], levels = c("lo", "hi"), ordered = g != 1L)),
         factor(c("lo", "hi", "lo"), levels = c("lo", "hi")))
  )
  for (case in cases) {
    j <- case[[1]]
    got <- eval(bquote(group_eval(tbl, "g", list(r = .(j)))))
    expect_identical(got$r, case[[2]], info = deparse(j))
  }
})

test_that("combinations without a sensible result name the group and the j column", {
  tbl <- data.frame(g = c("p", "q", "r"), d = as.Date("2013-01-01") + 0:2, v = 1:3)
  cases <- list(
    list(quote(list(bad = if (g == "q") "x" else v)),
         "j column 'bad' is of type 'character' for the group with g = q, but of type 'integer' in the groups before it"),
    list(quote(list(bad = if (g == "r") list(1) else v)),
         "j column 'bad' is of type 'list' for the group with g = r, but of type 'integer'"),
    list(quote(list(w = if (g == "q") v else factor("a"))),
         "j column 'w' is of type 'integer' for the group with g = q, but a factor in the groups before it"),
    list(quote(list(w = if (g == "q") as.POSIXct(d) else d)),
         "j column 'w' is of class 'POSIXct' for the group with g = q, but of class 'Date'"),
    list(quote(list(w = if (g == "q") 1 else d)),
         "is of type 'double' for the group with g = q, but of class 'Date'")
  )
  for (case in cases)
    expect_error(eval(bquote(group_eval(tbl, "g", .(case[[1]])))), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  err <- tryCatch(group_eval(tbl, c("d", "g"), list(x = if (v == 3L) "s" else v)), error = identity)
  expect_match(conditionMessage(err), "group with d = 2013-01-03, g = r", fixed = TRUE)
  expect_identical(deparse(conditionCall(err)[[1]]), "group_eval")
})

# ---- refusals ---------------------------------------------------------------

test_that("keys and joins that cannot be compared are refused with their columns named", {
  x <- data.frame(k = c(1, 2), s = c("a", "b"), d = as.Date("2013-01-01") + 0:1,
                  t = as.POSIXct("2013-01-01", tz = "UTC") + 0:1, z = complex(2))
  x$l <- list(1, 2)
  expect_error(set_key(x, "z"), "key column 'z' is of type complex; key columns must be logical, integer, double, character, factor, Date, POSIXct, difftime or integer64", fixed = TRUE)
  expect_error(group_eval(x, "l", list(1)), "by column 'l' is of type list", fixed = TRUE)
  set_key(x, "d")
  cases <- list(
    list(data.frame(d = 1), "join column 'd' of `i` is of type double but key column 'd' of `x` is a Date"),
    list(data.frame(d = x$t[1]), "join column 'd' of `i` is a POSIXct but key column 'd' of `x` is a Date"),
    list(data.frame(d = "2013-01-01"), "join column 'd' of `i` is of type character but key column 'd' of `x` is a Date")
  )
  for (case in cases) expect_error(key_lookup(x, case[[1]]), case[[2]], fixed = TRUE)
  set_key(x, "s")
  expect_error(key_lookup(x, data.frame(s = 1)), "join column 's' of `i` is of type double but key column 's' of `x` is of type character", fixed = TRUE)
  expect_error(key_lookup(x, data.frame(s = "a"), roll = "nearest"),
               "`roll = \"nearest\"` needs a last join column with a distance (a number, Date, POSIXct, difftime or integer64); key column 's' of `x` is of type character", fixed = TRUE)
  expect_error(key_lookup(x, data.frame(s = "a"), roll = "forward", roll_limit = 2),
               "a finite `roll_limit` needs a last join column with a distance", fixed = TRUE)
  for (bad in list(-1, NA, c(1, 2), "1"))
    expect_error(key_lookup(x, data.frame(s = "a"), roll_limit = bad),
                 "`roll_limit` must be one number, 0 or more", fixed = TRUE)
  expect_identical(key_lookup(x, data.frame(s = "a"), roll = "forward")$first, 1L)
})

test_that("the typed entry points survive gctorture on small inputs", {
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_GCTORTURE")), "gctorture pass switched off here")
  # In a child process: its small heap keeps a collection per allocation cheap.
  expect_same_under_gctorture("typed keys", setup = quote({
    x <- data.frame(s = c("b", "a", NA, "a"), d = c(2, NaN, 1, 0), f = factor(c("u", "v", "u", "w")))
    keyed <- x[order(x$s, x$d, na.last = FALSE, method = "radix"), ]
    attr(keyed, "sorted") <- c("s", "d")
  }), hostile_cases(
    "set_key" = set_key(x, c("s", "d")),
    "nearest roll" = key_lookup(keyed, data.frame(s = c("a", "c"), d = c(0.5, 1)), roll = "nearest"),
    "typed group values" = group_eval(x, "s", list(f = if (.N > 1L) factor("z") else f[1], d = max(d)))
  ))
  x <- data.frame(s = c("b", "a", NA, "a"), d = c(2, NaN, 1, 0), f = factor(c("u", "v", "u", "w")))
  set_key(x, c("s", "d"))
  expect_identical(key_lookup(x, data.frame(s = c("a", "c"), d = c(0.5, 1)), roll = "nearest")$first,
                   c(3L, NA))
  expect_identical(group_eval(x, "s", list(f = if (.N > 1L) factor("z") else f[1], d = max(d)))$f,
                   factor(c("u", "z", "u"), levels = c("u", "v", "w", "z")))
})

test_that("strings made into their key forms survive gctorture", {
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_GCTORTURE")), "gctorture pass switched off here")
  expect_same_under_gctorture("key forms", setup = quote({
    s <- c("\xff\xfe", "<ff><fe>", "\xc3\xa9", iconv("\u00e9", "UTF-8", "latin1"), "b", NA, "\xff\xfe")
    tbl <- data.frame(s = s, v = seq_along(s))
    keyed <- data.frame(k = factor(c("b", "\xc3\xa9", "\xff\xfe")), v = 1:3)
    attr(keyed, "sorted") <- "k"
    b <- "\xc3\xa9"
    Encoding(b) <- "bytes"
    marked <- data.frame(s = c(b, "\u00e9", "\xff\xfe", b, "\u00e9"), t = c(2L, 1L, 3L, 1L, 2L))
    levelled <- data.frame(f = factor(c("\u00e9", "a")))
  }), hostile_cases(
    "counted groups" = group_eval(tbl, "s", list(n = .N, s = sum(v))),
    "groups in key order" = group_eval(tbl, "s", list(f = v[1L])),
    "factor key" = key_lookup(keyed, data.frame(k = s)),
    "string key" = set_key(tbl, "s"),
    "bytes beside their text" = set_key(marked, c("s", "t")),
    "level of another encoding" = set_cols(levelled, "f", c("\xc3\xa9", iconv("\u00e9", "UTF-8", "latin1")))
  ))
})

test_that("keysearch reports arguments the R side never builds as internal errors", {
  search <- function(icols = list(1:3), xcols = list(1:3), kinds = 0L, roll = 0L, limit = Inf)
    kv_call("keysearch", icols, xcols, kinds, roll, limit)
  cases <- list(
    list(quote(search(icols = list())), "icols and xcols must be lists of equal length"),
    list(quote(search(kinds = 7L)), "kind code 7 of column 1 is unknown"),
    list(quote(search(roll = 5L)), "roll must be one integer code from 0 to 4"),
    list(quote(search(icols = list(c(1, 2, 3)))), "column 1 of icols is of type 'double', which kind code 0"),
    list(quote(search(icols = list(1:2, 1:3), kinds = c(0L, 0L))), "icols and xcols must be lists of equal length")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), paste0("^korvane internal error in key_search\\.cpp:[0-9]+: keysearch: ",
                                         case[[2]]))
})

test_that("a missing string in i matches nothing, even a factor key's NA level", {
  x <- data.frame(k = addNA(factor(c("b", NA, "a"))), v = 1:3)
  set_key(x, "k")
  probes <- list(
    character = c(NA, "a", "b"),
    factor = factor(c(NA, "a", "b")),
    "factor of other levels" = factor(c(NA, "a", "b"), levels = c("b", "a"))
  )
  for (name in names(probes)) {
    got <- key_lookup(x, data.frame(k = probes[[name]]), roll = "forward")
    expect_identical(got$first, c(NA, 1L, 2L), info = name)
    expect_identical(key_join(x, data.frame(k = probes[[name]]), how = "inner")$v, c(3L, 1L),
                     info = name)
  }
  # The NA level is a value of its own where i has it too.
  expect_identical(key_lookup(x, data.frame(k = addNA(factor(NA))))$first, 3L)
})

test_that("a classed column that cannot be a key is named by its class", {
  x <- data.frame(k = c(1, 2))
  set_key(x, "k")
  odd <- structure(list(k = structure(1, class = "gauge")), names = "k", class = "data.frame",
                   row.names = 1L)
  cases <- list(
    list(data.frame(k = I(c(1, 2))), "join column 'k' of `i` is of class 'AsIs' (type double) but key column 'k' of `x` is of type double"),
    list(odd, "join column 'k' of `i` is of class 'gauge' (type double) but key column 'k'")
  )
  for (case in cases) expect_error(key_lookup(x, case[[1]]), case[[2]], fixed = TRUE)
})

test_that("set_key names a classed column that cannot be a key by its class", {
  expect_error(set_key(data.frame(k = I(c(3, 1, 2))), "k"),
               "key column 'k' is of class 'AsIs' (type double); key columns must be", fixed = TRUE)
})

test_that("random mixes of strings of the same bytes under every mark sort as one strict order in every key path", {
  # Orders that are not strict (a tie between two keys, or a < b < c with
  # c < a) let a sort leave any arrangement of the tied rows; only mixes of
  # three marks over shared bytes, in rows of random order, show it.
  bytes <- list(as.raw(0x61), as.raw(c(0xc3, 0xa9)), as.raw(0xe9), as.raw(0xff), as.raw(0xc3))
  make <- function() {
    s <- rawToChar(unlist(bytes[sample.int(length(bytes), sample(1:3, 1L), TRUE)]))
    Encoding(s) <- sample(c("UTF-8", "latin1", "bytes", "unknown"), 1L)
    s
  }
  # The order promised, worked out from the bytes: those of the UTF-8 text
  # (text first), then a native string that is not text, then bytes; NA
  # ("") before all. Plain ASCII labels, which base R sorts by their bytes.
  label <- function(k) vapply(k, function(s) {
    if (is.na(s)) return("")
    mark <- switch(Encoding(s), bytes = 2L, unknown = if (validUTF8(s)) 0L else 1L, 0L)
    raw <- if (Encoding(s) == "latin1") charToRaw(enc2utf8(s)) else charToRaw(s)
    paste(paste(as.character(raw), collapse = ""), mark)
  }, "", USE.NAMES = FALSE)
  set.seed(41)
  for (run in 1:25) {
    pool <- c(unique(replicate(12L, make())), NA)
    n <- sample(30:150, 1L)
    tbl <- data.frame(row = seq_len(n), t = sample.int(4L, n, TRUE))
    tbl$k <- pool[sample.int(length(pool), n, TRUE)]
    id <- label(tbl$k)
    want <- order(id, tbl$t, method = "radix")
    runs <- rle(id[want])
    keyed <- copy_table(tbl)
    set_key(keyed, c("k", "t"))
    expect_identical(keyed$row, want, info = run)
    # Keyed again from its own order: the check of that order agrees.
    set_key(keyed, c("k", "t"))
    expect_identical(keyed$row, want, info = run)
    probe <- data.frame(row = seq_along(pool))
    probe$k <- pool
    found <- key_lookup(keyed, probe, on = "k")
    hit <- match(label(pool), runs$values)
    last <- cumsum(runs$lengths)[hit]
    first <- last - runs$lengths[hit] + 1L
    first[is.na(pool) | is.na(hit)] <- NA
    last[is.na(pool) | is.na(hit)] <- NA
    expect_identical(c(found$first, found$last), as.integer(c(first, last)), info = run)
    for (native in c(TRUE, FALSE)) {
      got <- run_path(tbl, "k", quote(list(n = .N)), native = native)$value
      expect_identical(label(got$k), runs$values, info = run)
      expect_identical(got$n, runs$lengths, info = run)
    }
  }
})
