test_that("readfile accepts every form the pair pattern reads", {
  cases <- list(
    list("line feeds", "1,2\n3,4\n", c(1L, 3L), c(2L, 4L)),
    list("no final newline", "1,2\n3,4", c(1L, 3L), c(2L, 4L)),
    list("CRLF", "1,2\r\n3,4\r\n", c(1L, 3L), c(2L, 4L)),
    list("bare CR", "1,2\r3,4", c(1L, 3L), c(2L, 4L)),
    list("blank lines", "\n\n1,2\n\n\n3,4\n\n", c(1L, 3L), c(2L, 4L)),
    list("blanks before numbers", "  1,  2\n\t3,\t4\n", c(1L, 3L), c(2L, 4L)),
    list("blanks after the second", "1,2   \n3,4\t \n", c(1L, 3L), c(2L, 4L)),
    list("break after the comma", "1,\n\n2\n3,4", c(1L, 3L), c(2L, 4L)),
    list("records on one line", "1,2 3,4", c(1L, 3L), c(2L, 4L)),
    list("sign right after a record", "1,2-3,4", c(1L, -3L), c(2L, 4L)),
    list("vertical tab and form feed", "1,2\v3,4\f", c(1L, 3L), c(2L, 4L)),
    list("signs", "-5,+7\n+0,-0\n", c(-5L, 0L), c(7L, 0L)),
    list("leading zeros", "007,-0010", 7L, -10L),
    list("limits", "2147483647,-2147483647\n", 2147483647L, -2147483647L),
    list("empty file", "", integer(), integer()),
    list("white space only", " \n\r\n\t ", integer(), integer())
  )
  for (case in cases) {
    expect_identical(read_text(case[[2]]), list(case[[3]], case[[4]]), info = case[[1]])
  }
})

test_that("a record that does not fit names its line and shows it", {
  cases <- list(
    list("semicolon", "1,2\n3;4\n", 2, "3;4"),
    list("space before the comma", "1,2\n3 ,4\n", 2, "3 ,4"),
    list("last line with one number", "1,2\n3\n", 2, "3"),
    list("one number at the very end", "1,2\n3", 2, "3"),
    list("comma at the very end", "1,2\n5,\n\n", 2, "5,"),
    list("letter", "1,2\n\n\nx,4\n", 4, "x,4"),
    list("sign without digits", "1,2\n-,4", 2, "-,4"),
    list("two signs", "+-1,2", 1, "+-1,2"),
    list("third number", "1,2,3\n", 1, "1,2,3"),
    list("decimal point", "1.5,2", 1, "1.5,2"),
    list("hexadecimal", "0x10,2", 1, "0x10,2"),
    list("stray byte after a record", "1,\n2x\n", 2, "2x"),
    list("CRLF lines", "1,2\r\n3;4\r\n", 2, "3;4"),
    list("tab shown escaped", "1,2\n\t3;4", 2, "\\t3;4"),
    list("NUL shown escaped", c(charToRaw("1,2\n3"), as.raw(0), charToRaw(",4")), 2,
         "3\\x00,4"),
    list("non-ASCII bytes shown escaped", c(charToRaw("1,2\n3"), as.raw(c(0xc3, 0xa9, 0xff)),
                                              charToRaw(",4")), 2, "3\\xc3\\xa9\\xff,4")
  )
  for (case in cases) {
    expect_error(read_text(case[[2]]), mismatch_message(case[[3]], case[[4]]),
                 fixed = TRUE, info = case[[1]])
  }
})

test_that("a number outside the integer range or equal to NA names its line", {
  cases <- list(
    list("one past the largest", "1,2\n2147483648,1\n", 2, "2147483648,1"),
    list("the NA value", "1,-2147483648", 1, "1,-2147483648"),
    list("one past the smallest", "-2147483649,0", 1, "-2147483649,0"),
    list("second number on a later line", "1,2\n3,\n99999999999999999999999\n", 3,
         "99999999999999999999999")
  )
  for (case in cases) {
    expect_error(read_text(case[[2]]), range_message(case[[3]], case[[4]]),
                 fixed = TRUE, info = case[[1]])
  }
})

