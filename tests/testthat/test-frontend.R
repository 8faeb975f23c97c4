# The R front end against base R on random tables.

# ---- grouped evaluation ----------------------------------------------------

test_that("grouped sums and counts match base R for integer, factor and logical keys", {
  set.seed(1)
  tbl <- random_table(500)
  for (key in c("g", "f", "b")) {
    got <- group_eval(tbl, key, list(total = sum(x), n = .N, mean_y = mean(y)))
    parts <- split(seq_len(nrow(tbl)), tbl[[key]])
    expect_identical(names(got), c(key, "total", "n", "mean_y"), info = key)
    expect_identical(got$total, unname(vapply(parts, function(r) sum(tbl$x[r]), 0L)), info = key)
    expect_identical(got$n, unname(lengths(parts)), info = key)
    expect_equal(got$mean_y, unname(vapply(parts, function(r) mean(tbl$y[r]), 0)), info = key)
    keys <- sort(unique(tbl[[key]]))
    expect_identical(got[[key]], keys, info = key)
  }
  # Grouping by a logical key must not write into R's shared TRUE and FALSE.
  expect_identical(c(TRUE, FALSE)[c(1L, 2L, 1L)], c(TRUE, FALSE, TRUE))
  expect_identical(c(FALSE, TRUE)[2L], TRUE)
})

test_that("grouping by two keys matches aggregate(), keyed or not", {
  set.seed(2)
  tbl <- random_table(800)
  expected <- aggregate(cbind(total = x) ~ f + g, data = tbl, FUN = sum)
  expected <- plain_rows(expected[order(expected$f, expected$g), c("f", "g", "total")])
  got <- group_eval(tbl, c("f", "g"), list(total = sum(x)))
  expect_identical(got, expected)

  keyed <- copy_table(tbl)
  set_key(keyed, c("f", "g"))
  expect_identical(group_eval(keyed, c("f", "g"), list(total = sum(x))), expected)
  # A key prefix also groups in place.
  expect_identical(group_eval(keyed, "f", list(n = .N))$n, as.vector(table(tbl$f)))
  # A key that base R left out of date is not trusted.
  stale <- copy_table(keyed)
  stale$f <- rev(stale$f)
  expect_identical(group_eval(stale, "f", list(n = .N))$n, as.vector(table(tbl$f)))
})

test_that("groups see .SD, .BY, .N and their columns by name, and results stack", {
  tbl <- data.frame(g = c(2L, 1L, 2L, 1L, 2L), x = 1:5, s = c("a", "b", "c", "d", "e"),
                    stringsAsFactors = FALSE)
  got <- group_eval(tbl, "g", list(first_two = head(x, 2), s = head(.SD$s, 2),
                                   by = .BY$g, n = .N))
  expect_identical(got, data.frame(g = c(1L, 1L, 2L, 2L), first_two = c(2L, 4L, 1L, 3L),
                                   s = c("b", "d", "a", "c"), by = c(1L, 1L, 2L, 2L),
                                   n = c(2L, 2L, 3L, 3L), stringsAsFactors = FALSE))
  # Assignments inside j stay local to one group.
  expect_identical(group_eval(tbl, "g", { x[1] <- 0L; list(s = sum(x)) })$s, c(4L, 8L))
  # Columns reached indirectly are there too.
  expect_identical(group_eval(tbl, "g", list(m = max(get("x"))))$m, c(4L, 5L))
  # An atomic value is one unnamed column; a group may give no rows.
  expect_identical(group_eval(tbl, "g", sum(x))$V1, c(6L, 9L))
  sparse <- group_eval(tbl, "g", if (.N < 3) list(x = x))
  expect_identical(sparse, data.frame(g = c(1L, 1L), x = c(2L, 4L)))
})

test_that("results longer than the first guess grow and come back exact", {
  set.seed(3)
  tbl <- random_table(300, groups = 20L)
  expected <- plain_rows(tbl[order(tbl$g), c("g", "x")])
  for (rows in list(NULL, 0, 1, 5000)) {
    got <- group_eval(tbl, "g", list(x = x), sd_cols = "x", alloc_rows = rows)
    expect_identical(got, expected, info = paste("alloc_rows", format(rows)))
  }
})

test_that("factor keys keep their levels, and drop = FALSE keeps empty groups", {
  set.seed(4)
  lv <- c("w", "v", "u", "t", "s")
  # The first and a middle level have no rows.
  tbl <- data.frame(f = factor(sample(c("v", "t", "s"), 60, replace = TRUE), levels = lv),
                    x = sample.int(9L, 60, replace = TRUE))
  kept <- group_eval(tbl, "f", list(total = sum(x), n = .N), drop = FALSE)
  expect_identical(kept$f, factor(lv, levels = lv))
  expect_identical(kept$n, as.vector(table(tbl$f)))
  expect_identical(kept$total, unname(vapply(split(tbl$x, tbl$f), sum, 0L)))

  dropped <- group_eval(tbl, "f", list(total = sum(x)))
  expect_identical(dropped$f, factor(c("v", "t", "s"), levels = lv))

  # Two factor keys: every combination, in level order.
  tbl$h <- factor(sample(c("a", "b"), 60, replace = TRUE), levels = c("a", "b", "c"))
  grid <- group_eval(tbl, c("f", "h"), list(n = .N), drop = FALSE)
  expect_identical(nrow(grid), 15L)
  expect_identical(grid$n, as.vector(t(table(tbl$f, tbl$h))))
})

test_that("missing key values form the first group", {
  tbl <- data.frame(g = c(3L, NA, 1L, NA, 3L), x = c(1L, 2L, 4L, 8L, 16L))
  expect_identical(group_eval(tbl, "g", list(x = sum(x))),
                   data.frame(g = c(NA, 1L, 3L), x = c(10L, 4L, 17L)))
  f <- factor(c("b", NA, "a", "b"), levels = c("a", "b"))
  got <- group_eval(data.frame(f = f, x = 1:4), "f", list(n = .N), drop = FALSE)
  expect_identical(got$f, factor(c(NA, "a", "b"), levels = c("a", "b")))
  expect_identical(got$n, c(1L, 1L, 2L))
})

test_that("a table without rows gives a result without rows, typed by j", {
  tbl <- random_table(10)[0, ]
  got <- group_eval(tbl, "f", list(total = sum(x), label = "k"))
  expect_identical(got, data.frame(f = tbl$f, total = integer(0), label = character(0),
                                   stringsAsFactors = FALSE))
  # With drop = FALSE every level is a group, each of no rows.
  kept <- group_eval(tbl, "f", list(n = .N, total = sum(x)), drop = FALSE)
  expect_identical(kept, data.frame(f = factor(levels(tbl$f), levels = levels(tbl$f)),
                                    n = integer(5), total = integer(5)))
})

test_that("grouped evaluation leaves the table and the expression's objects alone", {
  set.seed(5)
  tbl <- random_table(50)
  before <- copy_table(tbl)
  shared <- list(a = 1:2, b = integer(0))
  got <- group_eval(tbl, "g", shared)
  expect_identical(shared, list(a = 1:2, b = integer(0)))
  expect_identical(got$b, rep(NA_integer_, 2L * length(unique(tbl$g))))
  group_eval(tbl, "f", list(s = paste(s, collapse = ""), y = sum(y)))
  expect_identical(tbl, before)

  # j that deletes a column of the table it groups cannot pull that column
  # away from under the later groups.
  doomed <- copy_table(tbl)
  got <- group_eval(doomed, "g", {
    if ("y" %in% names(doomed)) set_cols(doomed, "y", NULL)
    list(y = sum(y))
  })
  expect_identical(names(doomed), setdiff(names(tbl), "y"))
  expect_equal(got$y, unname(vapply(split(tbl$y, tbl$g), sum, 0)))
})

