# Every threaded entry point at one thread, at the default thread count, and
# at the default again while busy loops run on every core (started and
# stopped here). The rows compare the default with one thread: the ratio is
# the one-thread time over the default's, so above 1 threads help. Loaded, the
# default must stay within 1.25x of one thread, a ratio of at least 0.8.
kv_call("setSizes")

threads_default <- korvane_threads()
set_threads <- function(n) invisible(kv_call("setthreads", as.integer(n)))

# --- the inputs: the size a user reported the slowdown at, and a larger one --

small <- 336776L
large <- 4e6L
make_table <- function(n) list(
  integer = sample.int(1e6L, n, TRUE), double = runif(n),
  character = sample(sprintf("key%05d", 1:5e4), n, TRUE),
  factor = factor(sample(letters, n, TRUE)))
tables <- list(small = make_table(small), large = make_table(large))
orders <- list(small = sample.int(small), large = sample.int(large))
run_keys <- list(sort(sample.int(1e3L, large, TRUE)), sample.int(4L, large, TRUE))
run_order <- sample.int(large)
strings <- sample(sprintf("s%04d", 1:2000), large, TRUE)
string_levels <- sort(unique(strings))
search_key <- sort(sample.int(5e7L, large))
search_probe <- sample(c(sample(search_key, 5e5L), sample.int(5e7L, 5e5L)))

search <- function(probe, iordered) {
  first <- integer(length(probe))
  last <- integer(length(probe))
  kv_call("binarysearch", list(probe), list(search_key), 0L, 0L, iordered, FALSE,
          FALSE, first, last)
  first
}
run_starts <- function(order) {
  starts <- integer(large)
  count <- integer(1)
  kv_call("duplist", run_keys, starts, count, order)
  starts[seq_len(count)]
}

# name = list(setup, run): setup makes a fresh input for each run.
entry_points <- list(
  "reorder 336,776 rows x 4 columns" = list(
    function() kv_call("copy", tables$small),
    function(tbl) { kv_call("reorder", tbl, orders$small); tbl }),
  "reorder 4e6 rows x 4 columns" = list(
    function() kv_call("copy", tables$large),
    function(tbl) { kv_call("reorder", tbl, orders$large); tbl }),
  "set_key 336,776 rows, integer key" = list(
    function() kv_call("copy", as.data.frame(tables$small)),
    function(tbl) { set_key(tbl, "integer"); tbl }),
  "duplist 4e6 rows, 2 keys, stored order" = list(
    function() -1L, run_starts),
  "duplist 4e6 rows, 2 keys, through an order" = list(
    function() run_order, run_starts),
  "countingcharacterorder 4e6 strings" = list(
    function() strings, function(x) kv_call("countingcharacterorder", x, string_levels)),
  "binarysearch 1e6 unordered into 4e6" = list(
    function() search_probe, function(p) search(p, FALSE)),
  "binarysearch 1e6 ordered into 4e6" = list(
    function() sort(search_probe), function(p) search(p, TRUE)),
  "sortedintegermatch 1e6 into 4e6" = list(
    function() search_probe, function(p) {
      ans <- integer(length(p))
      kv_call("sortedintegermatch", ans, p, search_key, 0L)
      ans
    })
)

# --- the public functions users call, at sizes the loaded runs can afford --

public_rows <- 1e6L
grouped_table <- function(groups) data.frame(
  int_key = sample.int(groups, public_rows, TRUE),
  chr_key = sprintf("k%06d", sample.int(groups, public_rows, TRUE)),
  x = runif(public_rows), y = runif(public_rows),
  count = sample.int(1000L, public_rows, TRUE), stringsAsFactors = FALSE)
grouped <- list(few = grouped_table(100L), many = grouped_table(1e5L))
# Every native aggregate at once, so one row covers each kernel's threading.
native_aggregates <- function(tbl, by)
  group_eval(tbl, by, list(s = sum(x), m = mean(x), md = median(x), sd = sd(x),
                           r = cor(x, y), f = count[1L], l = count[.N],
                           u = length(unique(count))))
keyed <- data.frame(key = sort(sample.int(5e7L, public_rows)), value = runif(public_rows))
set_key(keyed, "key")
probes <- data.frame(key = sample.int(5e7L, public_rows))
updates <- data.frame(key = sample(keyed$key, public_rows / 2L), value = runif(public_rows / 2L))
unkeyed <- data.frame(a = sample.int(public_rows), b = runif(public_rows),
                      c = sample(sprintf("s%05d", 1:1e4), public_rows, TRUE), stringsAsFactors = FALSE)
delimited_file <- tempfile(fileext = ".csv")
written_file <- tempfile(fileext = ".csv")
write_delimited(unkeyed, delimited_file)
pairs_file <- tempfile(fileext = ".txt")
writeLines(sprintf("%d,%d", sample.int(1e8L, public_rows, TRUE), sample.int(1e8L, public_rows, TRUE)),
           pairs_file)