test_that("a long faulty line is cut in the message, also across a read block", {
  expect_error(read_text(paste0("1,2\n", strrep(" ", 100), "x")),
               mismatch_message(2, paste0(strrep(" ", 60), "...")), fixed = TRUE)
  # 262143 short records fill the first mebibyte but for four bytes, so the
  # faulty line begins in one read block and ends in the next.
  records <- strrep("1,2\n", 262143)
  path <- bytes_file(paste0(records, "12345678;9\n"))
  on.exit(unlink(path))
  expect_error(read_pairs(path), mismatch_message(262144, "12345678;9"), fixed = TRUE)
  # Input that cannot be reread shows the part of the line still at hand.
  expect_error(read_pairs(pipe_from(sprintf("cat %s", shQuote(path)))),
               mismatch_message(262144, "...5678;9"), fixed = TRUE)
})

test_that("a bad path gets a clear error", {
  expect_error(read_pairs(tempfile("missing-")), "file not found", fixed = TRUE)
  expect_error(read_pairs(""), "file not found", fixed = TRUE)
  for (bad in list(1, NULL, character(), list("a"), factor("a"))) {
    expect_error(read_pairs(bad), "path must be a character string naming a file", fixed = TRUE)
  }
  expect_error(read_pairs(NA_character_), "path must not be NA", fixed = TRUE)
  expect_error(read_pairs(tempdir()), "could not read the file: ", fixed = TRUE)
})

test_that("a path starting with ~ is expanded", {
  home <- tempfile("home-")
  dir.create(home)
  on.exit(unlink(home, recursive = TRUE))
  writeLines(c("1,2", "3,4"), file.path(home, "pairs.txt"))
  got <- callr::r(function() {
    library(korvane)
    .Call("readfile", "~/pairs.txt", PACKAGE = "korvane")
  }, env = c(callr::rcmd_safe_env(), HOME = home), libpath = .libPaths())
  expect_identical(got, list(c(1L, 3L), c(2L, 4L)))
})

test_that("a file within the capacity takes one allocation per column", {
  full <- pair_file(1e6)
  sizes <- allocation_sizes(function() got <<- read_pairs(full$path))
  expect_identical(got, list(full$first, full$second))
  expect_equal(sum(sizes >= 4e6), 2)
  expect_true(all(sizes < 4.1e6))

  path <- tempfile("pairs-blank-tail-")
  on.exit(unlink(path))
  file.copy(full$path, path)
  cat("\n\n  \n", file = path, append = TRUE)
  sizes <- allocation_sizes(function() got <<- read_pairs(path))
  expect_identical(lengths(got), c(1e6L, 1e6L))
  expect_equal(sum(sizes >= 4e6), 2)

  # A small file cannot hold 1e6 records, so it gets no room for them.
  small <- bytes_file("1,2\n3,4\n")
  on.exit(unlink(small), add = TRUE)
  sizes <- allocation_sizes(function() got <<- read_pairs(small))
  expect_identical(got, list(c(1L, 3L), c(2L, 4L)))
  expect_lt(max(sizes, 0), 1e5)
})

test_that("a file past the capacity grows the columns and keeps every pair", {
  one_more <- tempfile("pairs-one-more-")
  on.exit(unlink(one_more))
  full <- pair_file(1e6)
  file.copy(full$path, one_more)
  cat("-7,8", file = one_more, append = TRUE)
  expect_identical(read_pairs(one_more), list(c(full$first, -7L), c(full$second, 8L)))

  large <- pair_file(2.5e6)
  # The size of a regular file predicts the room needed: one step of growth.
  sizes <- allocation_sizes(function() got <<- read_pairs(large$path))
  expect_identical(got, list(large$first, large$second))
  expect_equal(sum(sizes >= 4e6), 4)
  # Input of unknown size grows step by step.
  expect_identical(read_pairs(pipe_from(sprintf("cat %s", shQuote(large$path)))),
                   list(large$first, large$second))
})

