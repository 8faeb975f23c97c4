# Random sequences of calls on small tables whose vectors other objects
# share, each step checked against the same change made by base R (see
# helper-sequences.R). A failure names the seed and step that replay it:
#   run_sequence(seed, steps, verbose = TRUE)
# KORVANE_SEQUENCE_RUNS=n runs more sequences (a long hunt).

test_that("random sequences of calls agree with base R and change nothing that shares the table's vectors", {
  # The in-place checks read R's reference counts from its inspection
  # output; were that unreadable, they would pass without checking.
  owned <- copy_table(data.frame(x = c(1, 2, 3)))
  expect_identical(column_refs(owned)$refs, 1L)
  shared <- .subset2(owned, "x")
  expect_true(column_refs(owned)$refs >= 2L)

  runs <- as.integer(Sys.getenv("KORVANE_SEQUENCE_RUNS", sweep_size(250L, 40L)))
  failures <- character(0)
  # Warnings are the calls' own (narrowed values, empty groups' max()).
  suppressWarnings(for (seed in seq_len(runs)) {
    failure <- run_sequence(seed, steps = 15L)
    if (!is.null(failure)) failures <- c(failures, failure)
  })
  expect_identical(failures, character(0))
})