test_that("grouped evaluation survives gctorture on a small table", {
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_GCTORTURE")), "gctorture pass switched off here")
  expect_same_under_gctorture("group_eval", setup = quote({
    set.seed(6)
    tbl <- data.frame(g = sample.int(3L, 12L, replace = TRUE), x = sample.int(100L, 12L, replace = TRUE),
                      s = sample(c("p", "q", NA), 12L, replace = TRUE))
  }), hostile_cases(
    "values and the first cell of another value" = group_eval(tbl, "g", list(s = sum(x), t = head(s, 1)))
  ))
})

test_that("grouped evaluation refuses bad arguments with clear messages", {
  tbl <- data.frame(g = 1:3, d = c(1.5, 2, 3), z = complex(3), f = factor(1:3))
  cases <- list(
    list(quote(group_eval(tbl, "z", sum(g))), "by column 'z' is of type complex"),
    list(quote(group_eval(tbl, "nope", 1)), "not have: 'nope'"),
    list(quote(group_eval(tbl, c("g", "g"), 1)), "more than once"),
    list(quote(group_eval(tbl, "g", 1, sd_cols = "z")), "column 'z' is of type complex"),
    list(quote(group_eval(tbl, "g")), "`j` is missing"),
    list(quote(group_eval(tbl, "g", 1, sd_cols = "d", drop = FALSE)), "must be a factor"),
    list(quote(group_eval(list(1:2, 1:3), 1, 1)), "needs a name"),
    list(quote(group_eval(list(a = 1:2, b = 1:3), "a", 1)), "differ in length"),
    list(quote(group_eval(tbl, "g", 1, sd_cols = "d", alloc_rows = -1)), "alloc_rows")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   info = deparse(case[[1]]))
  expect_error(group_eval(tbl, "g", sum, sd_cols = "d"), "the first group gave a value of type builtin")
  expect_error(group_eval(tbl, "g", if (g == 1L) list(1L) else 2L, sd_cols = "d"),
               "every group must give a list or NULL; one gave a value of type integer")
  expect_error(group_eval(tbl, "g", list(NULL), sd_cols = "d"), "j column 'V1' is NULL")
})

# ---- keys and keyed lookup --------------------------------------------------

test_that("set_key sorts the table in place and records the key", {
  set.seed(7)
  tbl <- random_table(200)
  expected <- plain_rows(tbl[order(tbl$f, tbl$g, na.last = FALSE), ])
  alias <- tbl
  set_key(tbl, c("f", "g"))
  expect_identical(attr(tbl, "sorted"), c("f", "g"))
  attr(alias, "sorted") <- NULL
  expect_identical(alias, expected)
  expect_error(set_key(tbl, list(1)), "must be column names or numbers")
  tbl$z <- as.complex(tbl$y)
  expect_error(set_key(tbl, "z"), "key column 'z' is of type complex")
})

test_that("key_lookup finds first and last rows like match() and findInterval()", {
  set.seed(8)
  x <- data.frame(k = sample(c(NA, seq(2L, 60L, 2L)), 300, replace = TRUE), v = runif(300))
  set_key(x, "k")
  i <- data.frame(k = sample(c(NA, 0:65), 400, replace = TRUE))
  exact_first <- match(i$k, x$k, incomparables = NA)
  exact_last <- nrow(x) + 1L - match(i$k, rev(x$k), incomparables = NA)
  got <- key_lookup(x, i)
  expect_identical(got, data.frame(first = exact_first, last = exact_last))
  expect_identical(key_lookup(x, i, nomatch = 0)$first,
                   ifelse(is.na(exact_first), 0L, exact_first))

  # Rolling: the last row below a missed value; a roll never lands on a row
  # whose key is NA.
  below <- findInterval(i$k, x$k[!is.na(x$k)]) + sum(is.na(x$k))
  below[below == sum(is.na(x$k)) | is.na(i$k)] <- NA
  forward <- key_lookup(x, i, roll = "forward")
  expect_identical(forward$first, ifelse(is.na(exact_first), below, exact_first))
  expect_identical(forward$last, ifelse(is.na(exact_first), below, exact_last))
  within <- key_lookup(x, i, roll = "within")
  past_end <- !is.na(i$k) & i$k > max(x$k, na.rm = TRUE)
  expect_identical(within$first, ifelse(past_end, NA, forward$first))

  # A sorted i (searched from the carried bound) gives the same answers.
  sorted_i <- plain_rows(i[order(i$k, na.last = FALSE), , drop = FALSE])
  set_key(sorted_i, "k")
  expect_identical(key_lookup(x, sorted_i, roll = "forward"),
                   plain_rows(forward[order(i$k, na.last = FALSE), ]))
})

test_that("key_lookup joins on two keys with factor levels in another order", {
  set.seed(9)
  x <- data.frame(f = factor(sample(c("a", "b", "c"), 100, replace = TRUE)),
                  g = sample.int(10L, 100, replace = TRUE))
  set_key(x, c("f", "g"))
  i <- data.frame(f = factor(sample(c("c", "z", "a"), 50, replace = TRUE), levels = c("z", "c", "a")),
                  g = sample.int(12L, 50, replace = TRUE))
  key_x <- paste(x$f, x$g)
  key_i <- paste(i$f, i$g)
  got <- key_lookup(x, i)
  expect_identical(got$first, match(key_i, key_x))
  expect_identical(got$last, nrow(x) + 1L - match(key_i, rev(key_x)))
  # Joining on the first key column only.
  expect_identical(key_lookup(x, i, on = "f")$first, match(as.character(i$f), as.character(x$f)))
})

test_that("key_lookup refuses tables it cannot search", {
  x <- data.frame(k = 1:3, d = c(1, 2, 3), b = c(TRUE, FALSE, TRUE))
  i <- data.frame(k = 2L, d = "2", b = TRUE, f = factor("a"))
  expect_error(key_lookup(x, i), "`x` has no key", fixed = TRUE)
  attr(x, "sorted") <- "k"
  expect_error(key_lookup(x, i, on = "d"), "join column 'd' of `i` is of type character but key column 'k'")
  expect_error(key_lookup(x, i, on = "b"), "join column 'b' of `i` is of type logical but key column 'k'")
  expect_error(key_lookup(x, i, on = "f"), "is a factor but key column 'k'")
  expect_error(key_lookup(x, i, on = c("k", "k")), "must name 1 column of `i`, for the key column", fixed = TRUE)
  expect_error(key_lookup(x, i, roll = "sideways"), "should be one of")
  expect_error(key_lookup(x, i, nomatch = 5), "`nomatch` must be NA or 0")
  x$k <- c(3L, 1L, 2L)   # base R keeps the stale key
  expect_error(key_lookup(x, i), "the key of `x` (k) is out of date", fixed = TRUE)
  # A "sorted" attribute that names no columns once each is no key: it is
  # named as what it is, by every call that reads the key, never blamed on
  # `on` or on the rows.
  x$k <- 1:3
  records <- list(list("k"), c("k", "k"), factor("k"), 1L, NA_character_, character(0), c("k", "gone"))
  for (record in records) {
    attr(x, "sorted") <- record
    calls <- list(quote(key_lookup(x, i)), quote(key_join(x, i)), quote(join_update(x, i, "d")))
    for (call in calls) {
      err <- tryCatch(eval(call), error = identity)
      expect_match(conditionMessage(err), "the key recorded on `x` (its \"sorted\" attribute, ", fixed = TRUE,
                   info = paste(deparse(call), deparse(record)))
      expect_identical(conditionCall(err)[[1L]], call[[1L]], info = paste(deparse(call), deparse(record)))
    }
  }
  expect_identical(x$d, c(1, 2, 3))
})

