# read_delimited and write_delimited against the installed readers and
# writers of the same files, at one thread and at every thread:
#   A: rows x (integer, double, 8-character string, logical, Date)
#   B: rows / 10 x 50 doubles
#   C: rows x (text of 200 categories, text of 3 cities and NA, integer)
# KORVANE_BENCH_DELIMITED_ROWS sets the rows of A (default 1e7, about
# 400 MB); the figures printed say which size they come from. Files are
# written once and sit in the page cache for every side. Each side's answer
# is checked equal to korvane's before it is timed.
rows <- as.numeric(Sys.getenv("KORVANE_BENCH_DELIMITED_ROWS", "1e7"))
all_threads <- .Call("setthreads", 0L, PACKAGE = "korvane")
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)
has_duckdb <- tryCatch(has("duckdb") && has("DBI"), error = function(e) FALSE)
if (!has_duckdb)
  cat("  (duckdb's read_csv is not installed: `make bench-peers` installs duckdb and DBI to compare)\n")

set.seed(20261222)
letters8 <- function(n) {
  pool <- matrix(sample(letters, 8 * n, TRUE), nrow = 8)
  vapply(seq_len(n), function(i) paste(pool[, i], collapse = ""), "")
}
table_a <- data.frame(
  id = sample.int(1e9, rows, TRUE),
  value = round(rnorm(rows) * 1000, 4),
  word = letters8(rows),
  flag = sample(c(TRUE, FALSE, NA), rows, TRUE),
  day = as.Date("1990-01-01") + sample.int(12000L, rows, TRUE),
  stringsAsFactors = FALSE
)
table_b <- as.data.frame(matrix(runif(rows / 10 * 50), ncol = 50))
table_c <- data.frame(
  category = sprintf("category-%03d", sample.int(200L, rows, TRUE)),
  city = sample(c("Oslo", "Lima", "Pune", NA), rows, TRUE),
  count = sample.int(100L, rows, TRUE),
  stringsAsFactors = FALSE
)
path_a <- tempfile("bench-a-", fileext = ".csv")
path_b <- tempfile("bench-b-", fileext = ".csv")
path_c <- tempfile("bench-c-", fileext = ".csv")
write_delimited(table_a, path_a)
write_delimited(table_b, path_b)
write_delimited(table_c, path_c)
cat(sprintf("  file A: %s rows, %.0f MB; file B: %s rows x 50 doubles, %.0f MB; file C: %.0f MB\n",
            format(rows, big.mark = ",", scientific = FALSE), file.size(path_a) / 1e6,
            format(rows / 10, big.mark = ",", scientific = FALSE), file.size(path_b) / 1e6,
            file.size(path_c) / 1e6))

# Columns as plain vectors: readers differ in classes (tibble, column-type
# attributes) but must agree on every value.
plain <- function(x) lapply(unname(as.list(x)), function(col) {
  if (inherits(col, "Date")) as.numeric(col) else as.vector(col)
})
# korvane's doubles are the correctly rounded ones (as R's own as.numeric
# gives, see the tests); readr and vroom miss by an ulp on some 17-digit
# numbers, hence the tolerance of a few ulps here.
same_values <- function(a, b) {
  verdict <- all.equal(plain(a), plain(b), tolerance = 1e-15, check.attributes = FALSE)
  if (isTRUE(verdict)) TRUE else verdict
}
classes_a <- c("integer", "numeric", "character", "logical", "Date")

# readr's and vroom's readers of the given column types (those installed),
# and the raw read of the bytes.
peer_readers <- function(col_types, threads) {
  readers <- list(`readBin bytes only` = function(p) readBin(p, "raw", file.size(p)))
  if (has("readr"))
    readers[["readr::read_csv"]] <- function(p)
      readr::read_csv(p, col_types = col_types, num_threads = threads, progress = FALSE, lazy = FALSE)
  if (has("vroom"))
    readers[["vroom(altrep = FALSE)"]] <- function(p)
      vroom::vroom(p, delim = ",", col_types = col_types, num_threads = threads, altrep = FALSE,
                   progress = FALSE)
  readers
}
same_or_all_bytes <- function(path) {
  function(a, b) if (is.raw(b)) length(b) == file.size(path) else same_values(a, b)
}

