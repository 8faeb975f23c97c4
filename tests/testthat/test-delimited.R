# read_delimited and write_delimited: the field and line forms, guessing and
# widening of types, column options, errors with their line and text, input
# sources, round trips, thread independence, interrupts and protection.

test_that("quoting and line-end forms read as the same table", {
  expected <- delimited_frame(a = c("x", "y z"), b = c(1L, 2L))
  forms <- list(
    "LF" = "a,b\nx,1\ny z,2\n",
    "CRLF" = "a,b\r\nx,1\r\ny z,2\r\n",
    "CR" = "a,b\rx,1\ry z,2\r",
    "no final line end" = "a,b\nx,1\ny z,2",
    "byte-order mark" = "\xef\xbb\xbfa,b\nx,1\ny z,2\n",
    "blank lines" = "\n\na,b\n\nx,1\r\n\r\n\ny z,2\n\n\n",
    "quoted fields" = "\"a\",\"b\"\n\"x\",\"1\"\n\"y z\",2\n",
    "blanks around fields" = "a , b\n  x,1 \n y z ,\t2\n"
  )
  for (name in names(forms))
    expect_identical(read_delimited_bytes(forms[[name]]), expected, info = name)
})

test_that("quoted fields keep separators, quotes, line ends and blanks", {
  got <- read_delimited_bytes(paste0("s,n\n",
                           "\"a,b\",1\n",
                           "\"say \"\"hi\"\"\",2\n",
                           "\"two\nlines\",3\n",
                           "\"crlf\r\nkept\",4\n",
                           "\"  padded  \",5\n",
                           "\"\",6\n",
                           "NA,7\n",
                           "\"NA\",8\n"))
  expect_identical(got$s, c("a,b", "say \"hi\"", "two\nlines", "crlf\r\nkept", "  padded  ", "", NA, "NA"))
  expect_identical(got$n, 1:8)
  # A quote inside an unquoted field is an ordinary byte.
  expect_identical(read_delimited_bytes("a,b\n5\" disk,1\n")$a, "5\" disk")
  expect_identical(read_delimited(text = "a|b\n'x|y'|1", quote = "'")$a, "x|y")
  expect_identical(read_delimited(text = "a,b\n\"x,1", quote = "")$a, "\"x")
})

test_that("the separator and the header are found from the first rows", {
  for (sep in c(",", "\t", "|", ";", " ")) {
    text <- paste(c(paste("id", "name", "when", sep = sep),
                    paste(1:3, c("p", "q", "r"), c("2024-01-01", "2024-02-29", NA), sep = sep)),
                  collapse = "\n")
    got <- read_delimited(text = text)
    expect_identical(names(got), c("id", "name", "when"), info = sep)
    expect_identical(got$when, as.Date(c("2024-01-01", "2024-02-29", NA)), info = sep)
  }
  # Commas inside a space-separated file do not make it comma-separated.
  expect_identical(dim(read_delimited(text = "a b,c d\n1 2 3")), c(1L, 3L))
  expect_identical(read_delimited(text = "1,2\n3,4"), delimited_frame(V1 = c(1L, 3L), V2 = c(2L, 4L)))
  expect_identical(names(read_delimited(text = "1,2\n3,4", header = TRUE)), c("1", "2"))
  expect_identical(nrow(read_delimited(text = "a,b\nc,d", header = FALSE)), 2L)
  expect_identical(names(read_delimited(text = "a,,a\n1,2,3")), c("a", "V2", "a"))
})

test_that("each type is guessed from its text, missing values in any type", {
  cases <- list(
    list(c("TRUE", "False", "T", "f", "false", "NA"), NULL),
    list(c("TRUE", "False", "T", "F", "true", "NA"), c(TRUE, FALSE, TRUE, FALSE, TRUE, NA)),
    list(c("1", "-2", "+3", "2147483647", "-2147483647", "NA"), c(1L, -2L, 3L, 2147483647L, -2147483647L, NA)),
    list(c("1", "2147483648"), c(1, 2147483648)),
    list(c("1", "-2147483648"), c(1, -2147483648)),
    list(c("1.5", "-2e3", ".5", "5.", "Inf", "-Inf", "NaN", "1e400", "NA"),
         c(1.5, -2000, 0.5, 5, Inf, -Inf, NaN, Inf, NA)),
    list(c("2024-02-29", "1900-01-01", "NA"), as.Date(c("2024-02-29", "1900-01-01", NA))),
    list(c("2024-02-29T10:11:12Z", "2024-02-29 10:11", "2024-02-29T10:11:12.25+01:00", "2024-03-01"),
         .POSIXct(c(1709201472, 1709201460, 1709197872.25, 1709251200), tz = "UTC")),
    list(c("2024-02-30", "2024-01-01"), c("2024-02-30", "2024-01-01")),
    list(c("1", "x"), c("1", "x")),
    list(c("TRUE", "1"), c("TRUE", "1")),
    list(c("NA", "NA"), c(NA, NA))
  )
  for (case in cases[-1]) {
    got <- read_delimited(text = c("v", case[[1]]))$v
    expect_identical(got, case[[2]], info = paste(case[[1]], collapse = " "))
  }
  expect_identical(read_delimited(text = c("v", "-", "."))$v, c("-", "."))
  expect_identical(read_delimited(text = "a,b\nnull,1\nx,", na = c("null", ""))$a, c(NA, "x"))
})

test_that("value forms read as base R converts the same text, or stay text", {
  # Each column alone, as read.csv(colClasses = "character") and the base
  # conversion of its class would read it.
  base <- function(x, class) switch(class,
    integer = as.integer(x), numeric = as.numeric(x), logical = as.logical(x),
    Date = as.Date(x),
    # One at a time: as.POSIXct picks one format for a whole vector.
    POSIXct = .POSIXct(vapply(sub("T", " ", x), function(e) as.numeric(as.POSIXct(e, tz = "UTC")), 0,
                              USE.NAMES = FALSE), tz = "UTC"))
  numbers <- list(
    list(c("007", "+5", "-0", "2147483647", "-2147483647"), "integer"),
    list(c("1", "-2147483648"), "numeric"),
    list(c("1", "2147483648", "9007199254740993", "12345678901234567890"), "numeric"),
    list(c("1", "1.", ".5", "-.5", "+.5", "1e5", "1E-2", "5.e3"), "numeric"),
    list(c("1e400", "-1e400", "1e-400", "4.9e-324", "2e-308"), "numeric"),
    list(c("1.5", "inf", "-inf", "+Inf", "INF", "Infinity", "-infinity"), "numeric"),
    list(c("1.5", "NaN", "nan", "-NaN", "+nan"), "numeric"),
    list(c("TRUE", "true", "True", "T", "FALSE", "false", "False", "F"), "logical"),
    list(c("0099-01-01", "9999-12-31", "2000-02-29"), "Date"),
    list(c("2020-01-01 10:00:00.123456789", "2020-01-01T23:59:59", "2020-01-01 24:00",
           "2020-12-31T24:00:00.000", "2020-01-01"), "POSIXct")
  )
  for (case in numbers) {
    got <- read_delimited(text = c("v", case[[1]]))$v
    info <- paste(case[[1]], collapse = " ")
    expect_identical(class(got)[1], case[[2]], info = info)
    expect_equal(got, base(case[[1]], case[[2]]), tolerance = 0, info = info)
  }
  # Offsets move the time to UTC; a colon promises the offset's minutes.
  expect_identical(read_delimited(text = c("v", "2020-01-01T00:00:00+05:30", "2020-01-01T00:00+0530",
                                           "2020-01-01T00:00:00-00:00", "2020-01-01T05:00:00+05"))$v,
                   .POSIXct(c(1577817000, 1577817000, 1577836800, 1577836800), tz = "UTC"))
  # Text that is no number or time of its kind stays text, each value as
  # written: forms base R would turn into a number or a time but that are
  # codes as often (hex, dates without their zeros, a leap second, which
  # has no POSIXct of its own), and forms that are neither.
  text <- list(c("1", "0x1A"), c("1", "+-1"), c("1", "1d5"), c("1", "87e"), c("1", "N/A"), c("1.5", "-nan1"),
               c("1.5", "infinit"), c("TRUE", "yes"), c("TRUE", "1"), c("2020-01-01", "2020-2-3"),
               c("2020-01-01", "2021-02-29"), c("2020-01-01", "20200101"), c("2020-01-01", "2020-02-30"),
               c("2020-01-01 10:00", "2020-01-01 23:59:60"), c("2020-01-01 10:00", "2020-01-01T24:00:01"),
               c("2020-01-01 10:00", "2020-01-01T24:01"), c("2020-01-01 10:00", "2020-01-01T24:00:00.5"),
               c("2020-01-01 10:00", "2020-01-01T10:00:00+05:"), c("2020-01-01 10:00", "2020-01-01T10:00+5"),
               c("2020-01-01 10:00", "2020-01-01t10:00:00z"), c("2020-01-01 10:00", "2020-01-01T10:00:00 +05:00"))
  for (values in text)
    expect_identical(read_delimited(text = c("v", values))$v, values, info = paste(values, collapse = " "))
  # Quotes do not change a value's type, but blanks inside them are its own.
  expect_identical(read_delimited(text = c("a,b", "\"12\",\"inf\"", "3,\"2020-01-01\""))$a, c(12L, 3L))
  expect_identical(read_delimited(text = c("a", "\" 5 \"", "6"))$a, c(" 5 ", "6"))
})

