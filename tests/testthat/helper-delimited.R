# Helpers for the delimited file tests: files from literal bytes, tables
# built from columns, random tables of every column type, and what the
# process holds open.

# A temporary file holding exactly these bytes (no newline is added).
delimited_file <- function(bytes, fileext = ".csv") {
  path <- tempfile("delimited-", fileext = fileext)
  writeBin(if (is.raw(bytes)) bytes else charToRaw(bytes), path)
  path
}

read_delimited_bytes <- function(bytes, ...) {
  path <- delimited_file(bytes)
  on.exit(unlink(path))
  read_delimited(path, ...)
}

delimited_frame <- function(...) data.frame(..., stringsAsFactors = FALSE, check.names = FALSE)

# Files and mappings of this process that name `path`.
delimited_held_open <- function(path) {
  target <- normalizePath(path)
  fds <- list.files("/proc/self/fd", full.names = TRUE)
  links <- suppressWarnings(Sys.readlink(fds))
  maps <- readLines("/proc/self/maps", warn = FALSE)
  sum(links %in% target) + sum(grepl(target, maps, fixed = TRUE))
}

# n rows of every type the reader guesses, with missing values and text
# that needs quoting.
random_delimited_table <- function(n, seed) {
  set.seed(seed)
  pick <- function(x) sample(x, n, TRUE)
  words <- c("plain", "with,comma", "with \"quote\"", "two\nlines", "cr\r\nlf", " padded ",
             "", "NA", "caf\u00e9", "tab\there")
  tbl <- delimited_frame(
    int = pick(c(-2147483647L, 2147483647L, 0L, sample.int(1e6, 20), NA)),
    dbl = pick(c(runif(20, -1e6, 1e6), 1e-300, 5e-324, -0, 1e300, 0.1, 3, -2, NA, NaN, Inf, -Inf)),
    lgl = pick(c(TRUE, FALSE, NA)),
    chr = pick(c(words, NA)),
    date = pick(as.Date(c("1900-02-28", "1970-01-01", "2000-02-29", "2099-12-31", NA))),
    time = .POSIXct(pick(c(runif(20, -2e9, 4e9), 0, 1.5, NA)), tz = "UTC")
  )
  # The first value decides nothing: keep a typical one on top.
  tbl$chr[1] <- "first"
  tbl
}

# Reads `path` as read_delimited() does, on one thread (so that the file is
# parsed in several rounds of pieces), calling change(path) once, at the
# first report of progress: while part of the file is still to be read.
# Gives the columns, or the reader's message when it fails.
read_delimited_while <- function(path, change) {
  previous <- korvane_threads()
  korvane_threads(1)
  on.exit(korvane_threads(previous))
  changed <- FALSE
  .Call("readdelimited", path, "", NA, c("", "NA"), "\"", 0, -1, NULL, NULL, NULL, FALSE, 0L,
        function(done) {
          if (!changed) change(path)
          changed <<- TRUE
        }, PACKAGE = "korvane")
}

# Cuts the file at `bytes`.
cut_file <- function(path, bytes) {
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, bytes, rw = "write")
  truncate(con)
}

# The bytes of `lines` in a Unicode encoding, byte order mark first.
unicode_bytes <- function(lines, encoding) {
  iconv(paste0("\ufeff", paste0(lines, "\n", collapse = "")), "UTF-8", encoding, toRaw = TRUE)[[1L]]
}

# A gzip file of `lines`, written through the host's connection.
gzip_bytes <- function(lines) {
  path <- tempfile()
  on.exit(unlink(path))
  con <- gzfile(path, "wb")
  writeLines(lines, con)
  close(con)
  readBin(path, "raw", file.size(path))
}