no_input <- function() NULL
public_order <- sample.int(public_rows)
for (size in names(grouped)) for (by in c("int_key", "chr_key")) local({
  tbl <- grouped[[size]]
  key <- by
  entry_points[[sprintf("group_eval 1e6 rows, %s groups by %s",
                        if (size == "few") "100" else "1e5", sub("_key", "", key))]] <<-
    list(no_input, function(ignored) native_aggregates(tbl, key))
})
entry_points <- c(entry_points, list(
  "set_key 1e6 rows, integer key" = list(
    function() copy_table(unkeyed), function(tbl) { set_key(tbl, "a"); tbl }),
  "reorder_rows 1e6 rows x 3 columns" = list(
    function() copy_table(unkeyed), function(tbl) { reorder_rows(tbl, public_order); tbl }),
  "key_lookup 1e6 into 1e6" = list(no_input, function(ignored) key_lookup(keyed, probes)),
  "key_lookup 1e6 into 1e6, rolling" = list(
    no_input, function(ignored) key_lookup(keyed, probes, roll = "forward")),
  "key_join 1e6 into 1e6" = list(no_input, function(ignored) key_join(keyed, probes)),
  "join_update 5e5 into 1e6" = list(
    function() copy_table(keyed), function(tbl) { join_update(tbl, updates, "value"); tbl }),
  "read_delimited 1e6 rows x 3 columns" = list(
    no_input, function(ignored) read_delimited(delimited_file)),
  "write_delimited 1e6 rows x 3 columns" = list(
    no_input, function(ignored) { write_delimited(unkeyed, written_file); readBin(written_file, "raw", file.size(written_file)) }),
  "read_pairs 1e6 lines" = list(no_input, function(ignored) read_pairs(pairs_file))
))

# --- the load: one busy process per core ----------------------------------

start_load <- function(cores) {
  busy <- lapply(seq_len(cores), function(k) callr::r_bg(function() repeat NULL))
  # Running once every one has started its loop.
  deadline <- Sys.time() + 30
  while (Sys.time() < deadline && !all(vapply(busy, function(p) p$is_alive(), NA))) Sys.sleep(0.1)
  Sys.sleep(1)
  busy
}
stop_load <- function(busy) for (p in busy) if (p$is_alive()) p$kill()

# Runs at one thread and at the default alternate, in turn first, so that a
# change in the machine's load during the measurement falls on both alike.
# Each side's time is the median of its runs; the ratio is the median of the
# ratios of the pairs run back to back. Also counted: the teams of several
# threads the default ran.
time_pair <- function(point, runs) {
  seconds <- list(one = numeric(0), default = numeric(0))
  results <- list()
  teams <- 0
  for (r in seq_len(runs)) {
    for (side in if (r %% 2L == 1L) c("one", "default") else c("default", "one")) {
      set_threads(if (side == "one") 1L else threads_default)
      before <- kv_call("threadsinfo", NULL)[["teams"]]
      run <- measure_once(point[[2]], point[[1]](), profile = FALSE)
      if (side == "default") teams <- teams + kv_call("threadsinfo", NULL)[["teams"]] - before
      seconds[[side]] <- c(seconds[[side]], run$seconds)
      if (r == 1L) results[[side]] <- run$result
    }
  }
  sides <- lapply(c(one = "one", default = "default"), function(side)
    list(result = results[[side]], seconds = stats::median(seconds[[side]]), bytes = NA_real_))
  c(sides, list(ratio = stats::median(seconds$default / seconds$one), teams = teams / runs))
}

cores <- as.integer(kv_call("threadsinfo", NULL)[["cores"]])
unloaded <- lapply(entry_points, time_pair, runs = bench_times)

# A loaded machine gives one thread uneven shares of a core, so more runs.
can_load <- requireNamespace("callr", quietly = TRUE)
loaded <- NULL
if (can_load) {
  busy <- start_load(cores)
  loaded <- tryCatch(lapply(entry_points, time_pair, runs = max(11L, bench_times)),
                     finally = stop_load(busy))
} else {
  cat("  the loaded rows need callr: apt-get install r-cran-callr (tools/setup.sh installs it when run as root)\n")
}
korvane_threads(threads_default)

for (name in names(entry_points)) {
  runs <- unloaded[[name]]
  checked <- list(one = runs$one, default = runs$default)
  if (!is.null(loaded)) checked <- c(checked, list(one_loaded = loaded[[name]]$one,
                                                   default_loaded = loaded[[name]]$default))
  for (side in names(checked)[-1])
    if (!identical(checked[[side]]$result, checked$one$result))
      stop(sprintf("%s: the answer at %s differs from the one-thread answer", name, side), call. = FALSE)
  add_bench_row(paste("threads:", name), "1 thread", runs$default, runs$one)
  line <- sprintf("  %-44s 1 thread %7.4f s, %d threads %7.4f s (%4.2fx, %4.1f teams)", name,
                  runs$one$seconds, threads_default, runs$default$seconds,
                  runs$one$seconds / runs$default$seconds, runs$teams)
  if (!is.null(loaded)) {
    busy_run <- loaded[[name]]
    over <- busy_run$ratio > 1.25
    add_bench_row(paste("threads:", name), sprintf("1 thread, %d cores busy", cores),
                  busy_run$default, busy_run$one,
                  note = if (over) "loaded default over 1.25x one thread" else "")
    line <- sprintf("%s; loaded: 1 thread %7.4f s, default %7.4f s, %4.2fx of one thread (%4.1f teams)%s",
                    line, busy_run$one$seconds, busy_run$default$seconds, busy_run$ratio,
                    busy_run$teams, if (over) "  OVER 1.25x" else "")
  }
  cat(line, "\n", sep = "")
}
cat("  (teams: teams of several threads per call at the default; x: one thread's time over the\n",
    "  default's, unloaded, and the default's over one thread's, median of back-to-back pairs, loaded)\n", sep = "")
unlink(c(delimited_file, written_file, pairs_file))
