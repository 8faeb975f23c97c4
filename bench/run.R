# Runs every bench/bench-*.R scenario file (or those matching a filter) and
# prints one table: scenario, korvane time, base R time, ratio, memory.
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args) && nzchar(args[[1]])) args[[1]] else NULL

# Peers installed by `make bench-peers` live beside the build.
peers_lib <- file.path(Sys.getenv("BUILD", "build"), "peers-lib")
if (dir.exists(peers_lib)) .libPaths(c(normalizePath(peers_lib), .libPaths()))
suppressPackageStartupMessages(library(korvane))
kv_call <- function(name, ...) .Call(name, ..., PACKAGE = "korvane")
source("bench/harness.R")

files <- sort(Sys.glob("bench/bench-*.R"))
if (!is.null(filter)) files <- files[grepl(filter, basename(files))]
for (file in files) {
  cat(sprintf("%s\n", basename(file)))
  set.seed(20261222)
  sys.source(file, envir = new.env(parent = globalenv()))
}
print_bench_table()
