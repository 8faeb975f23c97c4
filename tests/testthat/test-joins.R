# key_join and join_update, and the native row gather beneath them.

test_that("key_join gives merge()'s and dplyr's rows, in i's order", {
  for (seed in 1:6) {
    d <- random_join_tables(seed)
    x <- d$x
    i <- d$i
    matchable <- x[!is.na(x$a) & !is.na(x$b), ]
    left <- key_join(x, i)
    inner <- key_join(x, i, how = "inner")
    expect_identical(canonical_rows(left),
                     canonical_rows(merge(i, matchable, all.x = TRUE, sort = FALSE)[names(left)]))
    expect_identical(canonical_rows(inner),
                     canonical_rows(merge(i, matchable, sort = FALSE)[names(inner)]))
    skip_if_not_installed("dplyr")
    expect_identical(left, as.data.frame(dplyr::left_join(i, x, by = c("a", "b"), na_matches = "never")))
    expect_identical(inner, as.data.frame(dplyr::inner_join(i, x, by = c("a", "b"), na_matches = "never")))
  }
})

test_that("every how, mult and roll gives key_lookup's ranges row by row", {
  combos <- expand.grid(how = c("left", "inner"), mult = c("all", "first", "last"),
                        roll = c("none", "forward", "within"), on = c("a", "a,b"),
                        stringsAsFactors = FALSE)
  d <- random_join_tables(11)
  for (k in seq_len(nrow(combos))) {
    c <- combos[k, ]
    on <- strsplit(c$on, ",")[[1]]
    expect_identical(key_join(d$x, d$i, on = on, how = c$how, mult = c$mult, roll = c$roll),
                     model_join(d$x, d$i, on = on, how = c$how, mult = c$mult, roll = c$roll),
                     info = paste(names(c), c, collapse = " "))
  }
})

test_that("key_join rolls to the row before, and within the key's range only", {
  x <- keyed(data.frame(t = c(10L, 20L, 30L), v = c("p", "q", "r")), "t")
  i <- data.frame(t = c(5L, 10L, 25L, 35L))
  expect_identical(key_join(x, i, roll = "forward")$v, c(NA, "p", "q", "r"))
  expect_identical(key_join(x, i, roll = "within")$v, c(NA, "p", "q", NA))
  expect_identical(key_join(x, i, how = "inner", roll = "forward")$t, c(10L, 25L, 35L))
})

test_that("key_join names and orders its columns", {
  x <- keyed(data.frame(k = c(1L, 1L, 2L), j = c(1L, 2L, 1L), w = 1:3, v = c(7, 8, 9)), c("k", "j"))
  i <- data.frame(v = c("a", "b"), k = c(1L, 2L), j = c(2L, 9L))
  cases <- list(
    list(on = NULL, names = c("v", "k", "j", "w", "x.v")),
    # Joined on the first key column only: the second is an ordinary column.
    list(on = "k", names = c("v", "k", "j", "x.j", "w", "x.v"))
  )
  for (case in cases) {
    got <- key_join(x, i, on = case$on)
    expect_identical(names(got), case$names, info = paste(case$on))
  }
  # i already has the name a clash would take: the column of x goes further.
  i$x.v <- c("i's own", "i's own")
  got <- key_join(x, i)
  expect_identical(names(got), c("v", "k", "j", "x.v", "w", "x.x.v"))
  expect_identical(got$x.v, i$x.v)
  expect_identical(got$x.x.v, c(8, NA))
  # A table of key columns only adds no columns.
  only_key <- keyed(data.frame(k = 3:1), "k")
  expect_identical(key_join(only_key, data.frame(k = c(2L, 5L), w = 1:2)),
                   data.frame(k = c(2L, 5L), w = 1:2))
  # `on` names i's columns, whatever they are called.
  renamed <- data.frame(id = c(2L, 1L))
  expect_identical(key_join(x, renamed, on = "id", mult = "first")$w, c(3L, 1L))
})

test_that("key_join gives typed empty and unmatched results", {
  x <- keyed(data.frame(k = 1:3, f = factor(c("u", "v", "u")), d = as.Date("2024-01-01") + 0:2), "k")
  cases <- list(
    list(i = data.frame(k = integer(0)), how = "left", rows = 0L),
    list(i = data.frame(k = c(7L, NA)), how = "left", rows = 2L),
    list(i = data.frame(k = c(7L, NA)), how = "inner", rows = 0L)
  )
  for (case in cases) {
    got <- key_join(x, case$i, how = case$how)
    expect_identical(nrow(got), case$rows)
    expect_identical(levels(got$f), c("u", "v"))
    expect_s3_class(got$d, "Date")
    expect_true(all(is.na(got$f)) && all(is.na(got$d)))
  }
})