test_that("messages name the table that lacks a column and the kind of value refused", {
  x <- data.frame(k = 1:3, v = c(1, 2, 3))
  set_key(x, "k")
  i <- data.frame(k = 2L, w = 5)
  cases <- list(
    list(quote(key_lookup(x, i, on = "zz")), "`on` names columns that `i` does not have: 'zz'"),
    list(quote(key_join(x, i, on = "zz")), "`on` names columns that `i` does not have: 'zz'"),
    list(quote(join_update(x, i, "v", from = "zz")), "`from` names columns that `i` does not have: 'zz'"),
    list(quote(set_cols(x, "v", 0, rows = 2.7)), "`rows` must hold whole row numbers between 1 and 3"),
    list(quote(set_cols(x, "v", 0, rows = as.Date("2020-01-01"))), "not of class 'Date'"),
    list(quote(reorder_rows(x, structure(3:1, class = "Date"))), "`order` must be row numbers, not of class 'Date'"))
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
})

# ---- assignment by reference ----------------------------------------------

test_that("set_cols writes whole columns and rows in place, like base R does on a copy", {
  set.seed(10)
  tbl <- random_table(40)
  base <- copy_table(tbl)
  alias <- tbl
  rows <- sample.int(40L, 12L)
  set_cols(tbl, "x", c(-1L, -2L, -3L), rows = rows)
  base$x[rows] <- c(-1L, -2L, -3L)
  mask <- tbl$y > 0
  set_cols(tbl, c("y", "s"), list(0, "pos"), rows = mask)
  base$y[mask] <- 0
  base$s[mask] <- "pos"
  set_cols(tbl, "g", rev(tbl$g))
  base$g <- rev(base$g)
  expect_identical(tbl, base)
  # By reference: every holder of the table sees the writes.
  expect_identical(alias, base)
  # An empty row set writes nothing, rather than whole columns.
  set_cols(tbl, "x", 0L, rows = integer(0))
  set_cols(tbl, "x", 0L, rows = rep(FALSE, 40))
  expect_identical(tbl$x, base$x)
})

test_that("set_cols adds and deletes columns and rebinds the caller's variable", {
  tbl <- data.frame(a = 1:3, b = c("u", "v", "w"), c = c(1.5, 2.5, 3.5), stringsAsFactors = FALSE)
  set_cols(tbl, c("d", "e"), list(10L, c("p", "q", "r")))
  expect_identical(tbl, data.frame(a = 1:3, b = c("u", "v", "w"), c = c(1.5, 2.5, 3.5),
                                   d = 10L, e = c("p", "q", "r"), stringsAsFactors = FALSE))
  set_cols(tbl, c("b", "d"), NULL)
  expect_identical(names(tbl), c("a", "c", "e"))
  expect_identical(tbl$e, c("p", "q", "r"))
  # A table reached through an expression comes back as the result.
  holder <- list(t = tbl)
  out <- set_cols(holder$t, "z", 0L)
  expect_identical(out$z, c(0L, 0L, 0L))
})

test_that("set_cols writes strings into factor columns by level, adding new levels", {
  tbl <- data.frame(f = factor(c("a", "b", "a", "c")))
  set_cols(tbl, "f", c("c", "new"), rows = c(1L, 2L))
  expect_identical(as.character(tbl$f), c("c", "new", "a", "c"))
  expect_identical(levels(tbl$f), c("a", "b", "c", "new"))
})

test_that("writing a key column drops the key; writing another keeps it", {
  tbl <- data.frame(k = c(3L, 1L, 2L), v = 1:3)
  set_key(tbl, "k")
  set_cols(tbl, "v", 0L, rows = 1L)
  expect_identical(attr(tbl, "sorted"), "k")
  set_cols(tbl, "k", 9L, rows = 1L)
  expect_null(attr(tbl, "sorted"))

  # Base R keeps the key when it deletes a key column; a column added
  # under that name is not in key order for it.
  for (value in list(c(3L, 1L, 2L), 2L)) {
    tbl <- data.frame(k = c(3L, 1L, 2L), v = 1:3)
    set_key(tbl, "k")
    tbl$k <- NULL
    set_cols(tbl, "k", value)
    expect_null(attr(tbl, "sorted"), info = length(value))
  }
})

test_that("set_cols refuses bad targets and rows with clear messages", {
  tbl <- data.frame(a = 1:3, b = 4:6)
  cases <- list(
    list(quote(set_cols(tbl, "a", 1L, rows = 4)), "between 1 and 3"),
    list(quote(set_cols(tbl, "a", 1L, rows = c(1, NA))), "between 1 and 3"),
    list(quote(set_cols(tbl, "a", 1L, rows = 1.5)), "between 1 and 3"),
    list(quote(set_cols(tbl, "a", 1L, rows = c(TRUE, FALSE))), "one element per row (3), not 2"),
    list(quote(set_cols(tbl, "a", 1L, rows = "1")), "row numbers or a logical row mask"),
    list(quote(set_cols(tbl, c("a", "a"), 1L)), "more than once"),
    list(quote(set_cols(tbl, "zz", NULL)), "has no column 'zz'"),
    list(quote(set_cols(tbl, "a", NULL, rows = 1)), "leave `rows` out"),
    list(quote(set_cols(tbl, 3, 1L)), "between 1 and 2"),
    list(quote(set_cols(tbl, "a")), "`value` is missing"),
    list(quote(set_cols(list(), "a", 1L)), "has no columns")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   info = deparse(case[[1]]))
  expect_identical(tbl, data.frame(a = 1:3, b = 4:6))
})

# ---- reorder, copy, pair files --------------------------------------------

test_that("reorder_rows moves every column's rows in place like base subsetting", {
  set.seed(11)
  tbl <- random_table(100)
  tbl$l <- as.list(seq_len(100))
  perm <- sample.int(100L)
  expected <- plain_rows(tbl[perm, ])
  alias <- tbl
  before <- tbl
  attr(tbl, "sorted") <- "g"
  same_table <- tbl
  reorder_rows(tbl, as.numeric(perm))
  expect_null(attr(tbl, "sorted"))
  expect_identical(tbl, expected)
  expect_identical(same_table, expected)
  # attr<- gave tbl a list of its own, so alias is another object: unchanged.
  expect_identical(alias, before)
})

test_that("reorder_rows refuses anything but a permutation of the rows", {
  tbl <- data.frame(a = 1:4, b = letters[1:4])
  for (bad in list(c(1L, 2L, 3L), c(1L, 1L, 2L, 3L), c(1L, 2L, 3L, 5L), c(1, 2, 3, NA),
                   c(1, 2, 3, 4.5))) {
    expect_error(reorder_rows(tbl, bad), "`order`", info = deparse(bad))
  }
  expect_error(reorder_rows(tbl, letters[1:4]), "must be row numbers")
  expect_identical(tbl, data.frame(a = 1:4, b = letters[1:4]))
})

test_that("copy_table makes a table that in-place writes do not share", {
  tbl <- data.frame(a = 1:3)
  snapshot <- copy_table(tbl)
  set_cols(tbl, "a", 0L, rows = 2L)
  expect_identical(snapshot$a, 1:3)
  expect_error(copy_table(globalenv()))
})

test_that("read_pairs reads a pair file as base R reads the same file", {
  # Spelled out: the reader's own test helpers define a read_pairs() too.
  set.seed(12)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  a <- sample(-1000:1000, 250, replace = TRUE)
  b <- sample(-1000:1000, 250, replace = TRUE)
  writeLines(paste0(a, ",", b), path)
  got <- korvane::read_pairs(path, c("from", "to"))
  expected <- read.csv(path, header = FALSE, col.names = c("from", "to"))
  expect_identical(got, expected)
  writeLines(character(0), path)
  expect_identical(korvane::read_pairs(path), data.frame(V1 = integer(0), V2 = integer(0)))

  expect_error(korvane::read_pairs(file.path(tempdir(), "no-such-file")), "there is no file")
  expect_error(korvane::read_pairs(tempdir()), "is a folder, not a file")
  expect_error(korvane::read_pairs(c("a", "b")), "one file name")
  expect_error(korvane::read_pairs(path, "one"), "two column names")
  # A file there but not readable is not "not found" (root reads every file).
  if (Sys.info()[["effective_user"]] != "root") {
    Sys.chmod(path, "000")
    expect_error(korvane::read_pairs(path), "cannot read '.*': permission denied")
  }
})

