# Helpers for the pair reader tests: files from literal bytes, large pair
# files made once per process, and a count of this process's open files.

read_pairs <- function(path) kv_call("readfile", path)

# A temporary file holding exactly these bytes (no newline is added).
bytes_file <- function(text) {
  path <- tempfile("pairs-")
  writeBin(if (is.raw(text)) text else charToRaw(text), path)
  path
}

read_text <- function(text) {
  path <- bytes_file(text)
  on.exit(unlink(path))
  read_pairs(path)
}

# n pairs with negative and positive values, written as "a,b\n" lines.
pair_file <- local({
  made <- list()
  function(n) {
    key <- format(n, scientific = FALSE)
    if (!is.null(made[[key]]) && file.exists(made[[key]]$path)) return(made[[key]])
    set.seed(n %% 1000)
    first <- sample(-99999L:99999L, n, TRUE)
    second <- seq_len(n)
    path <- tempfile("pairs-large-")
    writeLines(sprintf("%d,%d", first, second), path)
    made[[key]] <<- list(path = path, first = first, second = second)
    made[[key]]
  }
})

mismatch_message <- function(line, text) {
  sprintf('line %d is not two integers separated by a comma: "%s"', line, text)
}
range_message <- function(line, text) {
  sprintf('line %d holds a number outside the integer range (-2147483647 to 2147483647): "%s"',
          line, text)
}

open_file_count <- function() length(list.files("/proc/self/fd"))

# Bytes of the R vectors allocated while fn runs, one entry per allocation.
allocation_sizes <- function(fn) {
  log <- tempfile("profmem-")
  on.exit(unlink(log))
  utils::Rprofmem(log, threshold = 0)
  tryCatch(fn(), finally = utils::Rprofmem(NULL))
  lines <- readLines(log, warn = FALSE)
  sizes <- suppressWarnings(as.numeric(sub("^([0-9]+) ?:.*$", "\\1", lines)))
  sizes[!is.na(sizes)]
}

# A named pipe fed by a background shell command; reading it exercises the
# paths for input that has no size and cannot seek.
pipe_from <- function(command) {
  path <- tempfile("pairs-pipe-")
  if (system2("mkfifo", shQuote(path)) != 0) testthat::skip("mkfifo is not available")
  system(sprintf("(%s) > %s", command, shQuote(path)), wait = FALSE)
  path
}