test_that("doubles are the correctly rounded ones, as R's own conversion gives", {
  # R converts text through long double, which valgrind runs at double
  # precision: there R's answers, not the reader's, are off in the last bit.
  skip_if(nzchar(Sys.getenv("KORVANE_UNDER_VALGRIND")), "R's own conversion is inexact under valgrind")
  expect_identical(read_delimited(text = c("v", "0.1", "2.2250738585072011e-308", "9007199254740993"))$v,
                   c(0.1, 2.2250738585072011e-308, 9007199254740992))
  set.seed(9)
  texts <- c(sprintf("%.17g", runif(5000) * 10^sample(-300:300, 5000, TRUE)),
             sprintf("%.25f", runif(1000)), "4.9406564584124654e-324", "1.7976931348623157e308")
  expect_identical(read_delimited(text = c("v", texts))$v, as.numeric(texts))
  # Plain decimals up to 19 digits take a shorter way than the same numbers
  # written with an exponent: both must give the correctly rounded double,
  # on both sides of 2^53 and of 22 digits after the point.
  digits <- vapply(1:3000, function(i) paste(sample(0:9, sample(1:21, 1), TRUE), collapse = ""), "")
  after <- pmin(nchar(digits), sample(0:23, 3000, TRUE))
  signs <- sample(c("", "-", "+"), 3000, TRUE)
  whole <- substr(digits, 1, nchar(digits) - after)
  whole[whole == ""] <- "0"
  plain <- paste0(signs, whole, ifelse(after > 0, ".", ""), substring(digits, nchar(digits) - after + 1))
  exponent <- paste0(signs, whole, substring(digits, nchar(digits) - after + 1), "e-", after)
  edges <- c("9007199254740992", "9007199254740993", "-0.0", "0.0000000000000000000001", "1234567890123456789")
  expect_identical(read_delimited(text = c("v", plain, edges))$v,
                   read_delimited(text = c("v", exponent, paste0(edges, "e0")))$v)
})

test_that("a value that does not fit widens its column, however far down", {
  n <- 1e6
  lines <- c("a,b,c,d", paste(seq_len(n), "1", "x", "", sep = ","))
  for (last in list(list("1.5,2,x,", "a", 1.5), list("1,2147483648,x,", "b", 2147483648),
                    list("1,2,x,2024-05-06", "d", as.Date("2024-05-06")), list("oops,2,x,", "a", "oops"),
                    list("1,2,x,7", "d", 7L))) {
    path <- delimited_file(paste0(paste(c(lines, last[[1]]), collapse = "\n"), "\n"))
    got <- read_delimited(path)
    unlink(path)
    column <- got[[last[[2]]]]
    expect_identical(length(column), as.integer(n + 1), info = last[[1]])
    expect_identical(column[n + 1], last[[3]], info = last[[1]])
    if (last[[2]] == "a")
      expect_identical(column[1:3], if (is.character(column)) c("1", "2", "3") else c(1, 2, 3))
  }
})

test_that("col_types override the guess, and a value that does not parse names its place", {
  text <- c("id,amount,when,group,junk", "001,1,2024-01-02,b,x", "002,2.5,2024-01-03,a,y")
  got <- read_delimited(text = text, col_types = c(id = "character", amount = "double",
                                                   when = "POSIXct", group = "factor", junk = "skip"))
  expect_identical(got, delimited_frame(id = c("001", "002"), amount = c(1, 2.5),
                              when = .POSIXct(c(1704153600, 1704240000), tz = "UTC"),
                              group = factor(c("b", "a"))))
  expect_error(read_delimited(text = text, col_types = c(amount = "integer")),
               "line 3, column `amount`: \"2.5\" is not a valid integer", fixed = TRUE)
  expect_error(read_delimited(text = c("a,b", "1,TRUE", "TRUE,caf\u00e9"), col_types = c(b = "logical")),
               "line 3, column `b`: \"caf\\xc3\\xa9\" is not a valid logical", fixed = TRUE)
  expect_error(read_delimited(text = text, col_types = c(nope = "integer")),
               "`col_types` names a column the file does not have: \"nope\"", fixed = TRUE)
  expect_error(read_delimited(text = text, col_types = c(id = "int")), "the types are")
  expect_identical(read_delimited(text = text, select = c("group", "id"))$id, c(1L, 2L))
  expect_identical(names(read_delimited(text = text, select = c(5, 1))), c("id", "junk"))
  expect_error(read_delimited(text = text, select = 1e10),
               "`select` asks for column 10000000000, more than a file can have", fixed = TRUE)
  # Names are found in a Latin-1 file too, given in any encoding.
  latin1 <- delimited_file(as.raw(c(charToRaw("caf"), 0xe9, charToRaw(",n\n1,2\n"))))
  on.exit(unlink(latin1))
  name <- "caf\u00e9"
  name_latin1 <- iconv(name, "UTF-8", "latin1")
  # The file's own bytes, as callers could always give them.
  name_bytes <- name_latin1
  Encoding(name_bytes) <- "bytes"
  for (wanted in list(name, name_latin1, name_bytes)) {
    got <- read_delimited(latin1, encoding = "latin1", select = wanted,
                          col_types = setNames("double", wanted))
    expect_identical(names(got), name, info = Encoding(wanted))
    expect_identical(got[[1]], 1, info = Encoding(wanted))
  }
  expect_error(read_delimited(latin1, encoding = "latin1", select = "caf\u00e9\u20ac"),
               "`select` names a column the file does not have")
  expect_identical(names(read_delimited(latin1, encoding = "latin1", select = "n")), "n")
})

