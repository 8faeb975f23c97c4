# Hostile inputs: every entry point, given arguments that break what its
# caller promises, must return or raise a clean R error, never crash or
# write outside a vector. Each block runs in a child process (see
# helper-hostile.R). Vectors are mostly 100 cells long: larger than the host's
# small-vector pools, so that under the sanitizer an access past their end
# hits a guarded heap block instead of a neighbouring object.

test_that("the harness names the case that kills its process", {
  skip_if(hostile_in_process(), "crash detection needs child processes")
  outcomes <- run_hostile(hostile_cases(
    "returns" = 1 + 1,
    "raises" = stop("a clean error"),
    "kills the process" = tools::pskill(Sys.getpid(), tools::SIGKILL)
  ), setup = NULL, torture = FALSE, timeout = 60, parent = globalenv())
  kinds <- vapply(outcomes, `[[`, "", "kind")
  expect_identical(unname(kinds), c("return", "error", "crash"))
  expect_identical(outcomes[["raises"]]$message, "a clean error")
})

test_that("setattrib, growVector and copy survive hostile arguments", {
  expect_survives("setattrib", hostile_cases(
    "NULL object" = kv_call("setattrib", NULL, "sorted", "x"),
    "empty name" = kv_call("setattrib", list(a = 1), character(0), 1),
    "NA name" = kv_call("setattrib", list(a = 1), NA_character_, 1),
    "integer name" = { x <- list(a = 1); kv_call("setattrib", x, 1L, 2); capture.output(print(x)) },
    "NULL name" = { x <- list(a = 1); kv_call("setattrib", x, NULL, 2); capture.output(print(x)) },
    "list name" = { x <- list(a = 1); kv_call("setattrib", x, list("a"), 2); capture.output(print(x)) },
    "names too long" = kv_call("setattrib", list(a = 1), "names", c("a", "b", "c")),
    "symbol object" = kv_call("setattrib", quote(sym), "sorted", "x"),
    "ALTREP object" = kv_call("setattrib", 1:100, "sorted", "x"),
    "environment object" = kv_call("setattrib", new.env(), "sorted", "x"),
    "class of wrong type" = kv_call("setattrib", list(a = 1), "class", 1:3),
    "dim that does not fit" = kv_call("setattrib", 1:10 + 0L, "dim", c(3L, 3L))
  ))
  expect_survives("growVector", setup = quote(invisible(shim_path())), hostile_cases(
    "NULL" = grow_vector(NULL, 5),
    "environment" = grow_vector(globalenv(), 5),
    "function" = grow_vector(sum, 5),
    "negative length" = grow_vector(1:100 + 0L, -1),
    "shorter length" = grow_vector(as.character(1:100 + 0L), 10),
    "ALTREP source" = grow_vector(1:100, 200),
    "deferred strings" = grow_vector(as.character(1:100), 200),
    "list source" = grow_vector(as.list(1:100), 200)
  ))
  expect_survives("copy", hostile_cases(
    "NULL" = kv_call("copy", NULL),
    "environment" = kv_call("copy", globalenv()),
    "ALTREP" = kv_call("copy", 1:100),
    "deferred strings" = kv_call("copy", as.character(1:100)),
    "nested list" = kv_call("copy", list(list(list(1:3)), quote(f(x)), sum)),
    "external pointer" = kv_call("copy", getNativeSymbolInfo("copy", "korvane")$address)
  ))
})