for (threads in unique(c(1L, all_threads))) {
  label <- sprintf("%s thread%s", threads, if (threads > 1) "s" else "")
  # Most of this read is making the strings in R (main thread, R's own
  # string cache): a cost every R reader pays alike.
  readers_a <- peer_readers("idclD", threads)
  if (threads == 1) readers_a[["read.csv(colClasses)"]] <- function(p) read.csv(p, colClasses = classes_a)
  if (has_duckdb)
    readers_a[["duckdb read_csv"]] <- function(p) {
      con <- suppressMessages(DBI::dbConnect(duckdb::duckdb()))
      on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
      DBI::dbExecute(con, sprintf("SET threads TO %d", threads))
      DBI::dbGetQuery(con, sprintf(
        "SELECT * FROM read_csv('%s', header = true, columns = {'id': 'INTEGER', 'value': 'DOUBLE', 'word': 'VARCHAR', 'flag': 'BOOLEAN', 'day': 'DATE'})", p))
    }
  read_a <- function(p) read_delimited(p, threads = threads, progress = FALSE)
  compare_with_base(
    sprintf("read A, %s", label), setup = function() path_a, korvane = read_a,
    base = readers_a, same = same_or_all_bytes(path_a)
  )
  readers_b <- peer_readers(strrep("d", 50), threads)
  if (threads == 1) readers_b[["read.csv(colClasses)"]] <- function(p) read.csv(p, colClasses = "numeric")
  compare_with_base(
    sprintf("read B, %s", label), setup = function() path_b,
    korvane = function(p) read_delimited(p, threads = threads, progress = FALSE),
    base = readers_b, same = same_or_all_bytes(path_b)
  )
  # Text that repeats: each distinct string is made once per unit of rows.
  readers_c <- peer_readers("cci", threads)
  if (threads == 1) readers_c[["read.csv(colClasses)"]] <- function(p)
    read.csv(p, colClasses = c("character", "character", "integer"), na.strings = c("", "NA"))
  compare_with_base(
    sprintf("read C, %s", label), setup = function() path_c,
    korvane = function(p) read_delimited(p, threads = threads, progress = FALSE),
    base = readers_c, same = same_or_all_bytes(path_c)
  )

  # Writers: each answer is the file it wrote; both files must read back
  # as the same table.
  out <- tempfile("bench-out-", fileext = ".csv")
  theirs <- tempfile("bench-theirs-", fileext = ".csv")
  written <- function(write) function(tbl) {
    write(tbl, theirs)
    theirs
  }
  writers <- list()
  if (threads == 1) writers[["write.csv"]] <- written(function(t, p) write.csv(t, p, row.names = FALSE))
  if (has("readr"))
    writers[["readr::write_csv"]] <- written(function(t, p)
      readr::write_csv(t, p, na = "", num_threads = threads, progress = FALSE))
  if (has("vroom"))
    writers[["vroom_write"]] <- written(function(t, p)
      vroom::vroom_write(t, p, delim = ",", na = "", num_threads = threads, progress = FALSE))
  same_file <- function(a, b) {
    identical(read_delimited(a), read_delimited(b)) || "the two files do not read back alike"
  }
  compare_with_base(
    sprintf("write A, %s", label), setup = function() table_a,
    korvane = function(tbl) {
      # The writer takes the session's thread setting.
      .Call("setthreads", threads, PACKAGE = "korvane")
      on.exit(.Call("setthreads", 0L, PACKAGE = "korvane"))
      write_delimited(tbl, out)
    },
    base = writers, same = function(a, b) same_file(a, b)
  )
  unlink(c(out, theirs))
}

# Peak memory of a read: R's vectors come from the harness's memory column;
# the native part is the string references (16 bytes a cell of text) of one
# round of pieces (two per thread), given back once their strings are made.
# The pieces' size follows the reader's plan: the body cut in four per
# thread and one, between 256 KiB and 16 MiB.
for (threads in unique(c(1L, all_threads))) {
  piece <- min(max(file.size(path_a) / (4 * threads + 1), 2^18), 2^24)
  round_rows <- min(rows, 2 * threads * piece / (file.size(path_a) / rows))
  cat(sprintf("  read A native scratch, %d thread%s: %.0f MB of string references (%.1f MB a thread) beside a %.0f MB result\n",
              threads, if (threads > 1) "s" else "", 16 * round_rows / 1e6, 16 * round_rows / threads / 1e6,
              as.numeric(object.size(table_a)) / 1e6))
}
unlink(c(path_a, path_b, path_c))