test_that("faults in the input are errors with their line and escaped text", {
  cases <- list(
    "unterminated quote" = list("a,b\n1,2\n3,\"open\n4,5\n",
                                "line 3: a quoted field is never closed: \"\\\"open\""),
    "too few fields" = list("a,b\n1,2\n3\n", "line 3 has 1 fields where 2 are expected (fill = TRUE"),
    "too many fields" = list("a,b\r\n1,2\r\n\r\n3,4,\xff\r\n", "line 4 has 3 fields where 2 are expected: \"3,4,\\xff\""),
    "text after a closing quote" = list("a,b\n\"x\"y,1\n", "line 2: text follows a closing quote"),
    "text after a quote closed on a later line" = list("a,b\n1,2\n\"x\r\ny\"z,1\n",
                                                       "line 4: text follows a closing quote: \"y\\\"z,1\""),
    "rows after a quoted line end" = list("a,b\n\"1\n2\",3\n4\n", "line 4 has 1 fields")
  )
  for (name in names(cases))
    expect_error(read_delimited_bytes(cases[[name]][[1]]), cases[[name]][[2]], fixed = TRUE, info = name)
  # R strings cannot hold a nul: the cell is named, in the body and in the
  # header, and in a text column found only on a later round of pieces.
  nul <- list(
    "in a cell" = list(as.raw(c(0x61, 0x2c, 0x62, 0x0a, 0x31, 0x2c, 0x78, 0x00, 0x79, 0x0a)),
                       "line 2, column `b`: \"x\\x00y\" holds a nul byte"),
    "in the header" = list(as.raw(c(0x61, 0x00, 0x2c, 0x62, 0x0a, 0x78, 0x2c, 0x79, 0x0a)),
                           "line 1, column `a\\x00`: \"a\\x00\" holds a nul byte"),
    "far down" = list(c(charToRaw(paste0("a\n", strrep("word\n", 4e5))), charToRaw("x"), as.raw(0), charToRaw("\n")),
                      "line 400002, column `a`")
  )
  for (name in names(nul)) {
    path <- delimited_file(nul[[name]][[1]])
    expect_error(read_delimited(path, threads = 2), nul[[name]][[2]], fixed = TRUE, info = name)
    expect_identical(delimited_held_open(path), 0L, info = name)
    unlink(path)
  }
  expect_error(read_delimited(file.path(tempdir(), "no-such-file.csv")), "there is no file '.*no-such-file.csv'")
  expect_error(read_delimited(tempdir()), "is a folder, not a file", fixed = TRUE)
  # A pipe is refused at once, not after waiting for something to write it.
  fifo <- tempfile("delimited-fifo-")
  if (nzchar(Sys.which("mkfifo")) && system2("mkfifo", fifo) == 0L) {
    on.exit(unlink(fifo), add = TRUE)
    expect_error(read_delimited(fifo), "is not a regular file", fixed = TRUE)
    # Writing waits for a reader, and the wait can be interrupted (here by a
    # time limit, which R checks with its interrupts).
    expect_error({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
      write_delimited(data.frame(a = 1:3), fifo)
    }, "time limit")
    setTimeLimit(elapsed = Inf)
    if (requireNamespace("processx", quietly = TRUE)) {
      copied <- tempfile(fileext = ".csv")
      on.exit(unlink(copied), add = TRUE)
      reader <- processx::process$new("sh", c("-c", sprintf('cat "%s" > "%s"', fifo, copied)))
      write_delimited(data.frame(a = 1:3), fifo)
      reader$wait(5000)
      expect_identical(readLines(copied), c("a", "1", "2", "3"))
    }
  }
  expect_error(read_delimited(text = "a\n1", sep = "ab"), "`sep` must be")
  expect_error(read_delimited(text = "a\n1", nrows = -1), "`nrows` must be")
  expect_error(read_delimited(), "`file` is missing")
  expect_error(write_delimited(data.frame(a = 1), tempdir()), "is a folder")
  expect_error(write_delimited(list(a = list(1)), tempfile()), "is a list")
})

test_that("fill, skip and nrows shape the rows read", {
  expect_identical(read_delimited(text = "a,b,c\n1,2\n3\n4,5,6", fill = TRUE),
                   delimited_frame(a = c(1L, 3L, 4L), b = c(2L, NA, 5L), c = c(NA, NA, 6L)))
  # The widest of the top rows sets the width; a longer row further down is
  # an error all the same.
  expect_identical(names(read_delimited(text = "a,b\n1,2,3", fill = TRUE)), c("a", "b", "V3"))
  expect_error(read_delimited(text = c("a,b", rep("1,2", 1000), "1,2,3"), fill = TRUE),
               "line 1002 has 3 fields where 2 are expected")
  expect_identical(read_delimited(text = "junk line\nmore, junk\na,b\n1,2\n3,4\n5,oops", skip = 2, nrows = 2),
                   delimited_frame(a = c(1L, 3L), b = c(2L, 4L)))
  expect_identical(dim(read_delimited(text = "a,b\n1,2", nrows = 0)), c(0L, 2L))
  # A skip past the end skips everything, however large.
  for (skip in list(5, 1e20, Inf))
    expect_identical(dim(read_delimited(text = "a,b\n1,2", skip = skip)), c(0L, 0L), info = format(skip))
  expect_identical(dim(read_delimited(text = "")), c(0L, 0L))
})

test_that("paths with ~, .gz files and literal text give the same table", {
  tbl <- random_delimited_table(300, 11)
  expected <- read_delimited(write_delimited(tbl, tempfile(fileext = ".csv")))
  plain <- tempfile("delimited-", tmpdir = path.expand("~"), fileext = ".csv")
  on.exit(unlink(plain))
  write_delimited(tbl, plain)
  expect_identical(read_delimited(file.path("~", basename(plain))), expected)
  gz <- tempfile(fileext = ".csv.gz")
  bytes <- readBin(plain, "raw", file.size(plain))
  con <- gzfile(gz, "wb")
  writeBin(bytes, con)
  close(con)
  expect_identical(read_delimited(gz), expected)
  expect_identical(read_delimited(text = rawToChar(bytes)), expected)
})

test_that("literal text is read as the characters it holds, whatever encoding is named", {
  # Text is R's strings, not a file's bytes: it was handed to the parser in
  # its own bytes, which a latin1 reading then turned to other characters.
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  encodings <- c(if (isTRUE(l10n_info()[["UTF-8"]])) "unknown", "UTF-8", "latin1")
  for (encoding in encodings)
    expect_identical(read_delimited(text = c("a,b", paste0("caf\u00e9,", latin1)), encoding = encoding),
                     data.frame(a = "caf\u00e9", b = "caf\u00e9"), info = encoding)
  expect_error(read_delimited(text = c("a", "\u20ac"), encoding = "latin1"),
               "`text` holds characters that latin1 has no byte for", fixed = TRUE)
})

test_that("a written table reads back identical, every column type", {
  for (seed in 1:6) {
    tbl <- random_delimited_table(sample(c(1, 50, 2000), 1), seed)
    tbl$fct <- factor(sample(c("lo", "mid, quoted", NA), nrow(tbl), TRUE), levels = c("mid, quoted", "lo"))
    for (sep in c(",", "\t", ";")) {
      path <- tempfile(fileext = ".txt")
      write_delimited(tbl, path, sep = sep)
      back <- read_delimited(path, col_types = c(fct = "factor"))
      back$fct <- factor(back$fct, levels = levels(tbl$fct))
      expect_identical(back, tbl, info = sprintf("seed %d, sep '%s'", seed, sep))
      unlink(path)
    }
  }
  # A one-column table's missing cells are not blank lines, which the
  # reader skips: every row comes back.
  path <- tempfile()
  one_column <- list(chr = delimited_frame(s = c(NA, "", "NA", "x")), int = delimited_frame(i = c(NA, 1L, NA)),
                     lgl = delimited_frame(l = c(NA, NA)))
  for (name in names(one_column)) {
    write_delimited(one_column[[name]], path)
    expect_identical(read_delimited(path), one_column[[name]], info = name)
  }
  write_delimited(delimited_frame(a = 1:2, b = c("x", NA)), path, na = "NA")
  write_delimited(delimited_frame(a = 3L, b = "y"), path, append = TRUE, header = FALSE)
  expect_identical(readLines(path), c("a,b", "1,x", "2,NA", "3,y"))
  write_delimited(delimited_frame(a = c(1.0, 0.1), b = c("x", "y")), path, quote = "all")
  expect_identical(readLines(path), c("\"a\",\"b\"", "1.0,\"x\"", "0.1,\"y\""))
})

test_that("a separator that numbers, logicals or dates hold still splits only fields", {
  # Values of every type hold one of these bytes somewhere (-1.5, 1e-300,
  # TRUE, NaN, 2024-01-01, 12:30:00Z); such a value is quoted, not split.
  tbl <- random_delimited_table(300, 7)
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path))
  for (sep in c("-", ".", "0", "1", "e", ":", "T", "Z", "N", "+", "F")) {
    for (quote in c("needed", "all")) {
      write_delimited(tbl, path, sep = sep, quote = quote)
      expect_identical(read_delimited(path, sep = sep), tbl, info = sprintf("sep '%s', quote %s", sep, quote))
    }
  }
  # A missing value stays bare, and quote = "none" still never quotes.
  write_delimited(delimited_frame(a = c(-1.5, NA), b = 1:2), path, sep = "-")
  expect_identical(readLines(path), c("a-b", "\"-1.5\"-1", "-2"))
  write_delimited(delimited_frame(a = -1.5, b = 1L), path, sep = "-", quote = "none")
  expect_identical(readLines(path), c("a-b", "-1.5-1"))
  # Names that read as values stay names when the row below is quoted only
  # because its values hold the separator.
  named <- data.frame(`Inf` = as.Date("2020-01-01") + 0:1, T = 1:2, check.names = FALSE)
  for (sep in c("-", ":")) {
    write_delimited(named, path, sep = sep)
    expect_identical(names(read_delimited(path, sep = sep)), c("Inf", "T"), info = sep)
  }
  # Without names, a first row quoted for the separator, over rows quoted
  # for it too, is a row of data: no row may be taken for names.
  unnamed <- list(
    list(sep = "-", tbl = delimited_frame(a = c(-1.5, -2), b = c(-1L, -3L))),
    list(sep = ".", tbl = delimited_frame(a = c(1.5, 2.5, 3), b = c(0.5, 1.25, 2))),
    list(sep = "-", tbl = delimited_frame(d = as.Date("2020-01-01") + 0:1)))
  for (case in unnamed)
    for (quote in c("needed", "all")) {
      write_delimited(case$tbl, path, sep = case$sep, quote = quote, header = FALSE)
      read <- read_delimited(path, sep = case$sep)
      expect_identical(unname(as.list(read)), unname(as.list(case$tbl)),
                       info = sprintf("sep '%s', quote %s", case$sep, quote))
    }
})

