# Joins that give a table against dplyr's joins, merge(), findInterval() and
# match(), on one thread and on all, with a line on where key_join's time
# goes (the search in key_lookup versus the row expansion and the gathers).
nx <- 1e7
ni <- 1e6
has_dplyr <- requireNamespace("dplyr", quietly = TRUE)
if (!has_dplyr) cat("  (dplyr is not installed: install.packages(\"dplyr\") to compare with it)\n")
thread_settings <- c(`1 thread` = 1L, `all threads` = 0L)

# x: unique integer keys, in key order after set_key; values of three types.
words <- paste0("w", sample.int(1e6, 1e5))
x <- data.frame(k = sample(sample.int(5e7, nx)), n = sample.int(1e6, nx, TRUE),
                d = runif(nx), s = sample(words, nx, TRUE), stringsAsFactors = FALSE)
set_key(x, "k")
# i: 1e6 rows in no order, nine in ten matching a row of x.
i <- data.frame(k = c(sample(x$k, 0.9 * ni), sample.int(5e7, 0.1 * ni)), id = seq_len(ni))
i$k <- i$k[sample.int(ni)]

# merge() orders rows its own way; compared by i's row id, NA keys' rows last.
by_id <- function(df) {
  df <- as.data.frame(df)[order(df$id, df$n, method = "radix"), c("k", "id", "n", "d", "s")]
  rownames(df) <- NULL
  df
}
same_rows <- function(a, b) isTRUE(all.equal(by_id(a), by_id(b), check.attributes = FALSE))

# The best of three runs of the search alone and of the whole join.
where_time_goes <- function(label, lookup, join) {
  best <- function(f) min(vapply(1:3, function(r) {
    started <- clock(); f(); clock() - started
  }, 0))
  searched <- best(lookup)
  total <- best(join)
  cat(sprintf("    %s: %.3f s in all, %.3f s (%.0f%%) of it in key_lookup\n",
              label, total, searched, 100 * searched / total))
}

# A left join of i into x on each thread setting, against dplyr and merge().
join_scenario <- function(key_kind, x, i, timed = FALSE) {
  for (threads in names(thread_settings)) {
    kv_call("setthreads", thread_settings[[threads]])
    peers <- list(`merge(all.x = TRUE, sort = FALSE)` = function(d)
      merge(d$i, d$x, by = "k", all.x = TRUE, sort = FALSE))
    if (has_dplyr)
      peers <- c(list(`dplyr::left_join` = function(d)
        dplyr::left_join(d$i, d$x, by = "k", na_matches = "never")), peers)
    compare_with_base(
      sprintf("key_join 1e6 into 1e7, %s key, %s", key_kind, threads),
      setup = function() list(x = x, i = i),
      korvane = function(d) key_join(d$x, d$i),
      base = peers, same = same_rows
    )
    if (timed)
      where_time_goes(sprintf("key_join, %s", threads), function() key_lookup(x, i),
                      function() key_join(x, i))
  }
}
join_scenario("int", x, i, timed = TRUE)

# The same join on a character key.
xc <- copy_table(x)
xc$k <- sprintf("key%08d", xc$k)
set_key(xc, "k")
ic <- i
ic$k <- sprintf("key%08d", ic$k)
join_scenario("chr", xc, ic)
rm(xc, ic)

# Rolling: each probe takes the last row of x at or before it. Base R's best
# is findInterval() on the sorted key, then indexing each column.
probes <- data.frame(k = sample.int(5e7, ni), id = seq_len(ni))
roll_base <- function(d) {
  at <- findInterval(d$i$k, d$x$k)
  at[at == 0L] <- NA
  columns <- c(as.list(d$i), lapply(as.list(d$x)[c("n", "d", "s")], function(col) col[at]))
  structure(columns, row.names = .set_row_names(length(at)), class = "data.frame")
}
for (threads in names(thread_settings)) {
  kv_call("setthreads", thread_settings[[threads]])
  compare_with_base(
    sprintf("key_join roll 1e6 into 1e7, %s", threads),
    setup = function() list(x = x, i = probes),
    korvane = function(d) key_join(d$x, d$i, roll = "forward"),
    base = list(`findInterval + [` = roll_base), same = same_rows
  )
  where_time_goes(sprintf("rolling key_join, %s", threads),
                  function() key_lookup(x, probes, roll = "forward"),
                  function() key_join(x, probes, roll = "forward"))
}

# Update: 1e6 rows of new values (keys repeat; the last one wins on both
# sides) written into a 1e7-row table, fresh for each side.
updates <- data.frame(k = sample(x$k, ni, TRUE), d = runif(ni))
for (threads in names(thread_settings)) {
  kv_call("setthreads", thread_settings[[threads]])
  compare_with_base(
    sprintf("join_update 1e6 into 1e7, %s", threads),
    setup = function() list(x = copy_table(x), i = updates),
    korvane = function(d) { join_update(d$x, d$i, "d"); d$x$d },
    base = list(`x$d[match(i$k, x$k)] <- i$d` = function(d) {
      x <- d$x
      x$d[match(d$i$k, x$k)] <- d$i$d
      x$d
    })
  )
}
kv_call("setthreads", 0L)