# ---- values the R functions convert or refuse -----------------------------

test_that("factor columns take NA as a missing cell, not a level", {
  for (value in list(NA_character_, factor(NA), factor(c(NA, "b")))) {
    d <- data.frame(f = factor(c("a", "b")))
    rows <- seq_along(value)
    set_cols(d, "f", value, rows = rows)
    expect_identical(levels(d$f), c("a", "b"), info = deparse(value))
    expect_identical(as.character(d$f), c(NA, if (length(rows) == 1L) "b" else "b"),
                     info = deparse(value))
  }
})

test_that("equal text in latin1 and UTF-8 is one factor level", {
  utf8 <- "caf\u00e9"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  d <- data.frame(f = factor(c(utf8, utf8)))
  set_cols(d, "f", latin1, rows = 2L)
  expect_identical(nlevels(d$f), 1L)
  expect_identical(unclass(d$f)[1:2], c(1L, 1L))
  d <- data.frame(f = factor(c("x", "x")))
  set_cols(d, "f", c(latin1, utf8), rows = 1:2)
  expect_identical(levels(d$f), c("x", utf8))
})

test_that("classed columns take values in their own terms or refuse them", {
  at <- as.POSIXct("2020-01-02 03:04:05", tz = "UTC")
  day <- as.Date("2021-05-06")
  cases <- list(
    list(col = at + 0:1, value = day, expect = c(as.POSIXct(day), at + 1)),
    list(col = at + 0:1, value = "2022-01-01 00:00:00", expect = c(as.POSIXct("2022-01-01", tz = "UTC"), at + 1)),
    list(col = day + 0:1, value = at, expect = c(as.Date(at), day + 1)),
    list(col = day + 0:1, value = "2000-02-29", expect = c(as.Date("2000-02-29"), day + 1)),
    list(col = day + 0:1, value = NA, expect = c(as.Date(NA), day + 1)),
    list(col = as.difftime(c(1, 2), units = "hours"), value = as.difftime(30, units = "mins"),
         expect = as.difftime(c(0.5, 2), units = "hours"))
  )
  for (case in cases) {
    d <- data.frame(x = 1:2)
    d$v <- case$col
    set_cols(d, "v", case$value, rows = 1L)
    expect_equal(as.numeric(d$v), as.numeric(case$expect), info = deparse(case$value))
    expect_identical(class(d$v), class(case$col))
  }
  d <- data.frame(x = 1:2)
  d$t <- at + 0:1
  d$d <- day + 0:1
  expect_error(set_cols(d, "t", 5, rows = 1L), "column 't' is a date-time")
  expect_error(set_cols(d, "d", 5, rows = 1L), "column 'd' is a Date")
  expect_identical(d$t, at + 0:1)
})

test_that("complex numbers, text into a classed number column, broken-down times and NULL with rows are taken or refused before a write", {
  skip_if_not_installed("bit64")
  at <- as.POSIXct("2020-01-02 03:04:05", tz = "UTC")
  fresh <- function() {
    d <- data.frame(a = 1:3, b = c(1.5, 2, 3), l = c(TRUE, FALSE, NA), t = at + 0:2,
                    day = as.Date("2021-05-06") + 0:2)
    d$cells <- list(1, "x", 2)
    d$u <- structure(c(1.5, 2, 3), class = "measure")
    d$big <- bit64::as.integer64(c(5, 6, 7))
    d
  }
  refused <- list(
    list(quote(set_cols(d, c("a", "b"), list(9L, 1+2i), rows = 1L)),
         "`value` for column 'b' is complex but the column is double; 1+2i (element 1) has an imaginary part"),
    list(quote(set_cols(d, c("a", "l"), list(9L, c(0i, 3i)), rows = 1:2)),
         "`value` for column 'l' is complex but the column is logical; 0+3i (element 2)"),
    list(quote(set_cols(d, c("a", "u"), list(9L, c("4", "abc")), rows = 2:3)),
         "`value` for column 'u' is character but the column is double; \"abc\" (element 2) does not read as a number"),
    list(quote(set_cols(d, "big", 3+0i, rows = 1L)),
         "column 'big' is a 64-bit integer (integer64); `value` must be integer64, numbers or text, not of type complex"),
    list(quote(set_cols(d, "big", as.raw(7), rows = 1L)),
         "column 'big' is a 64-bit integer (integer64); `value` must be integer64, numbers or text, not of type raw"),
    list(quote(set_cols(d, "cells", list(NULL), rows = 1L)),
         "`value` is NULL for column 'cells', which deletes whole columns; leave `rows` out"),
    list(quote(set_cols(d, c("a", "b"), list(9L, NULL), rows = 2L)),
         "`value` is NULL for column 'b', which deletes whole columns")
  )
  for (case in refused) {
    d <- fresh()
    # The complex checks came from the host inside the write: under warn = 2
    # they stopped it half done.
    old <- options(warn = 2)
    err <- tryCatch(eval(case[[1L]]), error = identity)
    options(old)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
    expect_identical(deparse(conditionCall(err)[[1L]]), "set_cols", info = deparse(case[[1L]]))
    expect_identical(d, fresh(), info = deparse(case[[1L]]))
  }
  lt <- as.POSIXlt("2022-03-03 12:00:00", tz = "UTC")
  taken <- list(
    list(quote(set_cols(d, c("a", "b"), list(9L, c(NA, 2.5+0i)), rows = 1:2)),
         function(b) { b$a[1:2] <- 9L; b$b[1:2] <- c(NA, 2.5); b }),
    list(quote(set_cols(d, "t", lt, rows = 2L)), function(b) { b$t[2L] <- lt; b }),
    list(quote(set_cols(d, "day", lt, rows = 3L)), function(b) { b$day[3L] <- as.Date("2022-03-03"); b }),
    list(quote(set_cols(d, "new", rep(lt, 3L))), function(b) { b$new <- as.POSIXct(rep(lt, 3L)); b }),
    list(quote(set_cols(d, "cells", list(list(NULL)), rows = 2L)), function(b) { b$cells[2L] <- list(NULL); b }),
    list(quote(set_cols(d, "u", " 4.5", rows = 1L)), function(b) { b$u[1L] <- 4.5; b })
  )
  for (case in taken) {
    d <- fresh()
    eval(case[[1L]])
    expect_identical(d, case[[2L]](fresh()), info = deparse(case[[1L]]))
  }
})

test_that("a data frame or a broken-down time held as a column is refused, not moved as a list", {
  # Each is a list of its columns or fields: with as many of them as the
  # table has rows it passed for a list column, and a reorder moved those.
  nested <- data.frame(x = 2:1)
  nested$n <- data.frame(p = 1:2, q = 3:4)
  lt <- as.POSIXlt(as.POSIXct(1:3, origin = "1970-01-01", tz = "UTC"))
  fields <- length(unclass(lt))
  times <- data.frame(x = rev(seq_len(fields)))
  times$t <- as.POSIXlt(as.POSIXct(seq_len(fields), origin = "1970-01-01", tz = "UTC"))
  cases <- list(
    list(nested, "column 'n' of `tbl` is a data frame"),
    list(times, "column 't' of `tbl` is a broken-down time (POSIXlt)")
  )
  for (case in cases) {
    d <- case[[1L]]
    before <- unserialize(serialize(d, NULL))
    n <- nrow(d)
    calls <- list(quote(reorder_rows(d, rev(seq_len(n)))), quote(set_key(d, "x")),
                  quote(set_cols(d, "x", 0L, rows = 1L)))
    for (call in calls) {
      expect_error(eval(call), case[[2L]], fixed = TRUE, info = deparse(call))
      expect_identical(d, before, info = deparse(call))
    }
  }
})