test_that("a quoted empty field is the empty string, missing where the file quotes its numbers", {
  cases <- list(
    "quoted beside numbers" = list(c("a,b", "1,\"\"", "2,7"), list(b = c("", "7"))),
    # Files that quote every field quote their empty numbers and dates too.
    "quoted numbers" = list(c("a,b", "1,\"\"", "2,\"7\""), list(b = c(NA, 7L))),
    "all quoted" = list(c("\"a\",\"b\",\"c\"", "\"1\",\"\",\"x\"", "\"\",\"2024-01-02\",\"\""),
                        list(a = c(1L, NA), b = as.Date(c(NA, "2024-01-02")), c = c("x", ""))),
    "quoted in text" = list(c("a,b", "1,\"\"", "2,x"), list(b = c("", "x"))),
    "quoted and unquoted" = list(c("a,b", "1,\"\"", "2,", "3,\"\""), list(b = c("", NA, ""))),
    "quoted only" = list(c("a,b", "1,\"\"", "2,\"\""), list(b = c("", ""))),
    "unquoted only" = list(c("a,b", "1,", "2,7"), list(b = c(NA, 7L))),
    "`na` holding \"\"" = list(c("a,b", "1,\"\"", "2,"), list(b = c("", NA)), na = ""),
    "one column" = list(c("a", "\"\"", "x"), list(a = c("", "x")))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- read_delimited(text = case[[1]], na = if (is.null(case$na)) c("", "NA") else case$na)
    for (col in names(case[[2]])) expect_identical(got[[col]], case[[2]][[col]], info = name)
  }
  expect_identical(read_delimited(text = c("a,b", "1,2", "3,\"\""), col_types = c(b = "integer"))$b,
                   c(2L, NA))
  # A lone row that quotes every field is data when all of it is numbers,
  # names when some of it is text.
  expect_identical(read_delimited(text = "\"1\",\"2\""), delimited_frame(V1 = 1L, V2 = 2L))
  expect_identical(names(read_delimited(text = "\"id\",\"2020\"")), c("id", "2020"))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  for (x in list(delimited_frame(id = 1:3, note = c("", NA, "")), delimited_frame(code = c("", "x5")), delimited_frame(code = c("", "3", "12")),
                 delimited_frame(a = c(NA, ""), b = c(1.5, NA)))) {
    write_delimited(x, path)
    expect_identical(read_delimited(path), x, info = paste(readLines(path), collapse = "|"))
  }
})

test_that("what a quoted empty field is depends on the whole column, not on the rows sampled", {
  # One quoted number makes the column's quoted empty fields missing, where
  # it lies: in rows the guess samples for one thread count and not another.
  n <- 4e5
  lines <- c("a,b", sprintf("%d,%d", seq_len(n), seq_len(n) %% 7L))
  ends <- cumsum(nchar(lines) + 1)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  for (spot in c(0.2, 0.5)) {
    at <- which(ends > spot * ends[length(ends)])[1] + 1L
    marked <- lines
    marked[at] <- sub(",(.*)$", ",\"\\1\"", marked[at])
    marked[n - 5L] <- sub(",.*$", ",\"\"", marked[n - 5L])
    writeLines(marked, path)
    expected <- seq_len(n) %% 7L
    expected[n - 6L] <- NA
    for (threads in c(1L, 2L, 4L))
      expect_identical(read_delimited(path, threads = threads)$b, expected,
                       info = sprintf("spot %.1f, %d threads", spot, threads))
    # Without the quoted number the empty string makes the column text.
    marked[at] <- lines[at]
    writeLines(marked, path)
    for (threads in c(1L, 4L))
      expect_identical(read_delimited(path, threads = threads)$b[n - 6:5], c("", "1"),
                       info = sprintf("spot %.1f, %d threads", spot, threads))
  }
})

test_that("names that look like values survive a round trip, and quoted data stays data", {
  x <- delimited_frame(region = c("n", "s"), `2019` = c(1.5, 2), `TRUE` = c(TRUE, NA),
                       `2024-01-01` = as.Date(c("2024-01-01", NA)), `1e3` = c("a,b", "c"), `NA` = 1:2)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  for (quote in c("needed", "all")) {
    write_delimited(x, path, quote = quote)
    expect_identical(read_delimited(path), x, info = quote)
  }
  write_delimited(x, path)
  expect_identical(readLines(path, 1), "region,\"2019\",\"TRUE\",\"2024-01-01\",\"1e3\",\"NA\"")
  write_delimited(x[0, ], path)
  expect_identical(read_delimited(path, col_types = c(`2019` = "double", `TRUE` = "logical",
                                                      `2024-01-01` = "Date", `1e3` = "character",
                                                      `NA` = "integer", region = "character")), x[0, ])
  # The quotes of the first row tell only where the rows below do not quote
  # their values of the same kind.
  headers <- list(
    "quoted name over a number" = list(c("\"2019\",x", "1.5,a"), c("2019", "x")),
    "quoted name over quoted text" = list(c("\"x\",\"2019\"", "\"y\",\"a\""), c("x", "2019")),
    "a quoted file's first row of data" = list(c("\"a\",\"1\"", "\"b\",\"2\""), c("V1", "V2")),
    "quoted numbers over quoted numbers" = list(c("\"1\",\"2\"", "\"3\",\"4\""), c("V1", "V2")),
    "unquoted numbers" = list(c("2019,x", "1.5,a"), c("V1", "V2"))
  )
  for (name in names(headers))
    expect_identical(names(read_delimited(text = headers[[name]][[1]])), headers[[name]][[2]], info = name)
})

test_that("the separator is found among the candidates whose rows parse", {
  cases <- list(
    ";" = c("\"Name, first\";\"Amount\"", "\"Smith, J\";\"1,5\"", "\"Doe, A\";\"2,25\""),
    "\t" = c("\"a, b\"\tc", "\"1, 2\"\t3"),
    "|" = c("\"x,y\"|\"z\tw\"|n", "\"1,2\"|\"3\t4\"|5")
  )
  for (sep in names(cases)) {
    got <- read_delimited(text = cases[[sep]])
    expect_identical(got, read_delimited(text = cases[[sep]], sep = sep), info = sep)
    expect_identical(ncol(got), c(";" = 2L, "\t" = 2L, "|" = 3L)[[sep]], info = sep)
  }
  expect_identical(names(read_delimited(text = cases[[";"]])), c("Name, first", "Amount"))
  # The quote byte is no candidate: an empty field is not an opening quote.
  quoted_by <- list("," = list(c("a;b;c", "1;;3", "4;5;6"), delimited_frame(a = c(1L, 4L), b = c(NA, 5L), c = c(3L, 6L))),
                    ";" = list(c("a;b;c", "1;;3", "4;5;6"), delimited_frame(`a;b;c` = c("1;;3", "4;5;6"))),
                    "," = list(c("a,b,c", "1,,3", "4,5,6"), delimited_frame(`a,b,c` = c("1,,3", "4,5,6"))))
  for (i in seq_along(quoted_by))
    expect_identical(read_delimited(text = quoted_by[[i]][[1]], quote = names(quoted_by)[i]), quoted_by[[i]][[2]],
                     info = paste(quoted_by[[i]][[1]], collapse = "|"))
})