test_that("cells skipped when R lengthens a result in place read as NA", {
  got <- read_text("1,2\n3,4\n")
  got[[1]][5] <- 9L
  expect_identical(got[[1]], c(1L, 3L, NA, NA, 9L))
  second <- got[[2]]
  second[4] <- 1L
  expect_identical(second, c(2L, 4L, NA, 1L))
})

test_that("no file is left open after an error", {
  skip_if_not(dir.exists("/proc/self/fd"))
  before <- open_file_count()
  expect_error(read_text("1,2\n3;4\n"))
  expect_error(read_text("1,2\n3,2147483648\n"))
  expect_error(read_text("1,2\n3,"))
  expect_error(read_pairs(tempdir()))
  expect_error(read_pairs(tempfile("missing-")))
  expect_error(read_pairs(pipe_from("printf '1,2\\n3;4\\n'")), mismatch_message(2, "3;4"),
               fixed = TRUE)
  # At the end of input that cannot seek, the last block still shows.
  expect_error(read_pairs(pipe_from("printf '1,2\\n3'")), mismatch_message(2, "3"), fixed = TRUE)
  expect_identical(open_file_count(), before)

  # An R error raised from inside the reading loop: the time limit is
  # checked between read blocks, and the writer stalls after two of them.
  large <- pair_file(1e6)
  stalled <- pipe_from(sprintf("head -n 200000 %s; sleep 1; cat %s",
                               shQuote(large$path), shQuote(large$path)))
  before <- open_file_count()
  # R clears the limit as it raises the error, so it fires once.
  expect_error({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    read_pairs(stalled)
  }, "time limit")
  setTimeLimit(elapsed = Inf)
  expect_identical(open_file_count(), before)
})

test_that("readfile keeps its protections balanced under gctorture", {
  good <- bytes_file("1,2\n-3,4\n")
  bad <- bytes_file("1,2\n3;4\n")
  # Growth replaces the columns while the collector runs at every allocation.
  full <- pair_file(1e6)
  grows <- tempfile("pairs-grows-")
  on.exit(unlink(c(good, bad, grows)))
  file.copy(full$path, grows)
  cat("5,6\n", file = grows, append = TRUE)
  gctorture(TRUE)
  got <- read_pairs(good)
  failed <- tryCatch(read_pairs(bad), error = conditionMessage)
  grown <- read_pairs(grows)
  gctorture(FALSE)
  expect_identical(got, list(c(1L, -3L), c(2L, 4L)))
  expect_match(failed, "line 2", fixed = TRUE)
  expect_identical(grown, list(c(full$first, 5L), c(full$second, 6L)))
})

test_that("the hand parser agrees with sscanf on generated inputs", {
  run_fuzz_target("pair", 30000L)
})

test_that("a named pipe waits for its writer, and the wait can be interrupted", {
  skip_if(hostile_in_process(), "interrupts need child processes")
  # A writer that comes later is waited for, and one that writes nothing is
  # an empty input.
  expect_identical(read_pairs(pipe_from("sleep 0.3; printf '1,2\\n'")), list(1L, 2L))
  expect_identical(read_pairs(pipe_from("sleep 0.3")), list(integer(), integer()))
  outcome <- run_interrupted(function(dir) {
    path <- file.path(dir, "pipe")
    system2("mkfifo", shQuote(path))
    before <- length(list.files("/proc/self/fd"))
    file.create(file.path(dir, "ready"))
    stopped <- tryCatch(read_pairs(path), interrupt = function(e) "interrupted")
    list(stopped = stopped, leaked = length(list.files("/proc/self/fd")) - before)
  }, after = 1)
  expect_null(outcome$crash)
  expect_identical(outcome$value$stopped, "interrupted")
  expect_identical(outcome$value$leaked, 0L)
})