test_that("dogroups survives hostile arguments", {
  expect_survives("dogroups", setup = gate_fixtures$dogroups, hostile_cases(
    "valid call" = dg(),
    "NULL starts" = dg(starts = NULL),
    "empty starts and lens" = dg(starts = integer(0), lens = integer(0)),
    "lens shorter than starts" = dg(lens = 25L),
    "start past the last row" = dg(starts = c(1L, 26L, 51L, 1000L)),
    "group runs past the last row" = dg(lens = c(25L, 25L, 25L, 50L)),
    "NA start" = dg(starts = c(1L, NA, 51L, 76L)),
    "NA length" = dg(lens = c(25L, NA, 25L, 25L)),
    "negative length" = dg(lens = c(25L, -5L, 25L, 25L)),
    "order shorter than the groups" = dg(order = 1:10 + 0L),
    "order with rows out of range" = dg(order = c(0L, 1000L, NA, -3L, 5:100)),
    "ALTREP order" = dg(order = seq_len(100)),
    "ALTREP column and groups" = dg(kv = list(x = 1:100, y = as.numeric(1:100)),
                                    lens = rep.int(25L, 4)),
    "double order" = dg(order = as.numeric(1:100)),
    "kvcols out of range" = dg(kvcols = c(1L, 9L)),
    "kvcols zero and NA" = dg(kvcols = c(0L, NA)),
    "kvcols shorter than .SD" = dg(kvcols = 1L),
    "table without columns" = dg(kv = list()),
    "table column shorter than the groups" = dg(kv = list(x = 1:10 + 0L, y = as.numeric(1:100))),
    ".SD columns without room" = { env$.SD <- list(x = integer(5), y = numeric(5)); dg() },
    ".SD column of another type than its source" = { env$.SD$x <- as.numeric(1:25); dg() },
    ".SD column ALTREP" = { env$.SD$x <- seq_len(25); dg() },
    ".SD missing" = { rm(".SD", envir = env); dg() },
    ".SD not a list" = { env$.SD <- 1:25; dg() },
    ".SD without names" = { names(env$.SD) <- NULL; dg() },
    ".SD with a complex column" = { env$.SD$x <- complex(25); dg() },
    ".BY missing" = { rm(".BY", envir = env); dg() },
    ".BY shorter than byval" = { env$.BY <- list(); dg() },
    ".BY element empty" = { env$.BY <- list(g = integer(0)); dg() },
    ".BY without names" = { names(env$.BY) <- NULL; dg() },
    ".N missing" = { rm(".N", envir = env); dg() },
    ".N empty" = { env$.N <- integer(0); dg() },
    ".N double" = { env$.N <- 25; dg() },
    "env not an environment" = dg(env = list()),
    "byval shorter than the groups" = dg(byval = list(g = 1L)),
    "byval not a list" = dg(byval = 1:4),
    "byval of doubles" = { env$.BY <- list(g = 1); dg(byval = list(g = c(1, 2, 3, 4))) },
    "jval not a list" = dg(jval = 1:2),
    "jval with NULL" = dg(jval = list(NULL, 1)),
    "jval of a list column" = dg(jval = list(list(1), 2)),
    "allocrows empty" = dg(allocrows = integer(0)),
    "allocrows negative" = dg(allocrows = -5L),
    "allocrows NA" = dg(allocrows = NA_integer_),
    "allocrows double" = dg(allocrows = 4),
    "first group larger than allocrows" = dg(jval = list(1:3, 1:3 + 0.5), allocrows = 2L),
    "flags empty" = dg(unmatchedna = logical(0), verbose = logical(0)),
    "flags NULL" = dg(unmatchedna = NULL, verbose = NULL),
    "unmatched group with NA rows" = dg(starts = c(1L, 0L, 51L, 0L), unmatchedna = TRUE),
    "inherited column out of range" = dg(i = list(a = 1:4 + 0L), inheritcols = 5L, inheritvals = list(1L)),
    "inherited values shorter than their columns" = dg(i = list(a = 1:4 + 0L), inheritcols = 1L, inheritvals = list()),
    "inherited column shorter than the groups" = dg(i = list(a = 1L), inheritcols = 1L, inheritvals = list(1L)),
    "inherited values of another type" = dg(i = list(a = 1:4 + 0L), inheritcols = 1L, inheritvals = list(1)),
    "join table without names" = dg(i = list(1:4 + 0L), inheritcols = 1L, inheritvals = list(1L)),
    "expression raises" = dg(jexpr = quote(stop("boom"))),
    "expression warns under warn = 2" = { options(warn = 2); dg(jexpr = quote({ warning("w"); list(1L, 2) })) },
    "expression of inconsistent type" = dg(jexpr = quote(list("a", 1))),
    "expression of another width" = dg(jexpr = quote(list(1L, 2, 3))),
    "expression not a list" = dg(jexpr = quote(42L)),
    "expression of raw type" = dg(jexpr = quote(list(as.raw(1), 2))),
    "expression rebinds .SD and collects" = dg(jexpr = quote({
      .SD <- NULL; x <- NULL; y <- NULL; invisible(gc()); list(1L, 2)
    })),
    "expression shortens a .SD column" = dg(jexpr = quote({ length(x) <- 1L; list(1L, 2) })),
    "expression calls dogroups again" = dg(jexpr = quote({ dg(); list(1L, 2) })),
    "expression deletes the grouped columns" = dg(jexpr = quote({
      kv_call("assign", kv, integer(0), 1:3, character(0), NULL, FALSE, NULL, env, 3:1)
      invisible(gc())
      list(1L, 2)
    })),
    "expression reorders the grouped table" = dg(jexpr = quote({
      kv_call("reorder", kv, 100:1 + 0L)
      list(1L, 2)
    })),
    "expression grows the result it is part of" = dg(allocrows = 1L, jval = list(1L, 2),
                                                     jexpr = quote(list(1L, 2)))
  ))
})