test_that("a grouped tibble's grouping columns are refused, so its record of the groups stays right", {
  skip_if_not_installed("dplyr")
  fresh <- function() dplyr::group_by(tibble::tibble(k = c(2L, 1L, 2L, 1L), v = 1:4), k)
  refused <- list(quote(set_cols(g, "k", 5L, rows = 1L)), quote(set_cols(g, "k", 3:6)),
                  quote(set_cols(g, c("v", "k"), NULL)))
  for (call in refused) {
    g <- fresh()
    expect_error(eval(call), "column 'k' groups the tibble", fixed = TRUE, info = deparse(call))
    expect_identical(g, fresh(), info = deparse(call))
  }
  # Other columns are written as in any table, and the groups still hold.
  g <- fresh()
  set_cols(g, "v", 0L, rows = 1L)
  set_cols(g, "w", 1)
  expected <- fresh()
  expected$v[1L] <- 0L
  expected$w <- 1
  expect_identical(as.data.frame(g), as.data.frame(expected))
  expect_identical(dplyr::group_rows(g), dplyr::group_rows(expected))
})

test_that("a new column repeated from a classed value keeps its class, as in base R", {
  values <- list(
    factor = factor("b", levels = c("a", "b")),
    Date = as.Date("2020-01-01") + 0:1,
    POSIXct = as.POSIXct("2020-01-02 03:04:05", tz = "America/New_York"),
    difftime = as.difftime(90, units = "mins"),
    custom = structure(2.5, class = "measure", unit = "kg")
  )
  if (requireNamespace("bit64", quietly = TRUE)) values$integer64 <- bit64::as.integer64("9007199254740993")
  for (name in names(values)) {
    d <- data.frame(x = 1:4)
    set_cols(d, "new", values[[name]])
    base <- data.frame(x = 1:4)
    base$new <- rep(values[[name]], length.out = 4L)
    expect_identical(d, base, info = name)
  }
})

test_that("a logical rows mask selects its TRUE rows; NA selects nothing", {
  d <- data.frame(v = 1:4)
  set_cols(d, "v", 0L, rows = c(TRUE, NA, FALSE, TRUE))
  expect_identical(d$v, c(0L, 2L, 3L, 0L))
  base <- 1:4
  base[c(TRUE, NA, FALSE, TRUE)] <- 0L
  expect_identical(d$v, base)
})

test_that("deleting every column keeps the rows, as base R does", {
  d <- data.frame(a = 1:3, b = 4:6)
  set_cols(d, c("a", "b"), NULL)
  base <- data.frame(a = 1:3, b = 4:6)
  base$a <- NULL
  base$b <- NULL
  expect_identical(dim(d), dim(base))
  expect_identical(names(d), names(base))
})

test_that("a data frame left without columns takes new columns, as in base R", {
  frames <- list(
    automatic = data.frame(a = 1:3),
    named = data.frame(a = 1:3, row.names = c("x", "y", "z")),
    subset = data.frame(a = 1:3)[c(3L, 1L), , drop = FALSE]
  )
  if (requireNamespace("tibble", quietly = TRUE)) frames$tibble <- tibble::tibble(a = 1:4)
  for (name in names(frames)) {
    d <- frames[[name]]
    set_cols(d, "a", NULL)
    set_cols(d, c("f", "v"), list(factor("u"), 0))
    base <- frames[[name]]
    base$a <- NULL
    base$f <- factor("u")
    base$v <- 0
    expect_identical(d, base, info = name)
  }
  # Named as an element, and refused as other tables are.
  e <- new.env()
  e$t <- data.frame(a = 1:2)[0L]
  set_cols(e$t, "k", 1L)
  expect_identical(e$t, data.frame(k = c(1L, 1L)))
  empty <- data.frame(a = 1:2)[0L]
  expect_error(set_cols(empty, "k", 1:3), "has 3 elements for 2 rows", fixed = TRUE)
  expect_error(set_cols(empty, "k", 1, rows = 1L), "`rows` cannot be given while adding column 'k'")
  expect_identical(empty, data.frame(a = 1:2)[0L])
})

test_that("set_cols checks every value before it writes one, in its own words", {
  d <- data.frame(a = 1:3, b = c(1, 2, 3), f = factor(c("x", "y", "x")))
  before <- copy_table(d)
  cases <- list(
    list(quote(set_cols(d, c("a", "b"), list(0L, 1:2))), "`value` for column 'b' has 2 elements for 3 rows"),
    list(quote(set_cols(d, c("a", "f"), list(0L, 1.5))), "column 'f' is a factor; `value` must be character"),
    list(quote(set_cols(d, c("a", "b"), list(0L, integer(0)))), "`value` for column 'b' has no elements"),
    list(quote(set_cols(d, "a", 1L, rows = 1:2 + 0)), NA),
    list(quote(set_cols(d, "new", 1, rows = 1L)), "`rows` cannot be given while adding column 'new'"),
    list(quote(set_cols(d, c("a", "b"), list(1L, 2, 3))), NA)
  )
  for (case in cases) {
    if (is.na(case[[2]])) next
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(deparse(conditionCall(err)[[1]]), "set_cols", info = deparse(case[[1]]))
    expect_no_match(conditionMessage(err), "RHS|maintainer|1:nrow|Type [0-9]")
    expect_identical(d, before, info = deparse(case[[1]]))
  }
  w <- tryCatch(set_cols(d, "a", 2.5, rows = 1L), warning = identity)
  expect_match(conditionMessage(w), "`value` for column 'a' is double but the column is integer")
  expect_identical(deparse(conditionCall(w)[[1]]), "set_cols")
  expect_warning(set_cols(d, c("a", "b"), list(1L, 2, 3)), "the last 1 are not used")
  # No rows: one value gives the column its type, more would be dropped.
  none <- data.frame(a = integer(0))
  for (v in list(1:3, c("p", "q")))
    expect_error(set_cols(none, "x", v), sprintf("has %d elements for 0 rows", length(v)), fixed = TRUE)
  expect_error(set_cols(none, "a", 1:2), "has 2 elements for 0 rows", fixed = TRUE)
  expect_identical(names(none), "a")
  set_cols(none, c("x", "y"), list(1L, character(0)))
  expect_identical(none, data.frame(a = integer(0), x = integer(0), y = character(0)))
})

test_that("a factor column without levels is refused before a table with room grows", {
  malformed <- structure(c(1L, 2L, 1L), class = "factor")
  cases <- list(
    list(cols = c("f", "new"), value = list("a", 1), rows = NULL),
    list(cols = "f", value = "a", rows = 2L)
  )
  for (case in cases) {
    d <- data.frame(a = 1:3)
    d$f <- malformed
    # A first added column leaves the list room for more in place.
    set_cols(d, "spare", 0L)
    before <- unclass(d)
    err <- tryCatch(set_cols(d, case$cols, case$value, rows = case$rows), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "column 'f' is a factor without character levels", fixed = TRUE)
    expect_identical(deparse(conditionCall(err)[[1]]), "set_cols")
    expect_identical(unclass(d), before)
  }
})

