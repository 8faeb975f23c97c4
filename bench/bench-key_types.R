# Keys of every type: set_key, key_lookup and group_eval by character and
# double columns against base R (order, match, findInterval) and dplyr, each
# with one thread and with all threads.
nx <- 1e7
ni <- 1e6
threads <- function(n) invisible(.Call("setthreads", as.integer(n), PACKAGE = "korvane"))
thread_settings <- c(`1 thread` = 1L, `all threads` = 0L)

words <- sprintf("w%07d", sample.int(9e6, 1e5))
char_table <- data.frame(k = sample(words, nx, TRUE), v = runif(nx), stringsAsFactors = FALSE)
double_table <- data.frame(k = runif(nx), v = seq_len(nx))

sorted_columns <- function(tbl) list(tbl$k, tbl$v)

for (setting in names(thread_settings)) {
  threads(thread_settings[[setting]])
  compare_with_base(
    sprintf("set_key 1e7 rows by character (%s)", setting),
    setup = function() copy_table(char_table),
    korvane = function(d) { set_key(d, "k"); sorted_columns(d) },
    base = list(`x[order(k, radix), ]` = function(d)
      sorted_columns(d[order(d$k, method = "radix"), ]))
  )
  compare_with_base(
    sprintf("set_key 1e7 rows by double (%s)", setting),
    setup = function() copy_table(double_table),
    korvane = function(d) { set_key(d, "k"); sorted_columns(d) },
    base = list(`x[order(k, radix), ]` = function(d)
      sorted_columns(d[order(d$k, method = "radix"), ]))
  )
}

# Lookups: a keyed copy of each table, probed by unsorted values.
keyed_chars <- copy_table(char_table)
set_key(keyed_chars, "k")
char_probes <- data.frame(k = c(sample(words, ni * 0.9, TRUE), sprintf("m%07d", seq_len(ni * 0.1))),
                          stringsAsFactors = FALSE)
char_probes <- char_probes[sample.int(ni), , drop = FALSE]
keyed_doubles <- copy_table(double_table)
set_key(keyed_doubles, "k")
double_probes <- data.frame(k = runif(ni))

# The best base R way to the nearest row: findInterval, then the nearer of
# the rows either side (a tie goes to the row before).
nearest_base <- function(xk, p) {
  n <- length(xk)
  j <- findInterval(p, xk)
  below <- pmax(j, 1L)
  above <- pmin(j + 1L, n)
  ifelse(j == 0L | (j < n & xk[above] - p < p - xk[below]), above, below)
}

for (setting in names(thread_settings)) {
  threads(thread_settings[[setting]])
  compare_with_base(
    sprintf("key_lookup 1e6 character probes into 1e7 (%s)", setting),
    setup = function() list(x = keyed_chars, i = char_probes),
    korvane = function(d) key_lookup(d$x, d$i)$first,
    base = list(`match()` = function(d) match(d$i$k, d$x$k))
  )
  compare_with_base(
    sprintf("key_lookup 1e6 double probes, nearest (%s)", setting),
    setup = function() list(x = keyed_doubles, i = double_probes),
    korvane = function(d) key_lookup(d$x, d$i, roll = "nearest")$last,
    base = list(`findInterval() + nearer` = function(d) nearest_base(d$x$k, d$i$k))
  )
}

same_summary <- function(a, b) {
  a <- as.data.frame(a)
  b <- as.data.frame(b)
  if (!identical(names(a), names(b)) || !identical(a$k, b$k)) return("keys differ")
  isTRUE(all.equal(a$s, b$s)) || "sums differ"
}
if (requireNamespace("dplyr", quietly = TRUE)) {
  for (setting in names(thread_settings)) {
    threads(thread_settings[[setting]])
    compare_with_base(
      sprintf("group_eval sum by character, 1e5 groups (%s)", setting),
      setup = function() char_table,
      korvane = function(d) group_eval(d, "k", list(s = sum(v))),
      base = list(`dplyr group_by |> summarise` = function(d)
        dplyr::summarise(dplyr::group_by(d, k), s = sum(v))),
      same = same_summary
    )
  }
} else {
  cat("  dplyr is not installed: install.packages(\"dplyr\") to compare group_eval with it\n")
}
threads(0L)