test_that("assign survives hostile arguments", {
  expect_survives("assign", setup = gate_fixtures$assign, hostile_cases(
    "valid call" = as(),
    "rows out of range" = as(rownums = c(1L, 1000L), rhs = 5L),
    "row zero" = as(rownums = c(0L, 2L), rhs = 5L),
    "row NA" = as(rownums = c(NA, 2L), rhs = 5L),
    "row negative" = as(rownums = -1L, rhs = 5L),
    "rows of doubles" = as(rownums = c(1, 2), rhs = 5L),
    "ALTREP rows" = as(rownums = 1:10, rhs = 5L),
    "column out of range" = as(cols = 99L),
    "column zero" = as(cols = 0L),
    "column NA" = as(cols = NA_integer_),
    "new column past the new names" = as(cols = 7L, newcolnames = "z", rhs = 1L),
    "new column number repeated" = as(cols = c(5L, 5L), newcolnames = "z", rhs = 1L, revcolorder = 2:1),
    "revcolorder out of range" = as(cols = 2L, rhs = NULL, revcolorder = 5L),
    "revcolorder zero" = as(cols = 2L, rhs = NULL, revcolorder = 0L),
    "revcolorder NA" = as(cols = c(1L, 2L), rhs = NULL, revcolorder = c(NA, 1L)),
    "delete from a table without names" = as(kv = unname(tbl), cols = 2L, rhs = NULL),
    "delete every column twice" = { as(cols = 1:4, rhs = NULL, revcolorder = 4:1); as(kv = tbl, cols = 1L, rhs = NULL) },
    "table without columns" = as(kv = list(), cols = 1L, newcolnames = "z", rhs = 1L),
    "table without columns and rows" = as(kv = list(), rownums = 1:3, rhs = 1L),
    "ALTREP column written in place" = as(kv = list(a = 1:100), rownums = 1:2, rhs = 5L),
    "column shorter than the first" = as(kv = list(a = 1:100 + 0L, b = 1:3 + 0L), cols = 2L, rhs = 9L),
    "column longer than the first" = as(kv = list(a = 1:3 + 0L, b = 1:100 + 0L), cols = 2L, rhs = 9L),
    "complex column" = as(kv = list(a = 1:100 + 0L, z = complex(100)), cols = 2L, rhs = 1i),
    "raw value into an integer column" = as(rhs = as.raw(1)),
    "number into a factor column" = as(cols = 3L, rownums = 1:2, rhs = 1.5),
    "integer into a factor column" = as(cols = 3L, rhs = 2L),
    "list into a factor column" = as(cols = 3L, rownums = 1:2, rhs = list(list("u"))),
    "factor column without levels" = as(kv = list(f = structure(rep(1:2, 50), class = "factor")),
                                        rhs = "u", rownums = 1:3),
    "factor column with integer levels" = as(kv = list(f = structure(rep(1:2, 50), levels = 1:2, class = "factor")),
                                             rhs = "u", rownums = 1:3),
    "factor value with NA codes" = as(cols = 3L, rownums = 1:3, rhs = factor(c("c", NA, "levels"))),
    "deferred strings into a factor column" = as(cols = 3L, rhs = as.character(1:50)),
    "value of another length as a list column" = as(cols = 2L, rhs = list(list(1, 2, 3))),
    "environment value" = as(rhs = new.env()),
    "value of length zero" = as(rhs = integer(0)),
    "dropkey empty" = as(dropkey = logical(0)),
    "dropkey NULL" = as(dropkey = NULL),
    "cols of doubles" = as(cols = 1),
    "cols and revcolorder of different lengths" = as(cols = 1:2, revcolorder = 1L),
    "newcolnames not character" = as(cols = 5L, newcolnames = 1L, rhs = 1L),
    "varsym a string" = as(varsym = "tbl"),
    "varsym a number" = as(varsym = 1L),
    "rho not an environment" = as(varsym = quote(tbl), rho = list()),
    "coercion warning under warn = 2" = { options(warn = 2); as(rownums = 1:3, rhs = 1.5) },
    "factor merge under warn = 2" = { options(warn = 2); as(cols = c(3L, 1L), revcolorder = c(1L, 2L), rhs = list("new", 1.5)) },
    "list shorter than cols" = as(cols = 1:3, revcolorder = 3:1, rhs = list(1L, 2L)),
    "empty list with two columns" = as(cols = 1:2, revcolorder = 2:1, rhs = list())
  ))
})

test_that("binarysearch survives hostile arguments", {
  expect_survives("binarysearch", setup = gate_fixtures$binarysearch, hostile_cases(
    "valid call" = bs(),
    "first row vector too short" = bs(firstrow = integer(50)),
    "last row vector too short" = bs(lastrow = integer(50)),
    "result vectors NULL" = bs(firstrow = NULL, lastrow = NULL),
    "result vectors of doubles" = bs(firstrow = numeric(100), lastrow = numeric(100)),
    "ALTREP result vectors" = bs(firstrow = 1:100, lastrow = 1:100),
    "i column out of range" = bs(icols = 5L),
    "x column out of range" = bs(xcols = 5L),
    "negative column" = bs(icols = -1L),
    "NA column" = bs(xcols = NA_integer_),
    "x columns fewer than i columns" = bs(icols = c(0L, 1L), xcols = 0L),
    "column positions of doubles" = bs(icols = 0, xcols = 0),
    "i join column shorter than its first" = bs(i = list(k = 1:100 + 0L, k2 = 1:3 + 0L), icols = 1L, xcols = 1L),
    "x key column shorter than its first" = bs(x = list(k = 1:100 + 0L, k2 = 1:40 + 0L), icols = 1L, xcols = 1L),
    "i without columns" = bs(i = list()),
    "x without columns" = bs(x = list()),
    "x not a list" = bs(x = 1:100),
    "flags empty" = bs(iordered = logical(0), rollforward = logical(0), rollwithin = logical(0)),
    "flags NULL" = bs(iordered = NULL, rollforward = NULL, rollwithin = NULL),
    "x out of order" = bs(x = list(k = sample(1:100))),
    "i out of order but flagged ordered" = bs(iordered = TRUE, rollforward = TRUE),
    "ALTREP keys" = bs(x = list(k = 1:100), i = list(k = 50:149), iordered = TRUE),
    "double key" = bs(x = list(k = as.numeric(1:100)), i = list(k = as.numeric(1:100))),
    "character key" = bs(x = list(k = as.character(1:100)), i = list(k = as.character(1:100)))
  ))
})

