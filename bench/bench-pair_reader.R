# readfile against base R's readers of the same pair files, and against
# reading the file's bytes alone with readBin (the floor any reader pays).
# The files are written once and sit in the page cache for every side.
pair_columns <- function(x) {
  if (is.data.frame(x)) x <- unname(as.list(x))
  x
}
same_pairs <- function(a, b) identical(pair_columns(a), pair_columns(b))

for (n in c(1e6, 1e7)) {
  first <- sample(-999999L:999999L, n, TRUE)
  second <- sample.int(99999L, n, TRUE)
  path <- tempfile("bench-pairs-")
  writeLines(sprintf("%d,%d", first, second), path)
  bytes <- file.size(path)
  label <- sprintf("readfile %s pairs (%.0f MB)", format(n, scientific = TRUE), bytes / 1e6)

  compare_with_base(
    label,
    setup = function() path,
    korvane = function(p) kv_call("readfile", p),
    base = list(
      scan = function(p) scan(p, what = list(0L, 0L), sep = ",", quiet = TRUE),
      `read.csv integer` = function(p) read.csv(p, header = FALSE, colClasses = "integer")
    ),
    same = same_pairs
  )
  # A ratio below 1 here says how far readfile is from the cost of the bytes.
  compare_with_base(
    label,
    setup = function() path,
    korvane = function(p) kv_call("readfile", p),
    base = list(`readBin bytes only` = function(p) readBin(p, "raw", bytes)),
    same = function(a, b) length(b) == bytes && identical(a, list(first, second))
  )
  unlink(path)
}