test_that("key_join keeps every column's class and attributes", {
  # Built in key order: set_key does not reorder complex or raw columns.
  x <- data.frame(k = c(1L, 2L, 2L))
  x$f <- factor(c("b", "a", "c"), levels = c("c", "b", "a"))
  x$d <- as.Date("2020-02-29") + 0:2
  x$t <- as.POSIXct(c(0, 3600, 7200), origin = "1970-01-01", tz = "Asia/Tokyo")
  x$l <- list(1:2, "s", NULL)
  x$z <- complex(real = 1:3, imaginary = -1)
  x$r <- as.raw(1:3)
  x$o <- structure(c(5, 6, 7), class = "my_unit", unit = "kg")
  attr(x, "sorted") <- "k"
  i <- data.frame(k = c(2L, 3L, 1L))
  i$when <- as.POSIXct(c(1, 2, 3), origin = "1970-01-01", tz = "UTC")
  got <- key_join(x, i)
  rows <- c(2L, 3L, NA, 1L)
  for (col in setdiff(names(x), c("k", "o")))
    expect_identical(got[[col]], x[[col]][rows], info = col)
  # `[` drops the attributes of a class without a method of its own; a join must not.
  expect_identical(got$o, structure(c(6, 7, NA, 5), class = "my_unit", unit = "kg"))
  expect_identical(got$when, i$when[c(1L, 1L, 2L, 3L)])
  expect_identical(attr(got$t, "tzone"), "Asia/Tokyo")
})

test_that("rows gathered from a time series are plain values, not a broken series", {
  # A series' start, end and frequency describe all of its rows: on gathered
  # rows R refuses it in time(), window() and even in setting it back.
  x <- data.frame(k = 1:3)
  x$q <- ts(c(5, 6, 7), start = 2000)
  x$m <- structure(ts(c(1, 2, 3), frequency = 4), class = c("my_series", "ts"))
  attr(x, "sorted") <- "k"
  cases <- list(
    list(i = data.frame(k = c(3L, 9L, 1L)), q = c(7, NA, 5), m = c(3, NA, 1)),
    list(i = data.frame(k = 1:3), q = c(5, 6, 7), m = c(1, 2, 3)),
    list(i = data.frame(k = integer(0)), q = numeric(0), m = numeric(0))
  )
  for (case in cases) {
    got <- key_join(x, case$i)
    expect_identical(got$q, case$q, info = deparse1(case$i$k))
    expect_identical(got$m, structure(case$m, class = "my_series"), info = deparse1(case$i$k))
    if (nrow(case$i)) expect_identical(length(time(got$q)), nrow(case$i))
  }
  # A column added by join_update is gathered the same way.
  y <- keyed(data.frame(k = 1:2), "k")
  join_update(y, data.frame(k = 2L, q = ts(9, start = 2000)), "q")
  expect_identical(y$q, c(NA, 9))
})

test_that("join_update converting some columns of i leaves all of i's columns its own", {
  # Each column of i is written in place afterwards: a copy means the join
  # left a hold on it behind.
  address_of <- function(v) .Internal(address(v))
  written_in_place <- function(tbl, col) {
    at <- address_of(.subset2(tbl, col))
    # The cell by builtins only: a method's frame would hold the column itself.
    cell <- .subset(.subset2(tbl, col), 1L)
    attributes(cell) <- attributes(.subset2(tbl, col))
    set_cols(tbl, col, cell, rows = 2L)
    identical(address_of(.subset2(tbl, col)), at)
  }
  cases <- list(
    dates_from_times = list(x = .Date(c(1, 2, 3)), i = .POSIXct(86400 * c(5, 6), tz = "UTC")),
    times_from_dates = list(x = .POSIXct(c(1, 2, 3), tz = "UTC"), i = .Date(c(1, 2))),
    hours_from_minutes = list(x = as.difftime(c(1, 2, 3), units = "hours"),
                              i = as.difftime(c(30, 90), units = "mins")),
    no_conversion = list(x = c(1, 2, 3), i = c(7, 8))
  )
  if (requireNamespace("bit64", quietly = TRUE))
    cases$int64_from_doubles <- list(x = bit64::as.integer64(1:3), i = c(5, 6))
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- data.frame(k = 1:3, w = c(1, 2, 3))
    x$v <- case$x
    set_key(x, "k")
    i <- data.frame(k = 2:3, w = c(0.5, 1.5))
    i$v <- case$i
    # Moved twice, so that i owns its columns (data.frame() shares them).
    reorder_rows(i, 2:1)
    reorder_rows(i, 2:1)
    join_update(x, i, c("v", "w"))
    expect_identical(x$w, c(1, 0.5, 1.5), info = name)
    for (col in c("k", "w", "v"))
      expect_true(written_in_place(i, col), info = paste(name, col))
  }
})

test_that("key_join's list cells stay shared safely with x", {
  x <- keyed(data.frame(k = 1:2), "k")
  x$l <- list(c(1, 2), "a")
  got <- key_join(x, data.frame(k = c(1L, 1L)))
  got$l[[1]][1] <- 99
  expect_identical(x$l[[1]], c(1, 2))
  expect_identical(got$l[[2]], c(1, 2))
})