for (entry in c("sortedintegermatch", "sortedstringmatch")) test_that(paste(entry, "survives hostile arguments"), {
    expect_survives(entry, setup = bquote({ .(gate_fixtures$match); m <- if (.(entry) == "sortedintegermatch") im else sm }),
                    hostile_cases(
      "valid call" = m(),
      "answer too short" = m(ans = integer(50)),
      "answer NULL" = m(ans = NULL),
      "answer of doubles" = m(ans = numeric(100)),
      "ALTREP answer" = m(ans = 1:100),
      "nomatch empty" = m(nomatch = integer(0)),
      "nomatch NULL" = m(nomatch = NULL),
      "nomatch double" = m(nomatch = 0),
      "probes of doubles" = m(probes = as.numeric(1:100)),
      "probes of strings for integers" = m(probes = as.character(1:100)),
      "probes of integers for strings" = m(probes = 1:100 + 0L),
      "sorted vector of doubles" = m(sortedvec = as.numeric(1:100)),
      "sorted vector NULL" = m(sortedvec = NULL),
      "sorted vector unsorted" = m(sortedvec = rev(sorted)),
      "empty probes" = m(probes = integer(0), ans = integer(0)),
      "ALTREP vectors" = m(probes = 1:100, sortedvec = 1:1000),
      "deferred strings" = m(probes = as.character(1:100), sortedvec = sort(as.character(1:1000))),
      "probes in latin1" = m(probes = iconv(c("caf\u00e9", "a"), "UTF-8", "latin1"), ans = integer(2)),
      "probes of invalid UTF-8" = m(probes = c("\xff\xfe", "a"), ans = integer(2)),
      "probes in bytes encoding" = m(probes = `Encoding<-`(c("a", "b"), "bytes"), ans = integer(2))
    ))
})

test_that("reorder survives hostile arguments", {
  expect_survives("reorder", setup = gate_fixtures$ordering, hostile_cases(
    "valid call" = ro(),
    "order with a row out of range" = ro(order = c(1000L, 2:100)),
    "order with row zero" = ro(order = c(0L, 2:100)),
    "order with NA" = ro(order = c(NA, 2:100)),
    "order with a negative row" = ro(order = c(-5L, 2:100)),
    "order of doubles" = ro(order = as.numeric(100:1)),
    "order of strings" = ro(order = as.character(100:1)),
    "ALTREP order" = ro(order = 100:1),
    "order too short" = ro(order = 1:99),
    "columns of unequal lengths" = ro(kv = list(a = 1:100 + 0L, b = 1:10 + 0L)),
    "later column longer" = ro(kv = list(a = 1:100 + 0L, b = 1:1000 + 0L)),
    "table without columns" = ro(kv = list(), order = integer(0)),
    "ALTREP column" = ro(kv = list(a = 1:100)),
    "deferred string column" = ro(kv = list(a = as.character(1:100))),
    "NULL column" = ro(kv = list(a = 1:100 + 0L, b = NULL)),
    "complex column" = ro(kv = list(a = 1:100 + 0L, z = complex(100))),
    "table not a list" = ro(kv = 1:100 + 0L),
    "table NULL" = ro(kv = NULL, order = integer(0))
  ))
})

test_that("duplist survives hostile arguments", {
  expect_survives("duplist", setup = gate_fixtures$ordering, hostile_cases(
    "valid call" = dl(),
    "run starts without room" = dl(runstarts = integer(40), keycols = list(a = 1:100 + 0L)),
    "run starts empty" = dl(runstarts = integer(0)),
    "run count empty" = dl(runcount = integer(0)),
    "outputs NULL" = dl(runstarts = NULL, runcount = NULL),
    "outputs of doubles" = dl(runstarts = numeric(100), runcount = numeric(1)),
    "order out of range" = dl(order = c(1000L, 2:100)),
    "order with NA" = dl(order = c(NA, 2:100)),
    "order with row zero" = dl(order = c(0L, 2:100)),
    "order too short" = dl(order = 1:10 + 0L),
    "order empty" = dl(order = integer(0)),
    "ALTREP order" = dl(order = 100:1),
    "key columns of unequal lengths" = dl(keycols = list(a = 1:100 + 0L, b = 1:10 + 0L)),
    "no key columns" = dl(keycols = list()),
    "key column of doubles" = dl(keycols = list(a = as.numeric(1:100))),
    "key column of strings" = dl(keycols = list(a = as.character(1:100))),
    "key column NULL" = dl(keycols = list(NULL)),
    "key columns not a list" = dl(keycols = 1:100 + 0L)
  ))
})

test_that("countingcharacterorder survives hostile arguments", {
  expect_survives("countingcharacterorder", setup = gate_fixtures$ordering, hostile_cases(
    "valid call" = cco(),
    "string missing from the levels" = cco(x = c(rep("a", 99), "zz"), charlevels = letters),
    "symbol name missing from the levels" = cco(x = c(rep("a", 99), "list"), charlevels = letters),
    "NA missing from the levels" = cco(x = c(rep("a", 99), NA), charlevels = letters),
    "repeated level" = cco(x = rep(c("a", "b"), 50), charlevels = c("a", "b", "a")),
    "no levels" = cco(x = rep("a", 100), charlevels = character(0)),
    "deferred strings" = cco(x = as.character(rep(1:10, 10)), charlevels = as.character(1:10)),
    "deferred levels" = cco(x = as.character(rep(1:10, 10)), charlevels = as.character(1:10 + 0L)),
    "x not character" = cco(x = 1:100),
    "factor x" = cco(x = factor(letters)),
    "levels not character" = cco(charlevels = 1:10),
    "x NULL" = cco(x = NULL),
    "levels NULL" = cco(charlevels = NULL),
    "x NA only" = cco(x = rep(NA_character_, 100), charlevels = NA_character_)
  ))
})

