# `make bench-peers`: DBI and duckdb from the repositories R is configured
# with, into a library of their own (the first argument) that the bench and
# the demo put on the library path when it exists.
lib <- commandArgs(trailingOnly = TRUE)[1]
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
repos <- getOption("repos")
.libPaths(c(lib, .libPaths()))
wanted <- c("DBI", "duckdb")
missing <- wanted[!vapply(wanted, requireNamespace, NA, quietly = TRUE)]
if (length(missing)) {
  if (!length(repos) || any(repos == "@CRAN@"))
    stop("R has no package repository configured: set options(repos = ...) in ",
         "~/.Rprofile or in R's Rprofile.site", call. = FALSE)
  install.packages(missing, lib = lib)
}
for (p in wanted)
  if (!requireNamespace(p, quietly = TRUE)) stop("could not install ", p, call. = FALSE)
cat("peers ready in", normalizePath(lib), "\n")
