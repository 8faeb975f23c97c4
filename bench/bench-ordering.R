# reorder, duplist and countingcharacterorder against the base R ways to get
# the same answers.
kv_call("setSizes")
n <- 1e7

# reorder: a table of the four common column kinds, put into a random order.
table <- list(
  integer = sample.int(1e6L, n, TRUE),
  double = runif(n),
  character = sample(sprintf("key%05d", 1:5e4), n, TRUE),
  factor = factor(sample(letters, n, TRUE))
)
permutation <- sample.int(n)
# Every run gets a copy of its own, made by setup, so that neither the time
# nor the memory of the copy lands inside a measured call.
take_copy <- function() kv_call("copy", table)
compare_with_base(
  "reorder 1e7 rows x 4 columns",
  setup = take_copy,
  korvane = function(kv) { kv_call("reorder", kv, permutation); kv },
  base = list(`for (j) x[[j]] <- x[[j]][o]` = function(kv) {
    for (j in seq_along(kv)) kv[[j]] <- kv[[j]][permutation]
    kv
  })
)
rm(table)

# duplist: two integer key columns, walked in stored order (already sorted)
# and through an order vector (unsorted columns).
run_starts_of <- function(keys, order) {
  starts <- integer(length(keys[[1]]))
  count <- integer(1)
  kv_call("duplist", keys, starts, count, order)
  list(starts = starts, count = count)
}
same_run_starts <- function(ours, theirs) identical(ours$starts[seq_len(ours$count)], theirs)

diff_run_starts <- function(a, b) c(1L, which(diff(a) != 0L | diff(b) != 0L) + 1L)
shifted_run_starts <- function(a, b) {
  m <- length(a)
  c(1L, which(a[-1L] != a[-m] | b[-1L] != b[-m]) + 1L)
}

unsorted <- list(sample.int(1000L, n, TRUE), sample.int(1000L, n, TRUE))
walk <- order(unsorted[[1]], unsorted[[2]])
sorted <- lapply(unsorted, function(column) column[walk])

compare_with_base(
  "duplist 1e7 rows x 2 int, stored order",
  setup = function() sorted,
  korvane = function(keys) run_starts_of(keys, -1L),
  base = list(`which(diff(a) | diff(b))` = function(keys) diff_run_starts(keys[[1]], keys[[2]]),
              `which(a[-1] != a[-n] | ...)` = function(keys) shifted_run_starts(keys[[1]], keys[[2]])),
  same = same_run_starts
)
compare_with_base(
  "duplist 1e7 rows x 2 int, order vector",
  setup = function() unsorted,
  korvane = function(keys) run_starts_of(keys, walk),
  base = list(`gather, which(diff(a) | diff(b))` = function(keys)
                diff_run_starts(keys[[1]][walk], keys[[2]][walk]),
              `gather, which(a[-1] != a[-n] | ...)` = function(keys)
                shifted_run_starts(keys[[1]][walk], keys[[2]][walk])),
  same = same_run_starts
)
rm(unsorted, sorted, walk)

# countingcharacterorder: 1e7 strings over 1e3 levels, the levels sorted the
# way radix order sorts strings so that every answer is the same permutation.
levels <- sort(sprintf("level-%04d-%s", 1:1000, sample(letters, 1000, TRUE)), method = "radix")
strings <- sample(levels, n, TRUE)
compare_with_base(
  "countingcharacterorder 1e7 x 1e3 levels",
  setup = function() strings,
  korvane = function(x) kv_call("countingcharacterorder", x, levels),
  base = list(`order(match(x, levels))` = function(x) order(match(x, levels)),
              `order(x, method = "radix")` = function(x) order(x, method = "radix"))
)
