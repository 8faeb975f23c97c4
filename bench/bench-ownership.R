# What the ownership rule and the table checks cost: calls on a table of
# 10,000 columns, columns added one at a time, the check that a recorded key
# still holds (every key column, one pass), and set_key on a table whose
# columns it owns, each against base R's way of doing the same.

# --- per-call overhead on a wide table ----------------------------------------

wide_cols <- 10000L
wide <- function() {
  d <- as.data.frame(lapply(seq_len(wide_cols), function(j) c(0, 0, 0)))
  names(d) <- sprintf("c%d", seq_len(wide_cols))
  # Each column a vector of the table's own, so no side pays a first copy.
  for (j in seq_len(wide_cols)) d[[j]] <- d[[j]] + 0
  d
}
calls <- 100L
compare_with_base(
  sprintf("%d one-cell writes, %d-column table", calls, wide_cols),
  setup = wide,
  korvane = function(d) {
    for (k in seq_len(calls)) set_cols(d, "c5000", k, rows = 2L)
    d$c5000
  },
  base = list(`d$c5000[2] <- k` = function(d) {
    for (k in seq_len(calls)) d$c5000[2] <- k
    d$c5000
  })
)

# --- columns added one at a time ------------------------------------------------

added <- 2000L
added_names <- sprintf("n%d", seq_len(added))
compare_with_base(
  sprintf("add %d columns one at a time", added),
  setup = function() data.frame(a = seq_len(1000) + 0),
  korvane = function(d) {
    for (name in added_names) set_cols(d, name, 1)
    d
  },
  base = list(`d[[name]] <- 1` = function(d) {
    for (name in added_names) d[[name]] <- 1
    d
  }),
  same = function(x, y) isTRUE(all.equal(x, y, check.attributes = FALSE))
)

# --- the key check --------------------------------------------------------------

n <- 1e7
keyed <- local({
  d <- data.frame(k = sort(sample.int(1e6L, n, TRUE)), j = sample.int(100L, n, TRUE), v = runif(n))
  d <- d[order(d$k, d$j), ]
  rownames(d) <- NULL
  set_key(d, c("k", "j"))
  d
})
probe <- data.frame(k = keyed$k[n / 2], j = keyed$j[n / 2])
for (threads in c(1L, 0L)) {
  .Call("setthreads", threads, PACKAGE = "korvane")
  compare_with_base(
    sprintf("key_lookup of 1 row, 1e7-row table, 2 key columns checked, %s",
            if (threads == 1L) "1 thread" else "all threads"),
    setup = function() keyed,
    korvane = function(d) key_lookup(d, probe)$first,
    base = list(`which(k == p & j == q)[1]` = function(d)
      which(d$k == probe$k & d$j == probe$j)[1L])
  )
}
.Call("setthreads", 0L, PACKAGE = "korvane")
key_check <- function() korvane:::key_looks_current(keyed)
stopifnot(key_check())
check_seconds <- system.time(for (i in 1:10) key_check())[["elapsed"]] / 10
cat(sprintf("  the key check alone (2 columns, 1e7 rows, all threads): %.1f ms\n", 1000 * check_seconds))
rm(keyed)

# --- set_key on columns the table owns --------------------------------------------

unkeyed_template <- data.frame(k = sample.int(1e6L, 1e6, TRUE), v = runif(1e6),
                               s = sample(letters, 1e6, TRUE))
unkeyed <- function() {
  d <- unkeyed_template
  for (j in seq_along(d)) d[[j]] <- d[[j]][seq_len(nrow(d))]
  d
}
compare_with_base(
  "set_key, 1e6 rows, 3 columns",
  setup = unkeyed,
  korvane = function(d) {
    set_key(d, "k")
    d$v
  },
  base = list(`d[order(d$k), ]` = function(d) d[order(d$k, method = "radix"), ]$v)
)