test_that("readfile survives hostile arguments and files", {
  expect_survives("readfile", setup = gate_fixtures$readfile, timeout = 90, hostile_cases(
    "valid file" = rf(pairs_file(c("1,2", "3,4"))),
    "path NULL" = rf(NULL),
    "path empty" = rf(character(0)),
    "path NA" = rf(NA_character_),
    "path a number" = rf(1L),
    "path a directory" = rf(tempdir()),
    "path of the null device" = rf("/dev/null"),
    "path that names no file" = rf(file.path(tempdir(), "no-such-file")),
    "path in latin1" = rf(iconv(file.path(tempdir(), "caf\u00e9"), "UTF-8", "latin1")),
    "semicolon instead of comma" = rf(pairs_file(c("1,2", "3;4", "5,6"))),
    "one number on the last line" = rf(pairs_file(c("1,2", "3"))),
    "space before the comma" = rf(pairs_file(c("1 ,2", "3,4"))),
    "header line" = rf(pairs_file(c("a,b", "1,2"))),
    "numbers beyond 32 bits" = rf(pairs_file(c("99999999999,1", "-99999999999,2"))),
    "binary noise" = { path <- tempfile(); writeBin(as.raw(sample(0:255, 5000, TRUE)), path); rf(path) },
    "more pairs than the capacity" = rf(pairs_file(rep("1,2", 1000005L))),
    "warning under warn = 2" = { options(warn = 2); rf(pairs_file(c("1,2", "x"))) }
  ))
})

test_that("setattrib refuses an attribute name that is not a symbol or a string", {
  x <- list(a = 1)
  for (name in list(1L, NULL, list("a"), character(0)))
    expect_error(kv_call("setattrib", x, name, 2), "attribute name must be a symbol")
  expect_null(attributes(x)[["1"]])
  kv_call("setattrib", x, as.name("note"), "by symbol")
  expect_identical(attr(x, "note"), "by symbol")
})

test_that("a long readfile stops at an interrupt and closes its file", {
  skip_if(hostile_in_process(), "interrupts need child processes")
  skip_if(Sys.which("mkfifo") == "", "no mkfifo here")
  outcome <- run_interrupted(function(dir) {
    # An endless stream of pairs through a pipe: only an interrupt ends it.
    chunk <- file.path(dir, "chunk")
    writeLines(rep("1,2", 65536), chunk)
    fifo <- file.path(dir, "pairs")
    system2("mkfifo", fifo)
    writer <- processx::process$new("sh", c("-c", sprintf(
      'while cat "%s"; do sleep 0.05; done > "%s"', chunk, fifo)))
    file.create(file.path(dir, "ready"))
    stopped <- tryCatch({ kv_call("readfile", fifo); "returned" },
                        interrupt = function(e) "interrupted")
    # The reader's end of the pipe is closed: the writer dies of it.
    writer$wait(5000)
    writer_alive <- writer$is_alive()
    writer$kill()
    small <- file.path(dir, "small")
    writeLines(c("1,2", "3,4"), small)
    again <- kv_call("readfile", small)
    invisible(gc())
    list(stopped = stopped, writer_alive = writer_alive, again = again)
  }, after = 1.5)
  if (!is.null(outcome$crash) && grepl("is not built yet", outcome$crash)) skip("readfile is not built yet")
  expect_null(outcome$crash)
  expect_identical(outcome$value$stopped, "interrupted")
  expect_false(outcome$value$writer_alive)
  expect_identical(outcome$value$again, list(c(1L, 3L), c(2L, 4L)))
})

test_that("a long dogroups stops at an interrupt and works again afterwards", {
  skip_if(hostile_in_process(), "interrupts need child processes")
  outcome <- run_interrupted(function(dir) {
    grouped <- function(n, jexpr) {
      # Fresh vectors: dogroups writes into them, and a literal such as 1L is
      # a constant shared by the compiled function's code.
      env <- new.env()
      env$.SD <- list(x = integer(1))
      env$.BY <- list(g = integer(1))
      env$.N <- integer(1)
      kv_call("dogroups", list(x = seq_len(n) + 0L), 1L, integer(0), seq_len(n) + 0L,
              rep(1L, n), jexpr, env, list(1L), n, list(g = seq_len(n) + 0L), list(),
              integer(0), list(), FALSE, FALSE)
    }
    file.create(file.path(dir, "ready"))
    stopped <- tryCatch({ grouped(2000000L, quote({ for (k in 1:50) NULL; list(x) })); "returned" },
                        interrupt = function(e) "interrupted")
    invisible(gc())
    list(stopped = stopped, again = grouped(3L, quote(list(x))))
  }, after = 1)
  if (!is.null(outcome$crash) && grepl("is not built yet", outcome$crash)) skip("dogroups is not built yet")
  expect_null(outcome$crash)
  expect_identical(outcome$value$stopped, "interrupted")
  expect_identical(outcome$value$again, list(1:3, 1:3))
})