test_that("date-times next to a whole second and dates past four-digit years round trip", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  x <- delimited_frame(t = .POSIXct(c(-1e-300, -5e-324, -1e-7, -1 + 2^-53, -0.5, 86399.75, NA), tz = "UTC"))
  write_delimited(x, path)
  expect_identical(read_delimited(path), x)
  expect_false(any(readLines(path) == "1969-12-31T23:59:59Z"))
  days <- c(-719529, -1e9, 2932897, 1e9, 0)  # years -1, about -2.7 million, 10000, 2.7 million, 1970
  y <- delimited_frame(d = .Date(days), t = .POSIXct(days * 86400 + 0.5, tz = "UTC"))
  write_delimited(y, path)
  expect_identical(read_delimited(path), y)
  expect_identical(readLines(path)[c(2, 4)], c("-0001-12-31,-0001-12-31T00:00:00.5Z",
                                               "+10000-01-01,+10000-01-01T00:00:00.5Z"))
  # Far past the millions of years the expanded form still holds them, up
  # to nine digits of year; beyond, or not finite, a value is missing.
  far <- c(2e9, -3.6e11, 3.65e11, 4e11, Inf, NA)  # years 5.5 million, -985 million, 999 million, 1.1 billion
  z <- delimited_frame(d = .Date(far), t = .POSIXct(c(1e15, -3e16, 3.15e16, 3.2e16, -Inf, NA), tz = "UTC"))
  write_delimited(z, path)
  expect_identical(readLines(path)[c(2, 5)], c("+5477784-01-06,+31690708-07-05T01:46:40Z", ","))
  expect_identical(read_delimited(path),
                   delimited_frame(d = .Date(c(far[1:3], NA, NA, NA)),
                                   t = .POSIXct(c(1e15, -3e16, 3.15e16, NA, NA, NA), tz = "UTC")))
  # A year past four digits is a date only with its sign, as ISO 8601 has it.
  expect_identical(read_delimited(text = c("v", "12345-01-01", "2024-01-01"))$v, c("12345-01-01", "2024-01-01"))
  expect_identical(read_delimited(text = c("v", "+12345-01-01", "-0044-03-15"))$v,
                   .Date(c(3789391, -735525)))  # 2345-01-01 + 25 and 0356-03-15 - 1 cycles of 400 years
})

test_that("appending leaves the header out unless asked", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  x <- delimited_frame(a = 1:2, b = c(1.5, 2.5))
  write_delimited(x, path)
  write_delimited(x, path, append = TRUE)
  expect_identical(readLines(path), c("a,b", "1,1.5", "2,2.5", "1,1.5", "2,2.5"))
  expect_identical(read_delimited(path), rbind(x, x))
  write_delimited(x, path, append = TRUE, header = TRUE)
  expect_identical(readLines(path)[6:8], c("a,b", "1,1.5", "2,2.5"))
  expect_error(write_delimited(x, path, append = "yes"), "`append` must be TRUE or FALSE", fixed = TRUE)
  # A last line without its line end, which readers accept, gets one before
  # the rows added: they do not run on from its last field.
  endings <- list("no line end" = list("a,b\n1,1.5", "a,b\n1,1.5\n2,2.5\n"),
                  "LF" = list("a,b\n1,1.5\n", "a,b\n1,1.5\n2,2.5\n"),
                  "CR" = list("a,b\r1,1.5\r", "a,b\r1,1.5\r2,2.5\n"),
                  "empty" = list("", "2,2.5\n"))
  for (name in names(endings)) {
    writeBin(charToRaw(endings[[name]][[1]]), path)
    write_delimited(x[2, ], path, append = TRUE)
    expect_identical(rawToChar(readBin(path, "raw", 100)), endings[[name]][[2]], info = name)
  }
})

test_that("a column written through as.character gives one string a row, and a missing folder is named", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  for (strings in list(character(), "one", c("a", "b", "c"))) {
    x <- delimited_frame(id = 1:2)
    x$odd <- structure(1:2, class = "delimited_odd")
    local({
      as.character.delimited_odd <- function(x, ...) strings
      registerS3method("as.character", "delimited_odd", as.character.delimited_odd, envir = environment())
      expect_error(write_delimited(x, path),
                   sprintf("column 'odd' of `tbl` gives %d strings for its 2 rows", length(strings)),
                   fixed = TRUE)
    })
  }
  missing_folder <- file.path(tempfile("no-folder-"), "x.csv")
  expect_error(write_delimited(delimited_frame(a = 1), missing_folder),
               sprintf("cannot write '%s': there is no folder '%s'", missing_folder, dirname(missing_folder)),
               fixed = TRUE)
})

test_that("an empty .gz file reads as an empty plain file does", {
  plain <- delimited_file("")
  gz <- tempfile(fileext = ".csv.gz")
  on.exit(unlink(c(plain, gz)))
  close(gzfile(gz, "w"))
  expect_identical(read_delimited(gz), read_delimited(plain))
  expect_identical(dim(read_delimited(gz)), c(0L, 0L))
})

test_that("the answer does not depend on the thread count or on stray quotes", {
  set.seed(5)
  n <- 4e5
  tbl <- delimited_frame(i = seq_len(n), s = sample(c("a", "b\nc", "q\"q", "x,y"), n, TRUE), d = runif(n))
  path <- write_delimited(tbl, tempfile(fileext = ".csv"))
  # Quotes inside unquoted fields mislead a parity split: the exact plan
  # must take over and give the same table.
  stray <- delimited_file(paste0("a,b\n", paste0(seq_len(n), ",5\" x", c("", "\"\""), collapse = "\n")))
  on.exit(unlink(c(path, stray)))
  for (threads in c(1L, 4L)) {
    expect_identical(read_delimited(path, threads = threads), tbl, info = threads)
    got <- read_delimited(stray, threads = threads)
    expect_identical(got$b[1:2], c("5\" x", "5\" x\"\""), info = threads)
    expect_identical(got$a, seq_len(n), info = threads)
  }
  # A count past what an integer holds means every thread, and the
  # library's setting is back afterwards.
  before <- korvane_threads()
  for (threads in list(1e10, Inf))
    expect_identical(read_delimited(path, threads = threads), tbl, info = format(threads))
  expect_identical(korvane_threads(), before)
})

test_that("repeated text is made once per unit and still reads as written", {
  set.seed(8)
  n <- 6e5
  # Equal text through different bytes (quoted or not, doubled quotes) and
  # equal bytes meaning different text (a quote inside an unquoted field),
  # across several units of rows; the second column starts distinct, so its
  # first unit gives up looking for repeats and later ones find them.
  forms <- c("plain", "\"plain\"", "\"say \"\"hi\"\"\"", "say \"\"hi\"\"", "\"\"", "NA", "\"NA\"",
             "\u00e9t\u00e9")
  values <- c("plain", "plain", "say \"hi\"", "say \"\"hi\"\"", "", NA, "NA", "\u00e9t\u00e9")
  pick <- sample.int(length(forms), n, TRUE)
  late <- c(sprintf("u%d", 1:5000), sample(c("p", "q"), n - 5000, TRUE))
  path <- delimited_file(paste0("a,b\n", paste(forms[pick], late, sep = ",", collapse = "\n"), "\n"))
  on.exit(unlink(path))
  for (threads in c(1L, 4L)) {
    got <- read_delimited(path, threads = threads, encoding = "UTF-8")
    expect_identical(got$a, values[pick], info = threads)
    expect_identical(got$b, late, info = threads)
  }
})

test_that("text made round by round of pieces reads as one pass would", {
  # Strings are made after each round of pieces and their references given
  # back; a cut by nrows inside a later round, a column that becomes text
  # only at its last row, and a fault after rounds already made must not
  # show in the answer.
  n <- 4e5
  words <- sprintf("w%06d", seq_len(n))
  numbers <- as.character(seq_len(n))
  path <- delimited_file(paste0("a,b\n", paste(words, numbers, sep = ",", collapse = "\n"), "\n,x\n"))
  bad <- delimited_file(paste0("a,b\n", paste(words, numbers, sep = ",", collapse = "\n"), "\n\"open,1\n"))
  on.exit(unlink(c(path, bad)))
  for (threads in c(1L, 4L)) {
    got <- read_delimited(path, threads = threads)
    expect_identical(got$a, c(words, NA), info = threads)
    expect_identical(got$b, c(numbers, "x"), info = threads)
    cut <- read_delimited(path, threads = threads, nrows = 333333)
    expect_identical(cut$a, words[1:333333], info = threads)
    expect_error(read_delimited(bad, threads = threads), "line 400002", info = threads)
  }
})