test_that("key_join and join_update give back the caller's table class", {
  skip_if_not_installed("tibble")
  x <- keyed(data.frame(k = 1:3, v = c(1, 2, 3)), "k")
  i <- tibble::tibble(k = c(3L, 1L))
  got <- key_join(x, i)
  expect_s3_class(got, "tbl_df")
  expect_identical(got, tibble::tibble(k = c(3L, 1L), v = c(3, 1)))
  tx <- tibble::as_tibble(x)
  attr(tx, "sorted") <- "k"
  join_update(tx, data.frame(k = 2L, v = 20), "v")
  expect_s3_class(tx, "tbl_df")
  expect_identical(tx$v, c(1, 20, 3))
  expect_s3_class(key_join(x, list(k = 2L)), "data.frame")
})

test_that("key_join joins on character keys once key_lookup takes them", {
  skip_if_not(key_lookup_takes(c("a", "b")), "key_lookup does not take character keys yet")
  x <- keyed(data.frame(k = c("b", "a", "c", "a"), v = 1:4), "k")
  i <- data.frame(k = c("a", "z", NA, "c"))
  expect_identical(key_join(x, i), model_join(x, i))
  expect_identical(key_join(x, i)$v, c(2L, 4L, NA, NA, 3L))
  join_update(x, data.frame(k = c("c", "a", "a"), v = c(30L, 10L, 11L)), "v")
  expect_identical(x$v[x$k == "a"], c(11L, 11L))
})

test_that("key_join refuses bad arguments in its own words", {
  x <- keyed(data.frame(k = 1:3, v = 1:3), "k")
  unkeyed <- data.frame(k = 1:3)
  i <- data.frame(k = 1L)
  cases <- list(
    list(quote(key_join(x, i, how = "outer")), "`how` must be one of \"left\", \"inner\""),
    list(quote(key_join(x, i, mult = c("first", "last"))), "`mult` must be one of"),
    list(quote(key_join(unkeyed, i)), "`x` has no key"),
    list(quote(key_join(x, i, on = "nope")), "'nope'"),
    list(quote(key_join(x, 1:3)), "`i` must be a table"),
    list(quote(key_join(x, data.frame(k = "a"))), "join column 'k' of `i`")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(deparse(conditionCall(err)[[1]]), "key_join", info = case[[2]])
  }
  if (!"roll_limit" %in% names(formals(key_lookup)))
    expect_error(key_join(x, i, roll = "forward", roll_limit = 2), "`roll_limit`")
})

test_that("joinrows counts the rows before it allocates them", {
  big <- .Machine$integer.max
  # 2^22 rows of i each matching 2^31 - 1 rows: past R's 2^52 cells.
  n <- 2^22
  expect_error(kv_call("joinrows", rep(1L, n), rep(big, n), 0L, TRUE, big, Inf),
               "would give .* rows, more than")
  cases <- list(
    list(first = c(1L, 3L), last = c(2L, 2L), nx = 5L, message = "row 2 of i has the range 3..2"),
    list(first = 1L, last = 6L, nx = 5L, message = "not within 1..5"),
    list(first = -1L, last = 1L, nx = 5L, message = "range -1..1")
  )
  for (case in cases)
    expect_error(kv_call("joinrows", case$first, case$last, 0L, TRUE, case$nx, Inf), case$message,
                 fixed = TRUE)
  # Past the caller's limit the count comes back alone, unmatched rows of a
  # left join counted.
  expect_identical(kv_call("joinrows", c(1L, NA, 2L), c(3L, NA, 3L), 0L, TRUE, 3L, 5), 6)
  expect_identical(kv_call("joinrows", c(1L, NA, 2L), c(3L, NA, 3L), 0L, FALSE, 3L, 4), 5)
  expect_type(kv_call("joinrows", c(1L, NA, 2L), c(3L, NA, 3L), 0L, FALSE, 3L, 5), "list")
})

test_that("key_join refuses a join past a data frame's row count before allocating it", {
  # 2^16 rows of x share one key; 2^15 rows of i matching all of them make
  # exactly 2^31 rows, one past the count; rows of i left unmatched count
  # in a left join too.
  x <- data.frame(k = rep(1L, 2^16), v = 1L)
  set_key(x, "k")
  cases <- list(
    list(i = data.frame(k = rep(1L, 2^16)), how = "inner", rows = "4294967296"),
    list(i = data.frame(k = rep(1L, 2^15)), how = "inner", rows = "2147483648"),
    list(i = data.frame(k = rep(1:2, c(2^15 - 1, 2^16))), how = "left", rows = "2147483648")
  )
  for (case in cases) {
    err <- tryCatch(key_join(x, case$i, how = case$how), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err),
                 sprintf("would give %s rows, more than the 2147483647 a table can have", case$rows),
                 fixed = TRUE, info = case$how)
    expect_identical(deparse(conditionCall(err)[[1]]), "key_join")
  }
  # One match per row of i stays within the count whatever the runs.
  expect_identical(nrow(key_join(x, cases[[3]]$i, mult = "first")), as.integer(2^15 - 1 + 2^16))
  expect_identical(nrow(key_join(x, cases[[3]]$i, how = "inner", mult = "last")), as.integer(2^15 - 1))
})