test_that("the R functions survive hostile arguments", {
  expect_survives("the R functions", setup = gate_fixtures$frontend, hostile_cases(
    "group_eval of NULL" = korvane::group_eval(NULL, "a", 1),
    "group_eval by a missing column" = korvane::group_eval(tbl, "zz", sum(b)),
    "group_eval by a double column" = korvane::group_eval(tbl, "b", sum(b)),
    "group_eval with a raising j" = korvane::group_eval(tbl, "a", stop("boom")),
    "group_eval with j of changing shape" = korvane::group_eval(tbl, "a", if (a[1] == 2) list(1, 2) else list(1)),
    "group_eval with j of changing type" = korvane::group_eval(tbl, "a", if (a[1] == 2) "x" else 1),
    "group_eval with j deleting a column" = korvane::group_eval(tbl, "a", {
      korvane::set_cols(tbl, "b", NULL); invisible(gc()); sum(b) }),
    "group_eval with j returning a function" = korvane::group_eval(tbl, "a", sum),
    "group_eval with j returning a data frame" = korvane::group_eval(tbl, "a", data.frame(m = mean(b))),
    "group_eval with no rows allocated" = korvane::group_eval(tbl, "a", b, alloc_rows = 0),
    "group_eval under warn = 2" = { options(warn = 2); korvane::group_eval(tbl, "a", as.integer(mean(b) + 0.5)) },
    "set_key on a missing column" = korvane::set_key(tbl, "zz"),
    "set_key on a table without columns" = korvane::set_key(list(), "a"),
    "set_key twice on one column" = korvane::set_key(tbl, c("a", "a")),
    "key_lookup without a key" = korvane::key_lookup(tbl, probes),
    "key_lookup on a missing column" = korvane::key_lookup(keyed, probes, on = "zz"),
    "key_lookup with another type" = korvane::key_lookup(keyed, data.frame(a = c(1.5, 2))),
    "key_lookup with an unknown roll" = korvane::key_lookup(keyed, probes, roll = "sideways"),
    "key_lookup after the key was broken" = { keyed$a[1] <- 99L; korvane::key_lookup(keyed, probes) },
    "set_cols with a value of the wrong length" = korvane::set_cols(tbl, "a", 1:3),
    "set_cols of rows out of range" = korvane::set_cols(tbl, "a", 1L, rows = c(0, NA, 1e9)),
    "set_cols of a number into a factor" = korvane::set_cols(tbl, "f", 1.5, rows = 1:2),
    "set_cols deleting every column" = korvane::set_cols(tbl, names(tbl), NULL),
    "set_cols of a new column on some rows" = korvane::set_cols(tbl, "new", 1, rows = 1:2),
    "reorder_rows with a short order" = korvane::reorder_rows(tbl, 1:3),
    "reorder_rows with repeated rows" = korvane::reorder_rows(tbl, rep(1L, 100)),
    "reorder_rows with NULL" = korvane::reorder_rows(tbl, NULL),
    "read_pairs of NULL" = korvane::read_pairs(NULL),
    "read_pairs of a directory" = korvane::read_pairs(tempdir()),
    "read_pairs with odd names" = korvane::read_pairs(tempfile(), col_names = 1:5),
    "copy_table of an environment" = korvane::copy_table(globalenv())
  ))
})

test_that("interrupted reads, writes, joins and groupings give back their files and work again", {
  skip_if(hostile_in_process(), "interrupts need child processes")
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_INTERRUPTS")), "interrupted calls switched off here")
  skip_if(!dir.exists("/proc/self/fd"), "no /proc here to see open files")
  # The child sees these helpers through its arguments, re-homed there.
  seen <- lapply(list(open_descriptors = open_descriptors, mapped_files = mapped_files),
                 function(f) { environment(f) <- globalenv(); f })
  outcomes <- in_fresh_r(function(open_descriptors, mapped_files) {
    dir <- tempfile("interrupted-")
    dir.create(dir)
    n <- 2e6
    tbl <- list(k = sprintf("k%07d", seq_len(n)), v = seq_len(n) + 0L, x = seq_len(n) / 3,
                g = rep(c("a", "bb", "ccc"), length.out = n))
    big <- file.path(dir, "big.csv")
    korvane::write_delimited(tbl, big)
    big_gz <- file.path(dir, "big.csv.gz")
    con <- gzfile(big_gz, "wb", compression = 1)
    writeBin(readBin(big, "raw", file.size(big)), con)
    close(con)
    keyed <- korvane::copy_table(tbl)
    korvane::set_key(keyed, "k")
    probes <- list(k = sprintf("k%07d", rev(seq_len(n))))
    out <- file.path(dir, "out.csv")
    cases <- list(
      "read_delimited of a file" = quote(korvane::read_delimited(big, threads = 1)),
      "read_delimited of some columns on threads" = quote(
        korvane::read_delimited(big, select = c("g", "x"), col_types = c(g = "factor"))),
      "read_delimited of a .gz file" = quote(korvane::read_delimited(big_gz)),
      "write_delimited" = quote({ korvane::write_delimited(tbl, out); unname(tools::md5sum(out)) }),
      "key_join" = quote(korvane::key_join(keyed, probes)),
      "group_eval of native aggregates" = quote(korvane::group_eval(tbl, "g", list(sum(x), .N)))
    )
    ours <- function() grep(dir, c(open_descriptors(), mapped_files(dir)), value = TRUE, fixed = TRUE)
    lapply(cases, function(call) {
      expected <- eval(call)
      before <- ours()
      # A later process interrupts this one while the call runs again and again.
      killer <- processx::process$new("sh", c("-c", sprintf("sleep 0.5; kill -INT %d", Sys.getpid())))
      started <- Sys.time()
      stopped <- tryCatch({
        while (Sys.time() - started < 30) eval(call)
        "not interrupted"
      }, interrupt = function(e) "interrupted")
      killer$wait(5000)
      invisible(gc())
      list(stopped = stopped, left_open = setdiff(ours(), before),
           same_again = identical(eval(call), expected))
    })
  }, args = seen)
  for (name in names(outcomes)) {
    o <- outcomes[[name]]
    expect_identical(o$stopped, "interrupted", info = name)
    expect_identical(o$left_open, character(), info = name)
    expect_true(o$same_again, info = name)
  }
})

