# Protection discipline: every entry point's main path, run on small inputs
# under gctorture(TRUE) (a collection at every allocation), must give exactly
# what a normal run gives. Each case returns the entry point's result together
# with the arguments it changes in place. One child process per block.

skip_if(nzchar(Sys.getenv("KORVANE_SKIP_GCTORTURE")), "gctorture pass switched off here")

test_that("the frame keeps its protections under gctorture", {
  expect_same_under_gctorture("frame", setup = quote(invisible(shim_path())), hostile_cases(
    "setSizes" = kv_call("setSizes"),
    "setattrib" = { x <- list(a = 1:3); kv_call("setattrib", x, "sorted", "a"); x },
    "copy" = kv_call("copy", list(a = 1:3, s = c("p", "q"), l = list(1, "x", NULL))),
    "growVector of strings" = grow_vector(c("p", "q", NA), 6)[1:3],
    "growVector of a list" = grow_vector(list(1, "x"), 4)[1:2],
    "table checks" = list(kv_call("tablecheck", list(a = 1:3, b = c("x", "y", "z")), "tbl"),
                          kv_call("tablecheck", list(a = 1:3, b = "x"), "tbl"),
                          kv_call("keyinorder", list(a = c(1L, 1L, 2L), b = c(2, 1, 3)), 1:2, 0:1),
                          kv_call("keyinorder", list(a = c("p", "q", "q"), b = c(2, 1, 3)), 1:2, c(3L, 1L)),
                          kv_call("bindinglocked", quote(mtcars), globalenv(), mtcars, NULL),
                          kv_call("packagedata", mtcars, korvane:::data_homes()),
                          kv_call("packagedata", list(a = 1:3), korvane:::data_homes()),
                          {
                            data <- new.env()
                            data$a <- 1:3
                            delayedAssign("b", stop("never forced"), assign.env = data)
                            names(kv_call("datacells", data, NULL))
                          }),
    "a column laid out by its row groups" = {
      found <- kv_call("integergroups", list(c(2L, NA, 1L, 2L, 1L)), 100, FALSE)
      list(kv_call("layoutcolumn", c(0.5, 1, NaN, 2, 3), found[[1L]], found[[2L]], found[[3L]]),
           kv_call("layoutcolumn", c(5L, NA, 1L, 2L, 3L), found[[1L]], found[[2L]], found[[3L]]))
    }
  ))
})

test_that("dogroups keeps its protections under gctorture", {
  expect_same_under_gctorture("dogroups", setup = gate_fixtures$dogroups, hostile_cases(
    "consecutive groups" = list(dg(), env$.N, env$.SD),
    "groups through an order" = list(dg(order = 100:1 + 0L), env$.SD),
    "growth with a verbose line" = dg(jexpr = quote(list(x[1:2], y[1:2])), jval = list(1:2, c(1, 2)),
                                      allocrows = 2L, verbose = TRUE),
    "unmatched groups" = dg(starts = c(1L, 0L, 51L, 0L), unmatchedna = TRUE,
                            jexpr = quote(list(x[1], as.character(.N))), jval = list(1L, "25")),
    "empty elements filled with missing values" = dg(jexpr = quote(list(x[1:3], character(0))),
                                                     jval = list(1:3, character(0)), allocrows = 3L),
    "inherited values" = dg(i = list(k = 11:14 + 0L), inheritcols = 1L, inheritvals = list(11L),
                            jexpr = quote(list(k, sum(y))), jval = list(11L, sum(1:25) + 0)),
    "j keeps its group's rows" = dg(jexpr = quote(list(list(x), list(.N))),
                                    jval = list(list(1:25 + 0L), list(25L)))
  ))
})

test_that("assign keeps its protections under gctorture", {
  expect_same_under_gctorture("assign", setup = gate_fixtures$assign, hostile_cases(
    "sub-assign with recycling" = { as(rownums = c(1L, 3L, 5L, 2L), rhs = 7:8); tbl },
    "numeric into integer with a warning" = { as(rhs = 5); tbl },
    "new column and rebinding" = { as(cols = 5L, newcolnames = "z", rhs = "new", varsym = quote(tbl)); tbl },
    "delete two columns" = { as(cols = c(2L, 4L), rhs = NULL, revcolorder = 2:1); tbl },
    "factor merge with new levels" = { as(cols = 3L, rownums = 1:4, rhs = c("w", "u", "z", "w")); tbl$f },
    "list of values" = { as(cols = 1:2, revcolorder = 2:1, rhs = list(1:100 + 0L, 2)); tbl },
    "adds into spare room" = {
      t2 <- as(cols = 5L, newcolnames = "z", rhs = "new")
      t3 <- as(kv = t2, cols = 6L, newcolnames = "w", rhs = 1)
      list(names(t3), t3$w, identical(t2, t3))
    }
  ))
})

