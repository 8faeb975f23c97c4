# Benchmark harness shared by every scenario file in bench/.
#
# A scenario file calls compare_with_base() once per comparison. Each side is
# a function of the input that setup() hands it, called afresh for every run
# (setup must give equal inputs each time; in-place scenarios return a fresh
# copy so no run sees another's leftovers). Each side first runs once
# untimed, and the answers must agree; that run also pays the host's one-off
# costs (heap growth, first touch of pages). Then each side runs several
# times, timed, and the median is reported, so one noisy run does not decide
# a ratio. A scenario may also name peers, packages that do the same job
# (dplyr, readr, vroom, duckdb); a peer that is not installed gets a row
# saying how to get it.

# Timed runs per side (KORVANE_BENCH_TIMES); sides whose first timed run takes
# over a second get three.
bench_times <- local({
  times <- suppressWarnings(as.integer(Sys.getenv("KORVANE_BENCH_TIMES", "5")))
  if (is.na(times) || times < 1L) 5L else times
})

bench_rows <- new.env()
bench_rows$rows <- list()

# One run, timed. With profile, the host's allocation log is on: the memory
# column is the bytes of R vectors allocated during the call (small vectors
# count by the 2000-byte pages they take), not native scratch memory.
measure_once <- function(fn, input, profile = TRUE) {
  force(input)  # setup's own work is not the scenario's
  invisible(gc(full = TRUE))
  log <- tempfile("korvane-profmem-")
  on.exit(unlink(log))
  profiling <- profile && capabilities("profmem")
  if (profiling) utils::Rprofmem(log, threshold = 0)
  result <- NULL
  started <- clock()
  seconds <- tryCatch({
    result <- fn(input)
    clock() - started
  }, finally = if (profiling) utils::Rprofmem(NULL))
  list(result = result, seconds = seconds,
       bytes = if (profiling) allocated_bytes(log) else NA_real_)
}

# The median of several timed runs of one side, each on a fresh input; the
# memory is that of the first run, the result (kept when asked) that of the
# last.
measure_side <- function(fn, setup, keep_result = FALSE) {
  run <- measure_once(fn, setup())
  seconds <- run$seconds
  bytes <- run$bytes
  runs <- if (run$seconds > 1) min(3L, bench_times) else bench_times
  while (length(seconds) < runs) {
    # Every side's run starts with only its input alive: the previous
    # answer goes before the collection that precedes the next run.
    run <- NULL
    run <- measure_once(fn, setup(), profile = FALSE)
    seconds <- c(seconds, run$seconds)
  }
  list(result = if (keep_result) run$result, seconds = stats::median(seconds),
       runs = length(seconds), bytes = bytes)
}

# Seconds, finer than system.time's millisecond steps where bench is there.
clock <- if (requireNamespace("bench", quietly = TRUE)) {
  function() as.numeric(bench::hires_time())
} else {
  function() as.numeric(proc.time()[["elapsed"]])
}

allocated_bytes <- function(log) {
  lines <- readLines(log, warn = FALSE)
  sizes <- suppressWarnings(as.numeric(sub("^([0-9]+) ?:.*$", "\\1", lines)))
  pages <- sum(startsWith(lines, "new page"))
  sum(sizes, na.rm = TRUE) + 2000 * pages
}

# Packages each peer needs, and how to get them.
peer_packages <- list(dplyr = "dplyr", readr = "readr", vroom = "vroom",
                      tibble = "tibble", bit64 = "bit64", duckdb = c("DBI", "duckdb"))
peer_howto <- function(packages) {
  from_debian <- c("dplyr", "readr", "vroom", "tibble", "bit64")
  if (all(packages %in% from_debian))
    sprintf("apt-get install %s (tools/setup.sh installs them when run as root)",
            paste0("r-cran-", packages, collapse = " "))
  else "make bench-peers (installs DBI and duckdb into build/peers-lib, about 10 minutes)"
}
# A peer's name starts with its package: "dplyr arrange()", "duckdb ORDER BY".
peer_package_of <- function(name) sub("^([A-Za-z][A-Za-z0-9.]*).*$", "\\1", name)

add_bench_row <- function(scenario, way, ours, theirs, note = "") {
  bench_rows$rows[[length(bench_rows$rows) + 1]] <- data.frame(
    scenario = scenario, base_way = way,
    korvane_s = ours$seconds, base_s = theirs$seconds,
    ratio = theirs$seconds / ours$seconds,
    korvane_mem = ours$bytes, base_mem = theirs$bytes, note = note,
    stringsAsFactors = FALSE
  )
}

# korvane: function(input) giving the answer; base: a named list of such
# functions, the base R ways to beat; peers: the same for other packages,
# each named after its package first (see peer_package_of); same: how answers
# are compared.
compare_with_base <- function(scenario, setup, korvane, base, same = identical,
                              peers = list()) {
  installed <- vapply(names(peers), function(way) {
    packages <- peer_packages[[peer_package_of(way)]]
    if (is.null(packages)) packages <- peer_package_of(way)
    all(vapply(packages, requireNamespace, NA, quietly = TRUE))
  }, NA)
  sides <- c(base, peers[installed])
  answer <- korvane(setup())
  for (way in names(sides)) {
    verdict <- same(answer, sides[[way]](setup()))
    if (!isTRUE(verdict)) {
      stop(sprintf("%s: korvane and %s disagree: %s", scenario, way,
                   paste(format(verdict), collapse = " ")), call. = FALSE)
    }
  }
  rm(answer)
  ours <- measure_side(korvane, setup, keep_result = TRUE)
  for (way in names(sides)) {
    theirs <- measure_side(sides[[way]], setup)
    add_bench_row(scenario, way, ours, theirs)
    cat(sprintf("  %-40s vs %-32s %8.1fx\n", scenario, way, theirs$seconds / ours$seconds))
  }
  for (way in names(peers)[!installed]) {
    packages <- peer_packages[[peer_package_of(way)]]
    if (is.null(packages)) packages <- peer_package_of(way)
    howto <- peer_howto(packages)
    add_bench_row(scenario, way, ours, list(seconds = NA_real_, bytes = NA_real_),
                  note = paste("not installed:", howto))
    cat(sprintf("  %-40s vs %-32s not installed: %s\n", scenario, way, howto))
  }
  invisible(ours$result)
}

format_bytes <- function(bytes) {
  ifelse(is.na(bytes), "NA",
         ifelse(bytes < 1024, sprintf("%.0f B", bytes),
                ifelse(bytes < 1024^2, sprintf("%.1f KiB", bytes / 1024),
                       ifelse(bytes < 1024^3, sprintf("%.1f MiB", bytes / 1024^2),
                              sprintf("%.2f GiB", bytes / 1024^3)))))
}

print_bench_table <- function() {
  if (!length(bench_rows$rows)) {
    cat("no scenarios ran\n")
    return(invisible())
  }
  table <- do.call(rbind, bench_rows$rows)
  shown <- data.frame(
    scenario = table$scenario,
    `compared with` = table$base_way,
    korvane = sprintf("%.3g s", table$korvane_s),
    other = ifelse(is.na(table$base_s), "-", sprintf("%.3g s", table$base_s)),
    ratio = ifelse(is.na(table$ratio), table$note, sprintf("%.1fx", table$ratio)),
    `korvane mem` = format_bytes(table$korvane_mem),
    `other mem` = format_bytes(table$base_mem),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  cat(sprintf("Times are medians of %d runs (3 for runs over a second).\n", bench_times))
  cat("\n")
  old <- options(width = 250)
  on.exit(options(old))
  print(shown, row.names = FALSE, right = FALSE)
  invisible(table)
}