test_that("an interrupt or a failure between the steps of a call leaves the table as it was or fully changed", {
  states <- in_interruptible_child(function() {
    traced <- c("table_rows", "table_key", "set_attribute_in_place", "release_columns")
    `%||%` <- function(a, b) if (is.null(a)) b else a
    join_case <- list(
      make = function() {
        d <- data.frame(k = 1:4, v = 0)
        set_key(d, "k")
        d
      },
      call = quote(join_update(tbl, data.frame(k = 4:1, v = 1:4 + 0.5, z = 4:1), c("v", "z"))),
      state = function(t) {
        written <- identical(t$v, 4:1 + 0.5)
        added <- identical(t$z, 1:4)
        if (written && added) "changed" else if (!any(t$v != 0) && is.null(t$z)) "as it was" else "torn"
      })
    cases <- list(
      "reorder_rows with row names and named cells" = list(
        make = function() structure(list(v = 1:5, w = setNames(5:1, LETTERS[1:5])),
                                    class = "data.frame", row.names = letters[1:5]),
        call = quote(reorder_rows(tbl, c(5L, 3L, 1L, 2L, 4L))),
        state = function(t) {
          whole <- identical(rownames(t), letters[t$v]) && identical(names(t$w), LETTERS[t$v]) &&
            identical(unname(t$w), 6L - t$v)
          if (!whole) "torn" else if (t$v[1L] == 5L) "changed" else "as it was"
        }),
      "set_key on a table keyed by another column" = list(
        make = function() {
          d <- data.frame(a = c(3L, 1L, 2L), b = c(2L, 3L, 1L), row.names = c("x", "y", "z"))
          set_key(d, "a")
          d
        },
        call = quote(set_key(tbl, "b")),
        state = function(t) {
          at <- paste(paste(rownames(t), collapse = ""), paste(t$b, collapse = ""),
                      paste(attr(t, "sorted"), collapse = ""))
          if (at == "yzx 312 a") "as it was" else if (at == "zxy 123 b") "changed" else "torn"
        }),
      "join_update writing a column and adding one" = join_case,
      "join_update failing part way" = c(join_case, raise = "error")
    )
    lapply(cases, function(case)
      interrupted_states(case$make, case$call, case$state, traced, case$raise %||% "interrupt"))
  })
  for (name in names(states)) {
    expect_false("torn" %in% states[[name]], info = name)
    # The sweep reached the end of the call, and failures before it.
    expect_identical(tail(states[[name]], 1L), "changed", info = name)
    expect_true(length(states[[name]]) > 2L, info = paste(name, paste(states[[name]], collapse = " ")))
  }
})

# Arguments are promises: code in one may change the table (delete, add or
# re-key its columns, rebind its variable) when it is evaluated. Every call
# evaluates them before it reads the table, as R evaluates a replacement's
# value before its target, so that what it checks is what it writes.
test_that("code in an argument that changes the table runs before the table is read", {
  two <- data.frame(x = 1:3, y = c(1, 2, 3))
  three <- data.frame(x = 1:3, z = c("p", "q", "r"), y = c(1, 2, 3))
  cases <- list(
    list(name = "set_cols: value deletes the column written", start = two,
         call = quote(set_cols(d, "x", value = { set_cols(d, "x", NULL); 0 })),
         table = data.frame(y = c(1, 2, 3), x = 0)),
    list(name = "set_cols: value deletes the column before the one written", start = two,
         call = quote(set_cols(d, "y", value = { set_cols(d, "x", NULL); 5 })),
         table = data.frame(y = rep(5, 3))),
    list(name = "set_cols: rows adds columns to a table without room", start = two,
         call = quote(set_cols(d, "y", 0, rows = { set_cols(d, c("a", "b"), 1); 1L })),
         table = data.frame(x = 1:3, y = c(0, 2, 3), a = 1, b = 1)),
    list(name = "set_cols: value adds a column to a table without room", start = two,
         call = quote(set_cols(d, "new", value = { set_cols(d, "a", 1); 5 })),
         table = data.frame(x = 1:3, y = c(1, 2, 3), a = 1, new = 5)),
    list(name = "set_cols: rows deletes the column written", start = two,
         call = quote(set_cols(d, "y", 0, rows = { set_cols(d, "y", NULL); 1L })),
         error = "`rows` cannot be given while adding column 'y'",
         table = data.frame(x = 1:3)),
    list(name = "reorder_rows: order adds a column to a table without room", start = two,
         call = quote(reorder_rows(d, order = { set_cols(d, "w", c("a", "b", "c")); 3:1 })),
         table = data.frame(x = 3:1, y = c(3, 2, 1), w = c("c", "b", "a"))),
    list(name = "reorder_rows: order rebinds the variable to a changed copy", start = two,
         call = quote(reorder_rows(d, order = { d$y <- NULL; 3:1 })),
         table = data.frame(x = 3:1)),
    list(name = "group_eval: verbose deletes the column before the by column", start = three,
         call = quote(d <- group_eval(d, "z", list(s = sum(y)), verbose = { set_cols(d, "x", NULL); FALSE })),
         table = data.frame(z = c("p", "q", "r"), s = c(1, 2, 3))),
    list(name = "join_update: from deletes the column to write", start = three,
         call = quote({
           set_key(d, "x")
           join_update(d, data.frame(x = 1:3, y = c(7, 8, 9)), "y", from = { set_cols(d, "y", NULL); "y" })
         }),
         table = structure(data.frame(x = 1:3, z = c("p", "q", "r"), y = c(7, 8, 9)), sorted = "x"))
  )
  for (case in cases) {
    env <- new.env()
    env$d <- copy_table(case$start)
    error <- tryCatch({ eval(case$call, env); NULL }, error = conditionMessage)
    if (is.null(case$error)) expect_null(error, info = case$name)
    else expect_match(error, case$error, fixed = TRUE, info = case$name)
    expect_identical(env$d, case$table, info = case$name)
  }
})