test_that("a retry through the exact plan may guess a column anew", {
  # Stray quotes from row 10 to the last row make every parity start wrong,
  # so the first plan samples rows near the end; the exact plan samples the
  # rows just after the first cut, where column c holds text. The column is
  # a double in the first try and text in the second.
  n <- 250000
  rows <- sprintf("%07d,5,x", seq_len(n))  # 12 bytes with the line end
  rows[c(10, n)] <- sprintf("%07d,5,x\"", c(10L, n))
  cut <- max(256 * 1024, floor(12 * n / 5))
  first <- floor(cut / 12) + 1
  rows[first:(first + 50)] <- sub(",5,", ",t,", rows[first:(first + 50)])
  path <- delimited_file(paste0(paste(c("i,c,s", rows), collapse = "\n"), "\n"))
  on.exit(unlink(path))
  got <- read_delimited(path, threads = 1)
  expect_identical(got$i, seq_len(n))
  expect_identical(table(got$c)[["t"]], 51L)
  expect_identical(got$s[c(1, 10)], c("x", "x\""))
})

test_that("a read stopped part way releases its file", {
  path <- write_delimited(random_delimited_table(2e5, 3), tempfile(fileext = ".csv"))
  on.exit(unlink(path))
  # An error from the progress callback leaves through the same way out as
  # an interrupt between blocks.
  stopped <- tryCatch(.Call("readdelimited", path, "", NA, c("", "NA"), "\"", 0, -1, NULL, NULL, NULL,
                            FALSE, 0L, function(done) stop("stop here"), PACKAGE = "korvane"),
                      error = conditionMessage)
  expect_identical(stopped, "stop here")
  expect_identical(delimited_held_open(path), 0L)
  expect_identical(nrow(read_delimited(path)), 2e5L)
  expect_identical(delimited_held_open(path), 0L)
})

test_that("an interrupt stops a long read and leaves no open file", {
  skip_if(hostile_in_process(), "interrupts need child processes")
  outcome <- run_interrupted(function(dir) {
    path <- file.path(dir, "big.csv")
    set.seed(1)
    n <- 2e6
    writeLines(paste(seq_len(n), "word", runif(n), sep = ","), path)
    held <- function() {
      links <- suppressWarnings(Sys.readlink(list.files("/proc/self/fd", full.names = TRUE)))
      sum(links %in% normalizePath(path)) +
        sum(grepl(normalizePath(path), readLines("/proc/self/maps"), fixed = TRUE))
    }
    file.create(file.path(dir, "ready"))
    stopped <- tryCatch({
      repeat read_delimited(path, threads = 1)
    }, interrupt = function(e) "interrupted")
    list(stopped = stopped, held = held(), again = nrow(read_delimited(path)))
  }, after = 1)
  expect_null(outcome$crash)
  expect_identical(outcome$value$stopped, "interrupted")
  expect_identical(outcome$value$held, 0L)
  expect_identical(outcome$value$again, 2e6L)
})

test_that("the parser agrees with its model on generated inputs", {
  run_fuzz_target("delimited", 20000L)
})

test_that("the delimited reader and writer keep their protections under gctorture", {
  skip_if(nzchar(Sys.getenv("KORVANE_SKIP_GCTORTURE")), "gctorture pass switched off here")
  setup <- quote({
    rt <- function(text, ...) korvane::read_delimited(text = text, ...)
    small <- data.frame(i = c(1L, NA, 3L), d = c(0.5, NA, -2), s = c("a,b", NA, ""),
                        l = c(TRUE, NA, FALSE), f = factor(c("u", "v", NA)),
                        t = .POSIXct(c(0.25, NA, 1e9), tz = "UTC"), stringsAsFactors = FALSE)
    written <- korvane::write_delimited(small, tempfile())
    gz <- tempfile(fileext = ".csv.gz")
    con <- gzfile(gz, "wb")
    writeLines(c("a,b", "1,x", "2,y"), con)
    close(con)
    cut <- tempfile(fileext = ".csv.gz")
    writeBin(readBin(gz, "raw", 30L), cut)
  })
  expect_same_under_gctorture("readdelimited", setup = setup, hostile_cases(
    "every type" = rt(c("i,d,s,l,dt,t", "1,0.5,\"x\"\"y\",TRUE,2024-01-01,2024-01-01T00:00:01Z", "2,NA,,F,,")),
    "widened column" = rt(c("a,b", "1,x", "2.5,y", "z,w")),
    "col_types and select" = rt(c("a,b,c", "1,2,3"), col_types = c(a = "factor", b = "skip")),
    "an error" = tryCatch(rt(c("a,b", "1,2", "3")), error = conditionMessage),
    "round trip" = korvane::read_delimited(written, col_types = c(f = "factor")),
    "gzip, whole and cut short" = list(korvane::read_delimited(gz),
                                       tryCatch(korvane::read_delimited(cut),
                                                error = function(e) grepl("cut short", conditionMessage(e))))
  ))
})

test_that("a .gz file is read whole and checked: cut short or damaged is an error, never a shorter table", {
  plain <- c("a,b", sprintf("%d,%d", 1:20000, 7L))
  gz <- tempfile(fileext = ".csv.gz")
  bad <- tempfile(fileext = ".csv.gz")
  on.exit(unlink(c(gz, bad)))
  con <- gzfile(gz, "wb")
  writeLines(plain, con)
  close(con)
  bytes <- readBin(gz, "raw", file.size(gz))
  whole <- read_delimited(gz)
  expect_identical(dim(whole), c(20000L, 2L))
  flip <- function(b, at) replace(b, at, as.raw(bitwXor(as.integer(b[at]), 1L)))
  faults <- list(
    "cut in the trailer" = list(bytes[seq_len(length(bytes) - 4L)], "cut short"),
    "cut before the trailer" = list(bytes[seq_len(length(bytes) - 8L)], "cut short"),
    "cut in the middle" = list(bytes[seq_len(length(bytes) %/% 2L)], "cut short"),
    "cut in the header" = list(bytes[1:5], "cut short"),
    "a flipped data byte" = list(flip(bytes, length(bytes) %/% 2L), "damaged"),
    "a flipped checksum" = list(flip(bytes, length(bytes) - 6L), "damaged"),
    "rows added as text" = list(c(bytes, charToRaw("20001,7\n")), "not gzip data follow"),
    "a flipped magic byte of the second member" = list(c(bytes, flip(bytes, 1L)), "not gzip data follow"),
    "text after the padding" = list(c(bytes, raw(3), charToRaw("1,2")), "not gzip data follow"))
  for (name in names(faults)) {
    writeBin(faults[[name]][[1L]], bad)
    expect_error(read_delimited(bad), sprintf("cannot read '%s': .*%s", bad, faults[[name]][[2L]]),
                 info = name)
  }
  # Members one after another read as one stream, padding after the last is
  # ignored, and a file that is not gzip data is read as it is.
  writeBin(c(bytes, bytes), bad)
  expect_identical(nrow(read_delimited(bad)), 40001L)
  writeBin(c(bytes, as.raw(c(0, 0, 0, 0))), bad)
  expect_identical(read_delimited(bad), whole)
  writeLines(plain[1:3], bad)
  expect_identical(read_delimited(bad), data.frame(a = 1:2, b = c(7L, 7L)))
})

test_that("a number written with hundreds of digits reads as R reads it, however it under- or overflows", {
  zeros <- function(n) strrep("0", n)
  texts <- c(paste0("0.", zeros(400), "1"), paste0("-0.", zeros(400), "1"),
             paste0("0.", zeros(330), "1"), paste0("1", zeros(400), "e-10"),
             paste0("1", zeros(400), "e-800"), paste0("1", zeros(400)),
             paste0(zeros(300), "1.5"), paste0("1.", zeros(300), "1"),
             paste0("0.", zeros(300), "1e300"))
  got <- read_delimited(text = c("v", texts))$v
  expect_identical(got, as.numeric(texts))
  expect_identical(1 / got[2], -Inf)
})