test_that("joinrows spells out ranges and leaves i whole when it can", {
  first <- c(2L, NA, 1L, 0L)
  last <- c(4L, NA, 1L, 0L)
  cases <- read.table(header = TRUE, text = "
    mult keep i_rows        x_rows
       0 TRUE 1,1,1,2,3,4   2,3,4,NA,1,NA
       0 FALSE 1,1,1,3      2,3,4,1
       1 TRUE  NULL         2,NA,1,NA
       2 TRUE  NULL         4,NA,1,NA
       2 FALSE 1,3          4,1
  ", colClasses = c("integer", "logical", "character", "character"))
  as_rows <- function(s) if (s == "NULL") NULL else scan(text = s, what = integer(), sep = ",", quiet = TRUE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    got <- kv_call("joinrows", first, last, case$mult, case$keep, 5L, Inf)
    expect_identical(got, list(as_rows(case$i_rows), as_rows(case$x_rows)),
                     info = paste(names(case), case, collapse = " "))
  }
  # Unique matches for every row: i needs no gather.
  expect_null(kv_call("joinrows", 3:1, 3:1, 0L, FALSE, 3L, Inf)[[1]])
})

test_that("joingather copies every cell type and gives missing cells for 0 and NA", {
  index <- c(3L, 0L, 1L, NA, 3L)
  columns <- list(
    logical = c(TRUE, FALSE, NA),
    integer = c(1L, NA, 3L),
    double = c(1.5, NaN, -Inf),
    complex = complex(real = 1:3, imaginary = 3:1),
    raw = as.raw(c(1, 2, 255)),
    character = c("a", NA, "\u00e9"),
    list = list(1, NULL, "x")
  )
  missing_cell <- list(logical = NA, integer = NA_integer_, double = NA_real_,
                       complex = NA_complex_, raw = as.raw(0), character = NA_character_,
                       list = list(NULL))
  got <- kv_call("joingather", unname(columns), index)
  for (k in seq_along(columns)) {
    type <- names(columns)[k]
    expected <- columns[[k]][c(3, 1, 1, 1, 3)]
    expected[c(2, 4)] <- missing_cell[[type]]
    expect_identical(got[[k]], expected, info = type)
  }
  # Shape attributes go, value attributes stay; ALTREP sources are read.
  named <- structure(c(a = 1, b = 2), unit = "m")
  expect_identical(kv_call("joingather", list(named, 1:2), c(2L, 1L)),
                   list(structure(c(2, 1), unit = "m"), c(2L, 1L)))
  expect_error(kv_call("joingather", list(1:3), 4L), "row number 4 at position 1 is outside 1..3")
  expect_error(kv_call("joingather", list(1:3, 1:2), 1L), "column 2 has 2 rows")
  expect_error(kv_call("joingather", list(quote(a)), 1L), "column 1 is of type symbol")
})

test_that("the gather and the row expansion give one result on any thread count", {
  on.exit(kv_call("setthreads", 0L))
  n <- 5e5
  set.seed(4)
  columns <- list(sample.int(1e6, n, TRUE), runif(n), sample(c(letters, NA), n, TRUE))
  index <- sample(c(0L, NA, seq_len(n)), 2 * n, TRUE)
  first <- sample(c(NA, 1:9), n, TRUE) * 2L
  last <- first + sample(0:2, n, TRUE)
  run <- function(threads) {
    kv_call("setthreads", threads)
    list(kv_call("joingather", columns, index), kv_call("joinrows", first, last, 0L, TRUE, 20L, Inf),
         kv_call("joinrows", first, last, 2L, FALSE, 20L, Inf))
  }
  one <- run(1L)
  expect_identical(run(0L), one)
  picked <- !is.na(index) & index > 0
  expect_identical(one[[1]][[3]][picked], columns[[3]][index[picked]])
  expect_identical(one[[2]][[1]], rep(seq_len(n), ifelse(is.na(first), 1L, last - first + 1L)))
})

test_that("join_update writes matching rows by reference, the last row of i winning", {
  x <- keyed(data.frame(k = c(1L, 2L, 2L, 3L), v = c(10, 20, 21, 30), s = letters[1:4]), "k")
  alias <- x
  i <- data.frame(k = c(2L, 9L, 3L, 2L, NA), v = c(1, 2, 3, 4, 5), tag = c("p", "q", "r", "s", "t"))
  i_before <- copy_table(i)
  result <- withVisible(join_update(x, i, c("v", "label"), from = c("v", "tag")))
  expect_false(result$visible)
  expect_identical(x$v, c(10, 4, 4, 3))
  expect_identical(x$label, c(NA, "s", "s", "r"))
  expect_identical(alias$v, c(10, 4, 4, 3))
  expect_identical(i, i_before)
  expect_identical(attr(x, "sorted"), "k")
})

test_that("join_update converts values the way set_cols does", {
  x <- keyed(data.frame(k = 1:3, f = factor(c("a", "b", "a")), s = c("x", "y", "z")), "k")
  join_update(x, data.frame(k = c(3L, 1L), f = c("c", "b"), s = factor(c("m", "n"))), c("f", "s"))
  expect_identical(x$f, factor(c("b", "b", "c"), levels = c("a", "b", "c")))
  expect_identical(x$s, c("n", "y", "m"))
  # A new column takes the class and attributes of i's column.
  join_update(x, data.frame(k = 2L, d = as.Date("2024-05-01")), "d")
  expect_identical(x$d, as.Date(c(NA, "2024-05-01", NA)))
  # Into an existing column, dates and times are written as its own kind
  # (not as their raw numbers), and narrower numbers with a warning in
  # join_update's words.
  join_update(x, data.frame(k = 3L, d = as.POSIXct("2024-06-02 23:00:00", tz = "UTC")), "d")
  expect_identical(x$d, as.Date(c(NA, "2024-05-01", "2024-06-02")))
  x$n <- c(1L, 2L, 3L)
  expect_warning(join_update(x, data.frame(k = 1L, n = 7.9), "n"),
                 "column 'n' of `i` is double but column 'n' of `x` is integer; the values were converted to integer (fractions dropped)",
                 fixed = TRUE)
  expect_identical(x$n, c(7L, 2L, 3L))
  before <- copy_table(x)
  err <- tryCatch(join_update(x, data.frame(k = 1L, d = 5), "d"), error = identity)
  expect_match(conditionMessage(err), "column 'd' of `x` is a Date; column 'd' of `i` must be dates", fixed = TRUE)
  expect_identical(deparse(conditionCall(err)[[1]]), "join_update")
  expect_identical(x, before)
})

test_that("set_cols and join_update write 64-bit integers and text by value, or refuse them", {
  skip_if_not_installed("bit64")
  big <- function(...) bit64::as.integer64(c(...))
  fresh <- function() keyed(data.frame(k = 1:2, b = big(10, 20), d = c(1.5, 2.5), s = c("a", "b"),
                                       i = 1:2, l = c(TRUE, FALSE),
                                       t = as.Date(c("2020-01-01", "2020-01-02"))), "k")
  # Written into row 2 of the column through either call.
  written <- list(
    list("b", 5L, big(10, 5)),
    list("b", 7, big(10, 7)),
    list("b", "123456789012345678", big(10, "123456789012345678")),
    list("d", big("4503599627370497"), c(1.5, 4503599627370497)),
    list("s", big(42), c("a", "42")),
    list("i", big(-3), c(1L, -3L)),
    list("l", "TRUE", c(TRUE, TRUE)),
    list("i", "17", c(1L, 17L)),
    list("t", "2021-05-05", as.Date(c("2020-01-01", "2021-05-05"))),
    # Text R itself reads as missing is missing.
    list("d", "NaN", c(1.5, NaN)),
    list("d", "NA", c(1.5, NA))
  )
  for (case in written) {
    via_set <- fresh()
    set_cols(via_set, case[[1L]], case[[2L]], rows = 2L)
    via_join <- fresh()
    i <- data.frame(k = 2L)
    i[[case[[1L]]]] <- case[[2L]]
    join_update(via_join, i, case[[1L]])
    expect_identical(via_set[[case[[1L]]]], case[[3L]], info = paste("set_cols", case[[1L]]))
    expect_identical(via_join[[case[[1L]]]], case[[3L]], info = paste("join_update", case[[1L]]))
  }
  # Text that does not read as the column's kind loses nothing: refused
  # before any cell is written, in each call's words.
  refused <- list(
    list("l", "yes", "\"yes\" (element 1) does not read as TRUE or FALSE"),
    list("i", "12x", "\"12x\" (element 1) does not read as a number"),
    list("b", "12x", "is a 64-bit integer (integer64); %s has text that does not read as one: \"12x\""),
    list("t", "2021-13-45", "is a Date; %s has text that does not read as one: \"2021-13-45\""),
    list("t", "soon", "is a Date; %s has text that does not read as one: \"soon\""),
    list("b", 1e19, "is a 64-bit integer (integer64); %s holds 1e+19 (element 1), which a 64-bit integer cannot hold"),
    list("i", "1e10", "\"1e10\" (element 1) is beyond the integer range"),
    list("i", "Inf", "\"Inf\" (element 1) is beyond the integer range")
  )
  worded <- function(pattern, value) if (grepl("%s", pattern, fixed = TRUE)) sprintf(pattern, value) else pattern
  for (case in refused) {
    x <- fresh()
    before <- copy_table(x)
    err <- tryCatch(set_cols(x, case[[1L]], case[[2L]], rows = 2L), error = identity)
    expect_match(conditionMessage(err), worded(case[[3L]], "`value`"), fixed = TRUE, info = case[[2L]])
    expect_identical(deparse(conditionCall(err)[[1L]]), "set_cols", info = case[[2L]])
    i <- data.frame(k = 2L)
    i[[case[[1L]]]] <- case[[2L]]
    err <- tryCatch(join_update(x, i, case[[1L]]), error = identity)
    expect_match(conditionMessage(err), worded(case[[3L]], sprintf("column '%s' of `i`", case[[1L]])),
                 fixed = TRUE, info = case[[2L]])
    expect_identical(deparse(conditionCall(err)[[1L]]), "join_update", info = case[[2L]])
    expect_identical(x, before, info = case[[2L]])
  }
  x <- fresh()
  expect_warning(set_cols(x, "b", 7.5, rows = 1L), "fractions dropped", fixed = TRUE)
  expect_identical(x$b, big(7, 20))
  # Text with a fraction into an integer column is narrowed as the number is.
  expect_warning(set_cols(x, "i", "2.7", rows = 1L),
                 "`value` for column 'i' is character but the column is integer; the values were converted to integer (fractions dropped)",
                 fixed = TRUE)
  expect_identical(x$i, c(2L, 2L))
  # A 64-bit value a double cannot hold is written rounded, with bit64's word.
  expect_warning(set_cols(x, "d", big("9007199254740993"), rows = 1L), "precision lost")
  expect_identical(x$d, c(9007199254740992, 2.5))
})

test_that("a string written into a factor finds the level of the same text in any encoding", {
  text <- "caf\u00e9"
  forms <- list("UTF-8" = text, latin1 = iconv(text, "UTF-8", "latin1"))
  # Unmarked strings (as readLines() gives them) are text in a UTF-8 session.
  if (isTRUE(l10n_info()[["UTF-8"]])) forms$native <- rawToChar(charToRaw(text))
  for (level in names(forms)) {
    for (value in names(forms)) {
      info <- sprintf("%s level, %s value", level, value)
      fresh <- function() keyed(data.frame(k = 1:2, f = factor(c(forms[[level]], "a"), levels = c(forms[[level]], "a"))), "k")
      # Base R's own replacement finds the level.
      f <- fresh()$f
      f[2L] <- forms[[value]]
      expect_identical(as.integer(f), c(1L, 1L), info = info)
      via_set <- fresh()
      set_cols(via_set, "f", forms[[value]], rows = 2L)
      via_join <- fresh()
      join_update(via_join, data.frame(k = 2L, f = forms[[value]]), "f")
      via_factor <- fresh()
      join_update(via_factor, data.frame(k = 2L, f = factor(forms[[value]])), "f")
      for (x in list(via_set, via_join, via_factor)) {
        expect_identical(as.integer(x$f), c(1L, 1L), info = info)
        expect_identical(levels(x$f), levels(fresh()$f), info = info)
      }
    }
  }
})

test_that("join_update leaves x alone when it refuses its arguments", {
  x <- keyed(data.frame(k = 1:3, v = c(1, 2, 3), f = factor(c("a", "b", "a"))), "k")
  x$z <- complex(real = 1:3, imaginary = 0)
  before <- copy_table(x)
  i <- data.frame(k = 1:2, v = c(5, 6), w = 1:2)
  cases <- list(
    list(quote(join_update(x, i, "v", from = "nope")), "'nope'"),
    list(quote(join_update(x, i, c("v", "f"), from = "v")), "`from` names 1 columns of `i` but `cols` names 2"),
    list(quote(join_update(x, i, "f", from = "w")), "column 'f' of `x` is a factor"),
    list(quote(join_update(x, i, "z", from = "v")), "column 'z' of `x` is of type complex"),
    list(quote(join_update(x, i, c("v", "v"))), "more than once"),
    list(quote(join_update(x, i, 2L)), "`from` is needed"),
    list(quote(join_update(x, i, "v", on = "w2")), "'w2'"),
    list(quote(join_update(data.frame(k = 1:3), i, "v")), "`x` has no key")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(deparse(conditionCall(err)[[1]]), "join_update", info = case[[2]])
    expect_identical(x, before, info = case[[2]])
  }
})

test_that("join_update changes only x, and writes into a join change only the join", {
  skip_if_not(writers_copy_shared_columns(), "writers do not copy shared columns yet")
  # Unique matches: the join holds i's own columns.
  keys <- keyed(data.frame(k = 1:3, v = c(1, 2, 3)), "k")
  i <- data.frame(k = c(3L, 1L), w = c(7L, 8L))
  joined <- key_join(keys, i)
  set_cols(joined, "w", 0L, rows = 1L)
  expect_identical(i$w, c(7L, 8L))
  x <- keyed(data.frame(k = 1:3, v = c(1, 2, 3)), "k")
  v <- x$v
  join_update(x, data.frame(k = 2L, v = 9), "v")
  expect_identical(v, c(1, 2, 3))
  expect_identical(x$v, c(1, 9, 3))
})

test_that("the join entry points keep their protections under gctorture", {
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_GCTORTURE")), "gctorture pass switched off here")
  setup <- quote({
    x <- list(k = c(1L, 2L, 2L, 4L), s = c("a", "b", "c", "d"), l = list(1, "x", NULL, 2:3),
              f = factor(c("u", "v", "u", "w")))
    attr(x, "sorted") <- "k"
    i <- list(k = c(2L, 3L, 4L, NA), w = c("p", "q", "r", "s"))
  })
  expect_same_under_gctorture("joins", setup = setup, hostile_cases(
    "joingather" = kv_call("joingather", unname(x), c(4L, NA, 1L, 0L, 2L)),
    "joinrows" = kv_call("joinrows", c(2L, NA, 4L), c(3L, NA, 4L), 0L, TRUE, 4L, Inf),
    "key_join" = key_join(x, i),
    "join_update" = { join_update(x, i, c("s", "w2"), from = c("w", "w")); x }
  ))
})

test_that("a bad roll, a missing join column or column to write is named against the caller's call", {
  x <- keyed(data.frame(a = 1:3, b = 1:3, v = c(1, 2, 3)), c("a", "b"))
  before <- copy_table(x)
  i <- data.frame(a = 2L, w = 5)
  roll_message <- "`roll` should be one of \"none\", \"forward\", \"backward\", \"nearest\", \"within\""
  cases <- list(
    list(quote(key_lookup(x, i, on = "a", roll = NA)), roll_message),
    list(quote(key_lookup(x, i, on = "a", roll = c("forward", "backward"))), roll_message),
    list(quote(key_join(x, i, on = "a", roll = TRUE)), roll_message),
    list(quote(key_lookup(x, i)), "`i` has no column named like key column 'b' of `x`; name the join columns of `i` with `on`"),
    list(quote(key_join(x, i)), "`i` has no column named like key column 'b' of `x`"),
    list(quote(join_update(x, i, "w")), "`i` has no column named like key column 'b' of `x`"),
    list(quote(join_update(x, i, "v", on = "a")), "`i` has no column named like 'v' of `cols`; name the columns of `i` to write with `from`"),
    list(quote(join_update(x, i, 9L, from = "w", on = "a")), "`cols` must hold column numbers between 1 and 3"),
    list(quote(join_update(x, i, TRUE, from = "w", on = "a")), "`cols` must be column names or numbers")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_identical(conditionCall(err)[[1]], case[[1]][[1]], info = case[[2]])
    expect_identical(x, before, info = case[[2]])
  }
  # A unique prefix of a roll still picks it.
  expect_identical(key_lookup(x, i, on = "a", roll = "forw"), key_lookup(x, i, on = "a", roll = "forward"))
})

test_that("a 64-bit integer column is NA in the rows nothing matched", {
  skip_if_not_installed("bit64")
  big <- bit64::as.integer64(c("5", "9007199254740993"))
  x <- keyed(data.frame(k = 1:2, b = big), "k")
  i <- data.frame(k = c(2L, 3L, NA, 1L))
  expected <- bit64::as.integer64(c("9007199254740993", NA, NA, "5"))
  cases <- list(
    "key_join" = function() key_join(x, i)$b,
    "key_join, first" = function() key_join(x, i, mult = "first")$b,
    "join_update, new column" = function() {
      z <- keyed(data.frame(k = 1:4), "k")
      join_update(z, data.frame(k = c(4L, 2L), b = big), "b")
      z$b
    }
  )
  for (name in names(cases)) {
    got <- cases[[name]]()
    want <- if (name == "join_update, new column") bit64::as.integer64(c(NA, "9007199254740993", NA, "5")) else expected
    expect_identical(is.na(got), is.na(want), info = name)
    expect_identical(as.character(got), as.character(want), info = name)
    expect_s3_class(got, "integer64")
  }
})

test_that("join_update writes converted values in place, warns against its own call and keeps a tibble's groups", {
  x <- data.frame(k = 1:3, d = as.Date("2020-01-01") + 0:2, n = 1:3)
  reorder_rows(x, 1:3)  # the table's own columns
  set_key(x, "k")
  address <- .Internal(address(x$d))
  join_update(x, data.frame(k = 2L, d = "2021-05-05"), "d")
  expect_identical(x$d, as.Date(c("2020-01-01", "2021-05-05", "2020-01-03")))
  expect_identical(.Internal(address(x$d)), address)

  calls <- list()
  withCallingHandlers(join_update(x, data.frame(k = 2L, n = 1e10), "n"),
                      warning = function(w) {
                        calls[[length(calls) + 1L]] <<- conditionCall(w)[[1L]]
                        invokeRestart("muffleWarning")
                      })
  expect_identical(calls, list(quote(join_update), quote(join_update)))
  expect_identical(x$n, c(1L, NA, 3L))

  skip_if_not_installed("dplyr")
  g <- dplyr::group_by(tibble::tibble(k = 1:4, v = c(1L, 1L, 2L, 2L)), v)
  set_key(g, "k")
  expect_error(join_update(g, data.frame(k = 2L, v = 5L), "v"), "column 'v' groups the tibble",
               fixed = TRUE)
  expect_identical(dplyr::summarise(g, s = sum(k))$s, c(3L, 7L))
})

test_that("joins stopped part way leave the tables' columns their own, so the next write is in place", {
  states <- in_interruptible_child(function() {
    # Both tables' rows are moved once, so that they own their columns.
    make <- function() {
      x <- data.frame(k = 6:1, g = c("a", "b", "a", "b", "c", "c"), z = as.numeric(1:6),
                      stringsAsFactors = FALSE)
      set_key(x, c("k", "g"))
      i <- data.frame(k = c(9L, 2L), g = c("q", "b"), z = c(90, 20), stringsAsFactors = FALSE)
      reorder_rows(i, 2:1)
      list(x = x, i = i)
    }
    address_of <- function(v) .Internal(address(v))
    written_in_place <- function(tbl, col) {
      at <- address_of(.subset2(tbl, col))
      set_cols(tbl, col, .subset2(tbl, col)[1L], rows = 2L)
      identical(address_of(.subset2(tbl, col)), at)
    }
    own_columns <- function(tbl, cols) all(vapply(cols, written_in_place, NA, tbl = tbl))
    x_own <- function(both) if (own_columns(both$x, c("k", "g", "z"))) "own" else "shared"
    # A join's result is made of i's columns as they are, so only a call that
    # gives no table leaves i's columns the table's own.
    both_own <- function(both)
      if (own_columns(both$x, c("k", "g", "z")) && own_columns(both$i, c("k", "z"))) "own" else "shared"
    # Each call's own lists of columns are let go of through release_columns():
    # a failure there stands for one in the search or the gathers, while the
    # lists hold the columns.
    traced <- "release_columns"
    from <- c("key_lookup", "key_join", "join_update")
    cases <- list(
      "key_lookup" = list(quote(key_lookup(tbl$x, tbl$i)), both_own),
      "key_join" = list(quote(key_join(tbl$x, tbl$i)), x_own),
      "key_join of the first matches" = list(quote(key_join(tbl$x, tbl$i, on = "k", mult = "first")), x_own),
      "join_update" = list(quote(join_update(tbl$x, tbl$i, "z")), both_own)
    )
    lapply(cases, function(case) interrupted_states(make, case[[1L]], case[[2L]], traced, from = from))
  })
  for (name in names(states)) {
    expect_identical(unique(states[[name]]), "own", info = name)
    expect_true(length(states[[name]]) > 2L, info = name)
  }
})

test_that("a join leaves the probe's factor key its own, so its next write is in place", {
  # The probe's factor codes were read through unclass(), whose wrapper of
  # a long column kept hold of it: the column then counted as shared and
  # its next in-place write copied it whole.
  x <- copy_table(data.frame(f = factor(sample(letters, 1000L, TRUE)), v = runif(1000L)))
  set_key(x, "f")
  cases <- list(
    lookup = function(i) key_lookup(x, i),
    roll = function(i) key_lookup(x, i, roll = "forward"),
    join = function(i) key_join(x, i),
    update = function(i) join_update(x, i, cols = "v", from = "w"))
  for (name in names(cases)) for (x_levels in c("same", "other")) {
    levels_i <- if (x_levels == "same") levels(.subset2(x, "f")) else c("a", "b", "zz")
    i <- copy_table(data.frame(f = factor(sample(levels_i, 500L, TRUE), levels = levels_i),
                               w = runif(500L)))
    cases[[name]](i)
    invisible(gc())
    expect_identical(column_refs(i)$refs[1L], 1L, info = paste(name, x_levels))
  }
})

test_that("running out of memory at any allocation of join_update leaves x as it was or fully written", {
  # The rows written into x's columns and the columns added to it are made
  # in one native call, both prepared before either is written: two calls
  # left the rows written and the new columns missing when the second
  # could not make x's new list.
  keyed <- function() {
    d <- data.frame(k = 1:5, s = c("e", "d", "c", "b", "a"), v = c(1, 2, 3, 4, 5),
                    f = factor(c("x", "y", "x", "y", "x")), stringsAsFactors = FALSE)
    set_key(d, "k")
    d
  }
  environment(keyed) <- globalenv()
  cases <- list(
    "a column written and one added" = list(make = keyed,
      call = quote(join_update(tbl, data.frame(k = c(4L, 2L), v = c(0.5, 9), z = c("p", "q")), c("v", "z")))),
    "a key column written and one added" = list(make = keyed,
      call = quote(join_update(tbl, data.frame(k = c(4L, 2L), s = c("n", "m"), z = 1:2), c("k", "z"), c("k", "z")))),
    "a factor's new level and a double" = list(make = keyed,
      call = quote(join_update(tbl, data.frame(k = c(2L, 4L), f = factor(c("n", "x")), v = c(7, 8)), c("f", "v")))),
    "only a column added" = list(make = keyed,
      call = quote(join_update(tbl, data.frame(k = c(4L, 2L), z = c("p", "q")), "z")))
  )
  states <- allocation_failure_states(cases)
  for (name in names(cases)) {
    got <- states[[name]]
    expect_identical(setdiff(got, c("as it was", "changed", "done")), character(0), info = name)
    expect_true(length(got) > 2L && tail(got, 1L) == "done", info = paste(name, paste(got, collapse = ", ")))
  }
})