test_that("a lookup or join whose arguments re-key x searches the key x then has", {
  # Once keyed by o, i's column is looked up among o's values.
  cases <- list(
    list(name = "key_lookup, on",
         call = quote(key_lookup(x, data.frame(k = c(1L, 4L)), on = { set_key(x, "o"); "k" })$first),
         want = c(1L, 4L)),
    list(name = "key_join, on",
         call = quote(key_join(x, data.frame(k = c(1L, 4L)), on = { set_key(x, "o"); "k" })$v),
         want = c(40, 10)),
    list(name = "join_update, on",
         call = quote({ join_update(x, data.frame(k = 1L, v = 0), "v", on = { set_key(x, "o"); "k" }); x$v }),
         want = c(0, 30, 20, 10))
  )
  for (case in cases) {
    env <- new.env()
    env$x <- data.frame(k = 1:4, o = 4:1, v = c(10, 20, 30, 40))
    set_key(env$x, "k")
    expect_identical(eval(case$call, env), case$want, info = case$name)
  }
})

# The checks of set_cols() and join_update() may run the caller's code: a
# warning handler (a narrowing conversion warns), a finalizer, a method of
# the value's class. Such code that changes the table's columns between the
# checks and the write gets the call refused, with nothing written.
test_that("a table changed by a warning handler during the checks is refused, not written", {
  cases <- list(
    list(name = "set_cols, the column written deleted",
         start = data.frame(x = 1:3, y = c(10, 20, 30)),
         call = quote(set_cols(d, "x", 1.5, rows = 1L)),
         handler = quote(set_cols(d, "x", NULL)),
         table = data.frame(y = c(10, 20, 30))),
    list(name = "set_cols, a column before it deleted",
         start = data.frame(x = 1:3, y = 1:3 * 10L),
         call = quote(set_cols(d, "y", 1.5, rows = 1L)),
         handler = quote(set_cols(d, "x", NULL)),
         table = data.frame(y = 1:3 * 10L)),
    list(name = "set_cols, columns added to a table without room",
         start = data.frame(x = 1:3, y = c(10, 20, 30)),
         call = quote(set_cols(d, "x", 1.5, rows = 1L)),
         handler = quote(set_cols(d, c("p", "q"), 1)),
         table = data.frame(x = 1:3, y = c(10, 20, 30), p = 1, q = 1)),
    list(name = "join_update, a column deleted",
         start = structure(data.frame(x = 1:3, y = 1:3), sorted = "x"),
         call = quote(join_update(d, data.frame(x = 1:3, y = 1:3 + 0.5, z = 1:3), c("y", "z"))),
         handler = quote(set_cols(d, "y", NULL)),
         table = structure(data.frame(x = 1:3), sorted = "x"))
  )
  for (case in cases) {
    env <- new.env()
    env$d <- copy_table(case$start)
    handler <- case$handler
    error <- tryCatch(withCallingHandlers(eval(case$call, env), warning = function(w) {
      eval(handler, env)
      invokeRestart("muffleWarning")
    }), error = conditionMessage)
    if (is.null(error)) error <- "no error"
    expect_match(error, "was changed while the arguments were checked", fixed = TRUE, info = case$name)
    expect_identical(env$d, case$table, info = case$name)
  }
  # A handler that only reorders the rows leaves the columns where the checks
  # found them: the write goes to the rows as they then stand.
  d <- data.frame(x = 1:3, y = c(10, 20, 30))
  withCallingHandlers(set_cols(d, "x", 0.5, rows = 1L), warning = function(w) {
    reorder_rows(d, 3:1)
    invokeRestart("muffleWarning")
  })
  expect_identical(d, data.frame(x = c(0L, 2L, 1L), y = c(30, 20, 10)))
})

# The R code reads names() and length(), which dispatch; row names count
# the rows again. A table whose class methods or row names disagree with the
# columns as stored would have the wrong column written, or come back with
# row names R calls corrupt.
test_that("tables whose methods or row names disagree with their columns are refused", {
  registerS3method("names", "korvane_test_liar", function(x) rev(attr(x, "names", exact = TRUE)))
  cases <- list(
    list(table = structure(list(a = 1:3, b = c(1, 2, 3)), class = "korvane_test_liar"),
         message = "whose length() or names() method does not tell its columns"),
    list(table = structure(list(a = 3:1, b = c(1, 2, 3)), class = "data.frame", row.names = c(NA, -5L)),
         message = "has 5 row names for columns of 3 rows"),
    list(table = structure(list(a = 3:1, b = c(1, 2, 3)), class = "data.frame", row.names = c("p", "q")),
         message = "has 2 row names for columns of 3 rows")
  )
  calls <- list(
    set_cols = function(d) set_cols(d, "a", 0L, rows = 1L),
    reorder_rows = function(d) reorder_rows(d, 3:1),
    set_key = function(d) set_key(d, "a"),
    group_eval = function(d) group_eval(d, "a", sum(b)),
    copy_table = function(d) copy_table(d)
  )
  for (case in cases) for (name in names(calls)) {
    d <- case$table
    expect_error(calls[[name]](d), case$message, fixed = TRUE, info = name)
    expect_identical(unclass(d), unclass(case$table), info = name)
    expect_identical(attributes(d), attributes(case$table), info = name)
  }
  # Row names as long as the columns, compact or explicit, are a table's own.
  d <- data.frame(a = 3:1, b = c(1, 2, 3), row.names = c("p", "q", "r"))
  set_key(d, "a")
  expect_identical(rownames(d), c("r", "q", "p"))
})