test_that("a .gz name over bzip2 or xz data reads them; one byte of gzip is a file cut short", {
  lines <- c("a,b", sprintf("%d,x%d", 1:5000, 1:5000))
  want <- data.frame(a = 1:5000, b = sprintf("x%d", 1:5000))
  path <- tempfile(fileext = ".csv.gz")
  on.exit(unlink(path))
  for (type in c("bzip2", "xz")) {
    packed <- memCompress(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")), type)
    writeBin(packed, path)
    expect_identical(read_delimited(path), want, info = type)
    writeBin(c(packed, packed), path)
    expect_identical(nrow(read_delimited(path)), 10001L, info = type)
  }
  writeBin(packed[seq_len(length(packed) %/% 2L)], path)
  expect_error(read_delimited(path), "cannot read .*damaged or cut short")
  writeBin(as.raw(0x1f), path)
  expect_error(read_delimited(path), "cut short")
})

test_that("with fill, a row wider than the first 1000 is an error that says why", {
  rows <- c("a,b", rep("1,2", 1500), "3,4,5")
  expect_error(read_delimited(text = rows, fill = TRUE),
               "line 1502 has 3 fields where 2 are expected \\(with fill = TRUE the widest of the first 1000 rows")
  expect_identical(ncol(read_delimited(text = rows[c(1, 1502, 2:1501)], fill = TRUE)), 3L)
})

test_that("a value written as the na text is quoted, so it reads back as itself", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  cases <- list(
    list(data.frame(n = c(-999L, NA, 1L), x = c(-999, NA, 0.5)), "-999"),
    list(data.frame(d = c(-999, NaN, NA)), "NaN"),
    list(data.frame(l = c(TRUE, NA, FALSE), s = c("a", "b", NA)), "TRUE"))
  for (case in cases) {
    write_delimited(case[[1]], path, na = case[[2]])
    expect_identical(read_delimited(path, na = case[[2]]), case[[1]], info = case[[2]])
  }
  # Without quoting there is no way to tell them apart: written bare.
  write_delimited(cases[[1]][[1]], path, na = "-999", quote = "none")
  expect_identical(readLines(path)[2], "-999,-999.0")
})

test_that("an na text with blanks at its ends round trips, and reads as the trimmed field it matches", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  tbl <- data.frame(a = c(NA, 2.5, -1), b = c("x", NA, "-1"), stringsAsFactors = FALSE)
  for (na in c(" ", " x", "\t-1 ")) {
    write_delimited(tbl, path, na = na)
    expect_identical(read_delimited(path, na = na), tbl, info = deparse(na))
  }
  # One column whose missing cells would be a line of blanks, which is skipped.
  one <- data.frame(a = c(NA, 1L))
  write_delimited(one, path, na = "  ")
  expect_identical(read_delimited(path), one)
  expect_identical(read_delimited(text = c("a,b", " x ,1", "2,x"), na = " x")$a, c(NA, 2L))
})

test_that("na and sep outside ASCII: bytes compared as bytes, na text written and matched as UTF-8", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  na_latin1 <- iconv("n\u00e9ant", "UTF-8", "latin1")
  tbl <- data.frame(a = c(NA, 1.5), b = c("n\u00e9ant", NA), stringsAsFactors = FALSE)
  write_delimited(tbl, path, na = na_latin1)
  expect_identical(readBin(path, "raw", 100),
                   charToRaw(enc2utf8("a,b\nn\u00e9ant,\"n\u00e9ant\"\n1.5,n\u00e9ant\n")))
  for (na in list(na_latin1, "n\u00e9ant"))
    expect_identical(read_delimited(path, na = na, encoding = "UTF-8"), tbl)
  # A latin1 file holds the na text in its own bytes, however R holds it;
  # one that latin1 cannot spell matches nothing.
  writeBin(c(charToRaw("a,b\n"), as.raw(0xe9), charToRaw(",1\nx,"), as.raw(0xe9), charToRaw("\n")), path)
  for (na in list("\u00e9", iconv("\u00e9", "UTF-8", "latin1")))
    expect_identical(read_delimited(path, na = na, encoding = "latin1"),
                     data.frame(a = c(NA, "x"), b = c(1L, NA)), info = Encoding(na))
  expect_identical(read_delimited(path, na = "\u20ac", encoding = "latin1")$a, c("\u00e9", "x"))
  # A separator byte above 127 is one single-byte character like any other.
  cases <- list(list(sep = "\xa7", na = ""), list(sep = ",", na = "\xff"), list(sep = "[", na = "?"))
  for (case in cases) {
    expect_no_condition(write_delimited(data.frame(v = c(1L, NA), w = 1:2), path,
                                        sep = case$sep, na = case$na))
    expect_identical(read_delimited(path, sep = case$sep, na = case$na),
                     data.frame(v = c(1L, NA), w = 1:2), info = case$sep)
  }
  expect_error(write_delimited(data.frame(v = 1), path, sep = "\xc3", na = "\u00e9"),
               "`na` must be one string without quotes, line ends or the separator")
})

test_that("a file cut short or written to while it is read is an error, never a crash or other bytes", {
  lines <- c("id,word", sprintf("%d,word%d", 1:150000, 1:150000))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  # Each change leaves pages of the mapping that no longer hold the file
  # (past its new end, or rewritten), with rounds of pieces still to parse.
  changes <- list(
    "cut to nothing" = function(p) cut_file(p, 0),
    "cut in the middle" = function(p) cut_file(p, file.size(p) %/% 2),
    "cut inside the last page" = function(p) cut_file(p, file.size(p) - 3),
    "rewritten, same size" = function(p) writeLines(chartr("w", "v", lines), p),
    "appended to" = function(p) cat("0,word0\n", file = p, append = TRUE)
  )
  for (name in names(changes)) {
    writeLines(lines, path)
    got <- read_delimited_while(path, changes[[name]])
    expect_true(is.character(got) && grepl("changed while it was read", got), info = name)
    expect_identical(delimited_held_open(path), 0L, info = name)
  }
  # Left alone, the same read is the file's table.
  writeLines(lines, path)
  got <- read_delimited_while(path, function(p) NULL)
  expect_identical(got$word[c(1L, 150000L)], c("word1", "word150000"))
  expect_identical(read_delimited(path)$id, 1:150000)
})

test_that("a file whose size says 0 but that has content is read, not taken as empty", {
  skip_if_not(file.exists("/proc/self/status"))
  status <- read_delimited("/proc/self/status", sep = ":", header = FALSE, fill = TRUE)
  expect_identical(nrow(status), length(readLines("/proc/self/status")))
  expect_identical(status$V1[1L], "Name")
  empty <- delimited_file("")
  on.exit(unlink(empty))
  expect_identical(dim(read_delimited(empty)), c(0L, 0L))
})

test_that("a file that cannot be mapped is read as any other", {
  # sysfs attributes refuse mmap and report a size that is not their content's.
  unmappable <- Filter(file.exists, c("/sys/kernel/mm/transparent_hugepage/enabled",
                                      "/sys/devices/system/cpu/online"))
  skip_if(length(unmappable) == 0L)
  got <- read_delimited(unmappable[1L], header = FALSE, sep = "\t")
  expect_identical(got$V1, readLines(unmappable[1L]))
})

test_that("compressed data are known by their bytes, whatever the name, and must be whole", {
  lines <- c("a,b", sprintf("%d,x%d", 1:3000, 1:3000))
  want <- data.frame(a = 1:3000, b = sprintf("x%d", 1:3000))
  text <- charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))
  bzip2 <- memCompress(text, "bzip2")
  halves <- list(lines[1:1001], lines[1002:3001])
  two_streams <- c(memCompress(charToRaw(paste0(paste(halves[[1]], collapse = "\n"), "\n")), "bzip2"),
                   memCompress(charToRaw(paste0(paste(halves[[2]], collapse = "\n"), "\n")), "bzip2"))
  flipped <- bzip2
  flipped[length(flipped) %/% 2L] <- xor(flipped[length(flipped) %/% 2L], as.raw(0x55))
  second_flipped <- two_streams
  inside_second <- length(two_streams) - 200L
  second_flipped[inside_second] <- xor(second_flipped[inside_second], as.raw(0x55))
  cases <- list(
    list("gzip under .csv", ".csv", gzip_bytes(lines), want),
    list("bzip2 under .bz2", ".bz2", bzip2, want),
    list("bzip2 under .csv", ".csv", bzip2, want),
    list("xz under .xz", ".xz", memCompress(text, "xz"), want),
    list("bzip2 of two streams", ".bz2", two_streams, want),
    list("text that starts as bzip2 does", ".csv", charToRaw("BZh9,b\n1,2\n"), data.frame(BZh9 = 1L, b = 2L)),
    list("bzip2 cut short", ".bz2", bzip2[seq_len(length(bzip2) - 20L)], "damaged or cut short"),
    list("bzip2 cut short under .gz", ".gz", bzip2[seq_len(length(bzip2) %/% 2L)], "damaged or cut short"),
    list("bzip2 with a damaged byte", ".bz2", flipped, "damaged or cut short"),
    list("bzip2 under .gz with a damaged byte", ".gz", flipped, "damaged or cut short"),
    list("second bzip2 stream cut short", ".bz2", two_streams[seq_len(length(two_streams) - 30L)],
         "damaged or cut short"),
    list("second bzip2 stream with a damaged byte", ".bz2", second_flipped, "damaged or cut short"),
    list("second bzip2 stream with a damaged byte under .gz", ".gz", second_flipped, "damaged or cut short")
  )
  for (case in cases) {
    path <- delimited_file(case[[3]], fileext = case[[2]])
    if (is.character(case[[4]])) {
      expect_error(read_delimited(path), paste0("cannot read '", path, "': .*", case[[4]]), info = case[[1]])
    } else {
      expect_identical(read_delimited(path), case[[4]], info = case[[1]])
    }
    expect_identical(delimited_held_open(path), 0L, info = case[[1]])
    unlink(path)
  }
})

