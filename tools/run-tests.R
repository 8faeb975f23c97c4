# Runs the test suite against the installed package and ends with the line
# "N passed, N failed" alone, counted from the expectations themselves.
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args) && nzchar(args[[1]])) args[[1]] else NULL

suppressPackageStartupMessages({
  library(testthat)
  library(korvane)
})

results <- testthat::test_dir(
  "tests/testthat", filter = filter, reporter = "summary",
  stop_on_failure = FALSE, stop_on_warning = FALSE, load_package = "none"
)

outcome <- function(expectation) {
  if (inherits(expectation, "expectation_success")) "passed"
  else if (inherits(expectation, "expectation_skip")) "skipped"
  else if (inherits(expectation, "expectation_warning")) "warned"
  else "failed"
}
outcomes <- unlist(lapply(results, function(test) vapply(test$results, outcome, "")))
count <- function(kind) sum(outcomes == kind)

cat("\n")
if (count("warned") > 0) cat(count("warned"), "warnings\n")
if (count("skipped") > 0) cat(count("skipped"), "skipped\n")
cat(sprintf("%d passed, %d failed\n", count("passed"), count("failed")))
quit(status = if (count("failed") > 0 || length(outcomes) == 0) 1 else 0)
