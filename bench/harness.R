# Benchmark harness shared by every scenario file in bench/.
#
# A scenario file calls compare_with_base() once per comparison. Each side is
# a function of the input that setup() hands it, called afresh for every side
# (setup must give equal inputs each time; in-place scenarios return a fresh
# copy so no side sees another's leftovers). Each side first runs once
# untimed, and the answers must agree; that run also pays the host's one-off
# costs (heap growth, first touch of pages). Then each side runs once, timed.

bench_rows <- new.env()
bench_rows$rows <- list()

# One run, timed, with the host's allocation log on: the memory column is the
# bytes of R vectors allocated during the call (small vectors count by the
# 2000-byte pages they take), not native scratch memory.
measure_once <- function(fn, input) {
  force(input)  # setup's own work is not the scenario's
  invisible(gc(full = TRUE))
  log <- tempfile("korvane-profmem-")
  on.exit(unlink(log))
  profiling <- capabilities("profmem")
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

# korvane: function(input) giving the answer; base: a named list of such
# functions, the base R ways to beat; same: how answers are compared.
compare_with_base <- function(scenario, setup, korvane, base, same = identical) {
  answer <- korvane(setup())
  for (way in names(base)) {
    verdict <- same(answer, base[[way]](setup()))
    if (!isTRUE(verdict)) {
      stop(sprintf("%s: korvane and %s disagree: %s", scenario, way,
                   paste(format(verdict), collapse = " ")), call. = FALSE)
    }
  }
  rm(answer)
  ours <- measure_once(korvane, setup())
  for (way in names(base)) {
    theirs <- measure_once(base[[way]], setup())
    bench_rows$rows[[length(bench_rows$rows) + 1]] <- data.frame(
      scenario = scenario, base_way = way,
      korvane_s = ours$seconds, base_s = theirs$seconds,
      ratio = theirs$seconds / ours$seconds,
      korvane_mem = ours$bytes, base_mem = theirs$bytes,
      stringsAsFactors = FALSE
    )
    cat(sprintf("  %-40s vs %-32s %8.1fx\n", scenario, way, theirs$seconds / ours$seconds))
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
    `base R way` = table$base_way,
    korvane = sprintf("%.3g s", table$korvane_s),
    `base R` = sprintf("%.3g s", table$base_s),
    ratio = sprintf("%.1fx", table$ratio),
    `korvane mem` = format_bytes(table$korvane_mem),
    `base R mem` = format_bytes(table$base_mem),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  cat("\n")
  old <- options(width = 250)
  on.exit(options(old))
  print(shown, row.names = FALSE, right = FALSE)
  invisible(table)
}