test_that("UTF-16 and UTF-32 text with a byte order mark reads as its characters", {
  lines <- c("name,n", "caf\u00e9,1", "\u4e2d\u6587,2")
  want <- data.frame(name = c("caf\u00e9", "\u4e2d\u6587"), n = 1:2)
  for (encoding in c("UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE")) {
    path <- delimited_file(unicode_bytes(lines, encoding))
    got <- read_delimited(path)
    expect_identical(got, want, info = encoding)
    expect_identical(Encoding(got$name), c("UTF-8", "UTF-8"), info = encoding)
    expect_error(read_delimited(path, encoding = "latin1"), paste(encoding, "text .*not latin1"),
                 info = encoding)
    unlink(path)
  }
  # In latin1 the mark's bytes are letters, when no nul byte says otherwise.
  letters_first <- delimited_file(as.raw(c(0xff, 0xfe, 0x2c, 0x62, 0x0a, 0x31, 0x2c, 0x32, 0x0a)))
  on.exit(unlink(letters_first))
  got <- read_delimited(letters_first, encoding = "latin1")
  expect_identical(got, setNames(data.frame(1L, 2L), c("\u00ff\u00fe", "b")))
  packed <- delimited_file(gzip_bytes(""), fileext = ".gz")
  on.exit(unlink(packed), add = TRUE)
  con <- gzfile(packed, "wb")
  writeBin(unicode_bytes(lines, "UTF-16LE"), con)
  close(con)
  expect_identical(read_delimited(packed), want)
  # Not gzip data under a .gz name is read as it is, so as its characters.
  plain_packed <- delimited_file(unicode_bytes(lines, "UTF-16LE"), fileext = ".gz")
  on.exit(unlink(plain_packed), add = TRUE)
  expect_identical(read_delimited(plain_packed), want)
  # A code unit cut in half, a lone surrogate: not UTF-16 after its mark.
  for (tail in list(as.raw(0x33), as.raw(c(0x00, 0xd8)))) {
    path <- delimited_file(c(unicode_bytes(lines, "UTF-16LE"), tail))
    expect_error(read_delimited(path), "UTF-16LE byte order mark, but what follows is not UTF-16LE text")
    unlink(path)
  }
})

test_that("a write that fails part way names the file it could not write", {
  skip_if_not(file.exists("/dev/full"))
  expect_error(write_delimited(data.frame(a = 1:10), "/dev/full"), "could not write '/dev/full': ")
})

test_that("difftime and I() columns are written as their numbers, every digit kept", {
  # as.character() gives 15 significant digits: 1/3 came back as
  # 0.333333333333333 and 1e-320 as another number.
  doubles <- c(1/3, 0.1 + 0.2, 123456789.12345678, 1e-320, -0, NA, .Machine$double.xmax)
  cases <- list(
    difftime = as.difftime(doubles, units = "hours"),
    "difftime of integers" = as.difftime(c(1L, NA, -.Machine$integer.max, 4L, 5L, 6L, 7L), units = "days"),
    "I() doubles" = I(doubles),
    "I() integers" = I(c(-.Machine$integer.max, 7L, NA, 0L, 1L, 2L, 3L)),
    "I() logicals" = I(c(TRUE, NA, FALSE, TRUE, TRUE, FALSE, NA)),
    "I() difftime" = I(as.difftime(doubles, units = "mins"))
  )
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  for (name in names(cases)) {
    write_delimited(delimited_frame(x = cases[[name]], n = seq_along(doubles)), path)
    expected <- as.vector(unclass(cases[[name]]))
    back <- read_delimited(path)$x
    expect_identical(back, expected, info = name)
    if (is.double(expected)) expect_identical(1 / back, 1 / expected, info = name)
  }
})

test_that("a first row of missing values is data, not names", {
  # A row of empty fields was data but a row of NA was taken for names, so
  # a table written without names lost its first row.
  cases <- list(
    list(text = "NA,NA\n1,2", na = c("", "NA"), names = c("V1", "V2"), rows = 2L),
    list(text = "NA,\n1,2", na = c("", "NA"), names = c("V1", "V2"), rows = 2L),
    list(text = "-,-\nx,y", na = "-", names = c("V1", "V2"), rows = 2L),
    list(text = "NA\nx\ny", na = c("", "NA"), names = "V1", rows = 3L),
    # A name beside it, or quotes, still make the row names.
    list(text = "id,NA\n1,2", na = c("", "NA"), names = c("id", "NA"), rows = 1L),
    list(text = "\"NA\",\"NA\"\n1,2", na = c("", "NA"), names = c("NA", "NA"), rows = 1L),
    list(text = "NA,NA\n1,2", na = "", names = c("NA", "NA"), rows = 1L)
  )
  for (case in cases) {
    got <- read_delimited(text = case$text, na = case$na)
    expect_identical(names(got), case$names, info = case$text)
    expect_identical(nrow(got), case$rows, info = case$text)
  }
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  tbl <- delimited_frame(V1 = c(NA, 1L, 2L), V2 = c(NA, "x", "y"))
  write_delimited(tbl, path, na = "NA", header = FALSE)
  expect_identical(read_delimited(path), tbl)
})

test_that("with fill, only the rows read set the width", {
  # A wider row past nrows made a column of nothing but NA.
  text <- c("a,b", "1,2", "3,4,5")
  cases <- data.frame(nrows = c(0, 1, 2, Inf), width = c(2L, 2L, 3L, 3L))
  for (i in seq_len(nrow(cases))) {
    got <- read_delimited(text = text, fill = TRUE, nrows = cases$nrows[i])
    expect_identical(ncol(got), cases$width[i], info = format(cases$nrows[i]))
    expect_identical(nrow(got), as.integer(min(cases$nrows[i], 2)), info = format(cases$nrows[i]))
  }
  expect_identical(read_delimited(text = c("1,2", "3,4,5"), header = FALSE, fill = TRUE, nrows = 1),
                   delimited_frame(V1 = 1L, V2 = 2L))
})

test_that("select and col_types together keep what select names, typed as col_types says", {
  text <- c("a,b,c", "1,x,2", "2,y,3.5")
  cases <- list(
    list(args = list(select = c("c", "a"), col_types = c(a = "double", b = "integer")),
         expected = delimited_frame(a = c(1, 2), c = c(2, 3.5))),
    list(args = list(select = 3, col_types = c(a = "skip", c = "character")),
         expected = delimited_frame(c = c("2", "3.5"))),
    list(args = list(select = c("a", "b"), col_types = c(c = "skip"), header = TRUE),
         expected = delimited_frame(a = 1:2, b = c("x", "y")))
  )
  for (case in cases)
    expect_identical(do.call(read_delimited, c(list(text = text), case$args)), case$expected,
                     info = deparse(case$args))
  # A column kept by select and skipped by col_types was left out without
  # a word (all of them: a table without rows).
  for (select in list("b", 2, c("a", "b")))
    expect_error(read_delimited(text = text, select = select, col_types = c(b = "skip")),
                 "`select` keeps column \"b\", which `col_types` skips", fixed = TRUE,
                 info = deparse(select))
})