test_that("a value whose cells are not one a row is refused, not taken as a column", {
  # Each is as long as the table has rows, so it passed for a whole column,
  # leaving a table R prints as corrupt and no later call takes.
  frame5 <- data.frame(p = 1:5, q = 6:10)
  cases <- list(
    list(quote(set_cols(d, "n", frame5)), "`value` for column 'n' is a data frame"),
    list(quote(set_cols(d, "n", data.frame(p = 1:2, q = 3:4))), "`value` for column 'n' is a data frame"),
    list(quote(set_cols(d, "n", list(frame5[1L]))), "`value` for column 'n' is a data frame"),
    list(quote(set_cols(d, "n", matrix(1:2, 1L))), "is a matrix (or array) of several columns with 1 row"),
    list(quote(set_cols(d, "a", matrix(1:2, 1L))), "`value` for column 'a' is a matrix (or array)"),
    list(quote(set_cols(d, "n", array(1:2, c(1L, 1L, 2L)))), "is a matrix (or array) of several columns"),
    list(quote(set_cols(d4, "n", matrix(1:4, 2L))), "with 2 rows, not one cell for each of the table's 4 rows")
  )
  for (case in cases) {
    d <- data.frame(a = 1:2)
    d4 <- data.frame(a = 1:4)
    err <- tryCatch(eval(case[[1L]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
    expect_identical(deparse(conditionCall(err)[[1L]]), "set_cols", info = deparse(case[[1L]]))
    expect_identical(d, data.frame(a = 1:2), info = deparse(case[[1L]]))
    expect_identical(d4, data.frame(a = 1:4), info = deparse(case[[1L]]))
  }
  # A matrix of one column has a cell a row, and a data frame's columns
  # are given one per target column.
  d <- data.frame(a = 1:2)
  set_cols(d, "s", scale(c(1, 2)))
  set_cols(d, c("p", "q"), data.frame(p = 3:4, q = c("x", "y")))
  b <- data.frame(a = 1:2)
  b$s <- scale(c(1, 2))
  b$p <- 3:4
  b$q <- c("x", "y")
  expect_identical(d, b)
})

test_that("read_pairs wants two different, non-empty column names", {
  path <- tempfile()
  writeLines("1,2", path)
  for (bad in list(c("", ""), c("a", ""), c("a", "a")))
    expect_error(korvane::read_pairs(path, col_names = bad), "`col_names` must be two column names")
  expect_identical(names(korvane::read_pairs(path, col_names = c("from", "to"))), c("from", "to"))
})

# ---- stale keys and NULL groups ---------------------------------------------

test_that("a key broken by base R assignment is never trusted", {
  fresh_keyed <- function() {
    d <- data.frame(k = c(1L, 1L, 2L, 3L), j = c(1L, 2L, 1L, 1L), v = 1:4)
    set_key(d, c("k", "j"))
    d
  }
  breakers <- list(
    "NA in the first key column" = function(d) { d$k[4] <- NA; d },
    "later key column out of order" = function(d) { d$j[1] <- 5L; d },
    "first key column out of order" = function(d) { d[1, "k"] <- 9L; d }
  )
  probe <- data.frame(k = 1L, j = 2L)
  for (name in names(breakers)) {
    d <- breakers[[name]](fresh_keyed())
    expect_identical(attr(d, "sorted"), c("k", "j"), info = name)
    expect_error(key_lookup(d, probe), "out of date", info = name)
    # group_eval does not read the table in the stale key's order.
    by_base <- aggregate(v ~ k + j, d, sum)
    res <- group_eval(d, c("k", "j"), list(v = sum(v)))
    res <- res[!is.na(res$k), ]
    expect_identical(res$v[order(res$k, res$j)], by_base$v[order(by_base$k, by_base$j)], info = name)
  }
  expect_identical(key_lookup(fresh_keyed(), probe)$first, 2L)
})

test_that("groups whose j gives NULL add nothing, first or not; other kinds are refused", {
  d <- data.frame(g = c(1L, 2L, 2L, 3L), a = 1:4)
  res <- group_eval(d, "g", if (g[1] == 1L) NULL else list(s = sum(a)))
  expect_identical(res$g, c(2L, 3L))
  expect_identical(res$s, c(5L, 4L))
  res <- group_eval(d, "g", if (g[1] < 3L) NULL else list(s = sum(a)))
  expect_identical(res$s, 4L)
  expect_identical(nrow(group_eval(d, "g", NULL)), 0L)
  expect_error(group_eval(d, "g", if (g[1] == 1L) 1 else new.env()),
               "j must give a list or an atomic vector")
  expect_error(group_eval(d, "g", if (g[1] == 1L) list(1) else new.env()),
               "every group must give a list or NULL")
})

test_that("errors from the library are reported against the user's call in its words", {
  d <- data.frame(k = c(2L, 1L), z = complex(2))
  cases <- list(
    list(quote(set_key(d, "k")), "set_key", "column 'z' is of type complex, whose rows cannot be moved"),
    list(quote(reorder_rows(d, 2:1)), "reorder_rows", "column 'z' is of type complex"),
    list(quote(korvane::read_pairs(path)), "korvane::read_pairs", "line 1")
  )
  path <- tempfile()
  writeLines("1 2", path)
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(deparse(conditionCall(err)[[1]]), case[[2]])
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
    expect_no_match(conditionMessage(err), "maintainer|type [0-9]")
  }
  expect_identical(d$k, c(2L, 1L))
})

test_that("durations in different units combine as c() combines them", {
  secs <- function(x) as.difftime(x, units = "secs")
  d <- data.frame(g = 1:3)
  d$h <- as.difftime(c(3, 5, 1), units = "hours")
  cases <- list(
    list(quote(list(w = if (g == 1L) as.difftime(30, units = "secs") else as.difftime(2, units = "days"))),
         secs(c(30, 172800, 172800))),
    list(quote(list(w = if (g == 2L) as.difftime(90, units = "mins") else h)), secs(c(10800, 5400, 3600))),
    list(quote(list(w = if (g == 3L) as.difftime(1L, units = "weeks") else as.difftime(c(2L), units = "days"))),
         secs(c(172800, 172800, 604800))),
    # One unit throughout keeps it, and integer durations stay integer.
    list(quote(list(w = as.difftime(g, units = "mins"))), as.difftime(1:3, units = "mins"))
  )
  for (case in cases) {
    got <- eval(bquote(group_eval(d, "g", .(case[[1]]))))$w
    expect_identical(got, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a value that is NA alone joins a column of any atomic type", {
  d <- data.frame(g = c(1L, 2L, 2L, 3L), s = c("a", "b", "c", "d"), stringsAsFactors = FALSE)
  day <- as.Date("2020-01-01")
  cases <- list(
    list(quote(median(s)), c("a", NA, "d")),
    list(quote(if (g == 2L) NA_real_ else s[1L]), c("a", NA, "d")),
    list(quote(if (g == 1L) NA_real_ else s[1L]), c(NA, "b", "d")),
    list(quote(if (g == 1L) NA_character_ else g), c(NA, 2L, 3L)),
    list(quote(if (g == 2L) NA_character_ else g + 0.5), c(1.5, NA, 3.5)),
    list(quote(if (g == 3L) NA_character_ else factor(s[1L], levels = c("b", "a"))),
         factor(c("a", "b", NA), levels = c("b", "a"))),
    list(quote(if (g == 2L) NA_character_ else day), as.Date(c("2020-01-01", NA, "2020-01-01"))),
    list(quote(if (g == 2L) NA_character_ else TRUE), c(TRUE, NA, TRUE)),
    # NA of a wider number widens the column, as in c().
    list(quote(if (g == 2L) NA_real_ else g), c(1, NA, 3)),
    list(quote(if (g == 2L) NA_integer_ else TRUE), c(1L, NA, 1L))
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    # A 64-bit integer's NA is its own bits, before the first value or after.
    big <- bit64::as.integer64(c(7, NA, 11))
    cases <- c(cases, list(
      list(quote(if (g == 2L) NA_character_ else bit64::as.integer64(g * 2L + 5L)), big),
      list(quote(if (g == 2L) NA_real_ else bit64::as.integer64(g * 2L + 5L)), big),
      list(quote(if (g == 3L) bit64::as.integer64(9) else NA), bit64::as.integer64(c(NA, NA, 9)))))
    # An empty value beside a count stands for NA, the column's own.
    got <- group_eval(d, "g", list(n = .N, v = if (g == 2L) bit64::integer64(0)
                                                else bit64::as.integer64(g * 2L + 5L)))
    expect_identical(got$v, big)
  }
  for (case in cases) {
    got <- suppressWarnings(eval(bquote(group_eval(d, "g", list(v = .(case[[1]]))))))$v
    expect_identical(got, case[[2]], info = deparse(case[[1]]))
  }
  # A list column takes no NA alone; a column never becomes complex or raw
  # (no group's cells were written for them), as the first group is held to.
  refused <- list(
    list(quote(if (g == 2L) NA_character_ else list(1)), "is of type 'character' for the group with g = 2"),
    list(quote(if (g == 1L) NA_character_ else 1i), "is of type 'complex' for the group with g = 2"),
    list(quote(if (g == 1L) NA else as.raw(g)), "is of type 'raw' for the group with g = 2"),
    list(quote(if (g == 1L) 1 else NA_complex_), "is of type 'complex' for the group with g = 2")
  )
  for (case in refused)
    expect_error(eval(bquote(group_eval(d, "g", list(v = .(case[[1]]))))),
                 paste("j column 'v'", case[[2]]), fixed = TRUE, info = deparse(case[[1]]))
})

test_that("j changing .SD or .BY by reference leaves later groups their own rows", {
  d <- data.frame(g = c(1L, 2L, 2L, 3L, 3L, 3L), x = 1:6, y = c(1, 2, 3, 4, 5, 6))
  cases <- list(
    list(quote({ s <- .SD; if ("x" %in% names(s)) set_cols(s, "x", NULL); list(v = sum(s$y)) }),
         c(1, 5, 15)),
    list(quote({ set_cols(.SD, "x", NULL); list(v = sum(y)) }), c(1, 5, 15)),
    list(quote({ reorder_rows(.SD, rev(seq_len(.N))); list(v = .SD$x[1L] + 0) }), c(1, 3, 6)),
    list(quote({ set_cols(.SD, "x", 0L, rows = 1L); list(v = sum(.SD$x) + 0) }), c(0, 3, 11)),
    list(quote({ set_cols(.SD, "x", as.character(x)); list(v = sum(y)) }), c(1, 5, 15)),
    list(quote({ b <- .BY; set_cols(b, "g", NULL); list(v = sum(x) + 0) }), c(1, 5, 15)),
    list(quote({ set_cols(.BY, "g", 0L); list(v = .BY$g + sum(x) + 0) }), c(1, 5, 15))
  )
  for (case in cases) {
    got <- eval(bquote(group_eval(d, "g", .(case[[1]]))))
    expect_identical(got$v, case[[2]], info = deparse(case[[1]]))
    expect_identical(got$g, 1:3, info = deparse(case[[1]]))
  }
  expect_identical(d$x, 1:6)
})

test_that("a <<- of a column's name, a key's, .SD, .BY or .N stays in its group", {
  d <- data.frame(g = c(1L, 2L, 2L, 3L, 4L), x = c(1L, 2L, 3L, 4L, 5L))
  cases <- list(
    list(quote({ if (.N > 1L) x <<- x * 10L; sum(x) }), c(1L, 50L, 4L, 5L)),
    list(quote({ if (g == 2L) .N <<- 0L; .N }), c(1L, 0L, 1L, 1L)),
    list(quote({ if (g == 1L) .N <<- 7L; .N }), c(7L, 2L, 1L, 1L)),
    list(quote({ if (g == 2L) g <<- 0L; g }), c(1L, 0L, 3L, 4L)),
    list(quote({ if (g == 2L) .SD <<- list(x = 0L); sum(.SD$x) }), c(1L, 0L, 4L, 5L)),
    list(quote({ if (g == 2L) .BY <<- list(g = 0L); .BY$g }), c(1L, 0L, 3L, 4L)),
    # The group's value holds the column it gave up.
    list(quote({ y <- x; if (g == 2L) x <<- 0L; y }), c(1L, 2L, 3L, 4L, 5L)),
    list(quote({ s <- sum(x); if (g == 2L) rm(x, envir = parent.env(environment())); s }),
         c(1L, 5L, 4L, 5L))
  )
  for (case in cases) {
    got <- eval(bquote(group_eval(d, "g", .(case[[1]]), sd_cols = "x")))
    expect_identical(got$V1, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a name two columns share means the first, on both paths", {
  d <- data.frame(g = c(1L, 1L, 2L, 2L), x = c(1L, 2L, 3L, 4L), x = c(100L, 200L, 300L, 400L),
                  check.names = FALSE)
  cases <- list(
    list(quote(list(s = sum(x))), c(3L, 7L)),
    list(quote(list(s = (function(v) sum(v))(x))), c(3L, 7L)),
    list(quote(list(s = x[1L] + 0L * .N)), c(1L, 3L)),
    list(quote(list(s = (function(v) v[1L])(x))), c(1L, 3L)),
    list(quote(list(s = sum(.SD[[2L]]))), c(300L, 700L))
  )
  for (case in cases) {
    paths <- both_paths(d, "g", case[[1]])
    expect_identical(paths$native$value$s, case[[2]], info = deparse(case[[1]]))
    expect_identical(paths$general$value$s, case[[2]], info = deparse(case[[1]]))
  }
})

test_that(".N is the row count and .SD and .BY the group's, whatever the columns are called", {
  d <- data.frame(g = c(1, 1, 2), .N = c(9, 9, 9), x = 1:3, check.names = FALSE)
  cases <- list(
    list(d, "g", quote(list(n = .N, s = sum(.N))), list(n = c(2L, 1L), s = c(2L, 1L))),
    list(d, "g", quote(list(col = sum(.SD$.N))), list(col = c(18, 9))),
    list(data.frame(.N = c(1, 1, 2), x = 1:3, check.names = FALSE), ".N",
         quote(list(n = .N, k = .BY$.N)), list(n = c(2L, 1L), k = c(1, 2))),
    list(data.frame(g = 1:2, .SD = 5:6, check.names = FALSE), "g",
         quote(list(n = length(.SD), s = .SD$.SD)), list(n = c(1L, 1L), s = 5:6)),
    # j runs as a function of that name; a column or key so named is still data.
    list(data.frame(g = c(1, 1, 2), .j = c(5, 6, 7), check.names = FALSE), "g",
         quote(list(s = sum(.j), f = .SD$.j[1L])), list(s = c(11, 7), f = c(5, 7))),
    list(data.frame(.j = c(1, 1, 2), x = 1:3, check.names = FALSE), ".j",
         quote(list(s = sum(x), k = .BY$.j, v = .j)), list(s = c(3L, 3L), k = c(1, 2), v = c(1, 2)))
  )
  for (case in cases) {
    paths <- both_paths(case[[1]], case[[2]], case[[3]])
    for (path in paths) {
      for (name in names(case[[4]]))
        expect_identical(path$value[[name]], case[[4]][[name]], info = paste(deparse(case[[3]]), name))
    }
  }
})

test_that("j columns that do not recycle are named with their group in group_eval's words", {
  d <- data.frame(g = c(1L, 1L, 1L, 2L, 2L), x = 1:5)
  cases <- list(
    list(quote(list(a = x, b = 1:2)),
         "j column 'b' has 2 values for the group with g = 1, whose longest j column has 3"),
    list(quote(list(a = x, 1:3)),
         "j column 'a' has 2 values for the group with g = 2, whose longest j column has 3")
  )
  for (case in cases) {
    err <- tryCatch(eval(bquote(group_eval(d, "g", .(case[[1]])))), error = identity)
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(deparse(conditionCall(err)[[1]]), "group_eval")
  }
})

test_that("columns whose attributes only fit their cells (a time series') still take writes", {
  # The checks look at an empty vector of the column's kind; R refuses a
  # time series' tsp on one, which made every write into such a column fail.
  writes <- list(
    "set_cols by rows" = function(tbl) set_cols(tbl, "v", 5, rows = 1L),
    "set_cols whole" = function(tbl) set_cols(tbl, "v", c(5, 2, 3)),
    "join_update" = function(tbl) join_update(tbl, data.frame(k = 1L, v = 5), "v")
  )
  for (what in names(writes)) {
    tbl <- copy_table(data.frame(k = 1:3, v = ts(c(1.5, 2, 3))))
    set_key(tbl, "k")
    writes[[what]](tbl)
    expect_identical(as.vector(tbl$v), c(5, 2, 3), info = what)
  }
  tbl <- copy_table(data.frame(k = 1:3, v = ts(c(1.5, 2, 3))))
  set_cols(tbl, "v", 5, rows = 1L)
  expect_identical(attr(tbl$v, "tsp"), c(1, 3, 1))
})

test_that("a matrix column of several columns is named as one", {
  d <- data.frame(a = 1:2)
  d$m <- matrix(1:4, 2)
  expect_error(write_delimited(d, tempfile()), "column 'm' of `tbl` is a matrix of several columns",
               fixed = TRUE)
  expect_error(set_key(d, "a"), "is a matrix of several columns", fixed = TRUE)
  # One column of a matrix (as scale() gives) is a column like any other.
  d$m <- NULL
  d$s <- scale(c(1, 2))
  expect_identical(group_eval(d, "a", list(n = .N))$n, c(1L, 1L))
})

test_that("bytes, and levels an ordered factor lacks, are refused before a write", {
  fresh <- function() {
    d <- data.frame(i = 1:3, x = c(1.5, 2, 3), s = c("a", "b", "c"), lg = c(TRUE, FALSE, NA),
                    day = as.Date("2021-05-06") + 0:2,
                    o = factor(c("lo", "hi", "lo"), levels = c("lo", "mid", "hi"), ordered = TRUE))
    d$cells <- list(1, "x", 2)
    d
  }
  refused <- list(
    list(quote(set_cols(d, "i", as.raw(7), rows = 2L)), "`value` for column 'i' is raw but the column is of type integer"),
    list(quote(set_cols(d, "x", as.raw(7), rows = 2L)), "`value` for column 'x' is raw but the column is of type double"),
    list(quote(set_cols(d, "s", as.raw(7), rows = 2L)), "`value` for column 's' is raw but the column is of type character"),
    list(quote(set_cols(d, c("s", "lg"), list("z", as.raw(1)), rows = 1L)),
         "`value` for column 'lg' is raw but the column is of type logical"),
    list(quote(set_cols(d, "day", as.raw(1), rows = 1L)), "`value` for column 'day' is raw but the column is of class 'Date'"),
    list(quote(set_cols(d, "o", "top", rows = 1L)),
         "column 'o' is an ordered factor, and \"top\" (element 1 of `value`) is not one of its levels"),
    list(quote(set_cols(d, "o", factor(c("mid", "top")), rows = 1:2)),
         "\"top\" (element 2 of `value`) is not one of its levels"),
    list(quote(set_cols(d, "o", "top")), "\"top\" (element 1 of `value`)")
  )
  for (case in refused) {
    d <- fresh()
    err <- tryCatch(eval(case[[1L]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
    expect_identical(deparse(conditionCall(err)[[1L]]), "set_cols", info = deparse(case[[1L]]))
    expect_identical(d, fresh(), info = deparse(case[[1L]]))
  }
  # What base R takes the same way: bytes into a list cell, an ordered
  # factor's own levels or NA, and a whole column of bytes.
  taken <- list(
    list(quote(set_cols(d, "cells", as.raw(7), rows = 2L)), function(b) { b$cells[2L] <- list(as.raw(7)); b }),
    list(quote(set_cols(d, "o", c("hi", NA), rows = c(1L, 3L))), function(b) { b$o[c(1L, 3L)] <- c("hi", NA); b }),
    list(quote(set_cols(d, "o", factor("mid"), rows = 2L)), function(b) { b$o[2L] <- "mid"; b }),
    list(quote(set_cols(d, "s", as.raw(1:3))), function(b) { b$s <- as.raw(1:3); b })
  )
  for (case in taken) {
    d <- fresh()
    eval(case[[1L]])
    expect_identical(d, case[[2L]](fresh()), info = deparse(case[[1L]]))
  }
})

test_that("a missing argument is named in the function's own words, against the user's call", {
  d <- data.frame(a = 1:3, b = c(2, 4, 6))
  set_key(d, "a")
  cases <- list(
    list(quote(join_update(d)), "`i` is missing"),
    list(quote(join_update(d, d)), "`cols` is missing"),
    list(quote(key_join(d)), "`i` is missing"),
    list(quote(key_lookup(d)), "`i` is missing"),
    list(quote(reorder_rows(d)), "`order` is missing"),
    list(quote(set_key(d)), "`cols` is missing"),
    list(quote(write_delimited(d)), "`file` is missing")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1L]]), error = identity)
    expect_match(conditionMessage(err), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
    expect_identical(conditionCall(err)[[1L]], case[[1L]][[1L]], info = deparse(case[[1L]]))
  }
  expect_identical(d, structure(data.frame(a = 1:3, b = c(2, 4, 6)), sorted = "a"))
})

test_that("tables and values longer than an int counts are refused in the functions' own words", {
  long <- 2^31 + 5
  long_table <- function() list(a = seq_len(long))
  small <- function() data.frame(a = 1:3, b = c(1, 2, 3))
  cases <- list(
    list(quote(group_eval(long_table(), "a", list(n = .N))),
         "`tbl` has 2147483653 rows, more than the 2147483647 this function can number"),
    list(quote(group_eval(long_table(), "a", list(n = length(ls())))), "`tbl` has 2147483653 rows"),
    list(quote({ x <- long_table(); set_key(x, "a") }), "`tbl` has 2147483653 rows"),
    list(quote({ x <- long_table(); reorder_rows(x, 1:3) }), "`tbl` has 2147483653 rows"),
    list(quote({ x <- long_table(); set_cols(x, "a", 0L, rows = 2^31 + 1) }),
         "between 1 and 2147483647 (rows past it, of the table's 2147483653, cannot be named)"),
    list(quote({ x <- small(); reorder_rows(x, seq_len(long)) }),
         "`order` has 2147483653 row numbers but the table has 3 rows"),
    list(quote({ x <- small(); set_cols(x, "a", seq_len(long)) }),
         "`value` for column 'a' has 2147483653 elements for 3 rows"),
    list(quote({ x <- small(); set_cols(x, "a", seq_len(long), rows = 1:2) }),
         "has 2147483653 elements for 2 rows in `rows`"),
    list(quote({ x <- small(); set_cols(x, "z", list(seq_len(long))) }),
         "`value` for column 'z' has 2147483653 elements"),
    list(quote(group_eval(small(), "a", list(n = seq_len(long)))),
         "j gave 2147483653 rows for the first group (a = 1), more than the 2147483647"),
    list(quote(group_eval(small(), seq_len(long), list(n = .N))), "`by` must hold column numbers between 1 and 2"),
    list(quote({ x <- small(); set_key(x, seq_len(long)) }), "`cols` must hold column numbers between 1 and 2"),
    list(quote(korvane_threads(seq_len(long))), "of type double of length 2147483653")
  )
  for (case in cases) {
    err <- with_vector_heap_cap(function() tryCatch(eval(case[[1L]]), error = identity, warning = identity))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2L]], fixed = TRUE, info = deparse(case[[1L]]))
  }
})

test_that("each column of a wide table is bound to its own cells, the first of a repeated name winning", {
  # The first group's columns are bound by position (a lookup by name per
  # column cost the square of their count): each name must still find its
  # own column, and a repeated name the first of them, as `$` does.
  d <- as.data.frame(matrix(seq_len(2L * 3000L), 2L, 3000L))
  d$V1 <- 1:2
  got <- group_eval(d, "V1", lapply(.SD, sum))
  expect_identical(unname(unlist(got[2L, -1L])), unname(unlist(d[2L, -1L])))
  twice <- data.frame(g = 1:2, a = 3:4, b = 5:6, a = 7:8, check.names = FALSE)
  expect_identical(group_eval(twice, "g", list(s = a))$s, 3:4)
  expect_identical(unname(as.list(group_eval(twice, "g", lapply(.SD, sum)))),
                   list(1:2, 3:4, 5:6, 7:8))
})