test_that("keyed search and matching keep their protections under gctorture", {
  expect_same_under_gctorture("binarysearch", setup = gate_fixtures$binarysearch, hostile_cases(
    "one key column" = { f <- integer(100); l <- integer(100); bs(firstrow = f, lastrow = l); list(f, l) },
    "two key columns rolling" = {
      f <- integer(100); l <- integer(100)
      bs(icols = 0:1, xcols = 0:1, rollforward = TRUE, firstrow = f, lastrow = l)
      list(f, l)
    }
  ))
  expect_same_under_gctorture("sorted matching", setup = gate_fixtures$match, hostile_cases(
    "integers" = { a <- integer(100); im(ans = a); a },
    "strings" = { a <- integer(100); sm(ans = a); a }
  ))
})

test_that("ordering keeps its protections under gctorture", {
  expect_same_under_gctorture("reorder", setup = gate_fixtures$ordering, hostile_cases(
    "every column type" = { ro(); tbl }
  ))
  expect_same_under_gctorture("duplist", setup = gate_fixtures$ordering, hostile_cases(
    "stored order" = { r <- integer(100); n <- integer(1); dl(runstarts = r, runcount = n); list(r, n) },
    "through an order" = { r <- integer(100); n <- integer(1); dl(runstarts = r, runcount = n, order = 100:1 + 0L); list(r, n) }
  ))
  expect_same_under_gctorture("countingcharacterorder", setup = gate_fixtures$ordering, hostile_cases(
    "strings by level" = cco()
  ))
})

test_that("readfile keeps its protections under gctorture", {
  expect_same_under_gctorture("readfile", setup = gate_fixtures$readfile, hostile_cases(
    "pairs" = rf(pairs_file(c("1,2", "-3,4", "", "  5,6")))
  ))
})

test_that("the public functions keep their protections under gctorture", {
  expect_same_under_gctorture("the R functions", setup = gate_fixtures$public, hostile_cases(
    "group_eval of native aggregates" = korvane::group_eval(small, c("g", "h"), list(
      n = .N, s = sum(x, na.rm = TRUE), m = mean(i), lo = min(d))),
    "group_eval of a general j" = korvane::group_eval(small, "f", list(paste(h, collapse = ""), rev(x))),
    # The error's unwinding runs through the engine: its message must be the same.
    "group_eval with a failing group" = tryCatch(
      korvane::group_eval(small, "g", if (.N > 2) stop("too many") else .N), error = conditionMessage),
    "set_cols with a factor merge and new columns" = {
      korvane::set_cols(small, "f", c("w", "new"), rows = 1:2)
      korvane::set_cols(small, c("s", "x"), list("txt", 0))
      small
    },
    "set_key over text and numbers" = { korvane::set_key(small, c("h", "x")); small },
    "key_lookup rolling to the nearest" = {
      korvane::set_key(small, "i")
      korvane::key_lookup(small, probes, roll = "nearest", roll_limit = 3)
    },
    "key_join of the last matches" = {
      korvane::set_key(small, "i")
      list(korvane::key_join(small, probes, how = "inner", mult = "last", roll = "forward"),
           korvane::key_join(small, probes))
    },
    "join_update of an existing and a new column" = {
      korvane::set_key(small, "i")
      korvane::join_update(small, data.frame(i = c(9L, 2L), x = c(7, 8), note = c("p", "q")),
                           c("x", "note"))
      small
    },
    # Strings of two encodings are translated, which allocates, while keys compare.
    "keys and files of strings in two encodings" = {
      latin1 <- iconv(c("caf\u00e9", "na\u00efve"), "UTF-8", "latin1")
      mixed <- list(s = c(latin1, "caf\u00e9", NA, "cafe"), v = 1:5)
      path <- tempfile(fileext = ".csv")
      korvane::write_delimited(mixed, path)
      korvane::set_key(mixed, "s")
      list(korvane::key_join(mixed, list(s = c("caf\u00e9", latin1[2], "zz"))),
           korvane::read_delimited(path, encoding = "UTF-8"))
    },
    "reorder_rows and copy_table" = {
      kept <- korvane::copy_table(small)
      korvane::reorder_rows(small, 6:1)
      list(small, kept)
    },
    # Row names, cell names and the key move in one step after the rows.
    "set_key and reorder_rows moving row and cell names" = {
      named <- structure(list(v = c(3L, 1L, 2L), w = c(p = 1, q = 2, r = 3)),
                         class = "data.frame", row.names = c("x", "y", "z"))
      korvane::set_key(named, "v")
      keyed <- korvane::copy_table(named)
      korvane::reorder_rows(named, c(2L, 3L, 1L))
      list(keyed, named)
    },
    "read_delimited of text with options" = list(
      korvane::read_delimited(text = lines, select = c("when", "id", "name"),
                              col_types = c(when = "Date", name = "factor")),
      korvane::read_delimited(text = c(lines, "4,z"), fill = TRUE)),
    "read_delimited of a .gz file" = korvane::read_delimited(gz_file(lines)),
    "read_delimited refusing a line" = tryCatch(korvane::read_delimited(text = c(lines, "4,z")),
                                                error = conditionMessage),
    "write_delimited read back" = {
      path <- tempfile(fileext = ".csv")
      korvane::write_delimited(small, path)
      korvane::read_delimited(path)
    },
    "read_pairs" = {
      path <- tempfile()
      writeLines(c("1,2", "-3,4", "", "5,6"), path)
      korvane::read_pairs(path, col_names = c("a", "b"))
    }
  ))
})
