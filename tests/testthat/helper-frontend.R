# Helpers for the front-end tests: random tables to compare with base R.

# A table of n rows with integer, factor and logical keys and value columns of
# every carried type.
random_table <- function(n, groups = 7L, levels = letters[1:5]) {
  data.frame(
    g = sample.int(groups, n, replace = TRUE),
    f = factor(sample(levels, n, replace = TRUE), levels = levels),
    b = sample(c(TRUE, FALSE), n, replace = TRUE),
    x = sample.int(100L, n, replace = TRUE),
    y = round(runif(n, -10, 10), 2),
    s = sample(c("p", "q", "r", NA), n, replace = TRUE),
    stringsAsFactors = FALSE
  )
}

plain_rows <- function(df) {
  rownames(df) <- NULL
  df
}

# Runs fn with R's vector heap held to `spare` MB beyond what is in use: a
# call that reads every cell of a long compact sequence (seq_len(2^31) is
# stored as its two ends) then fails to allocate instead of taking many
# gigabytes of a shared machine.
with_vector_heap_cap <- function(fn, spare = 1024) {
  used <- gc()[2L, 2L]
  old <- mem.maxVSize()
  mem.maxVSize(used + spare)
  on.exit(mem.maxVSize(old))
  fn()
}
