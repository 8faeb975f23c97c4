# growVector (reached through the test shim) against base R's `length<-`.
source("tests/testthat/helper-korvane.R", local = TRUE)
options(korvane.shim_source = normalizePath("tests/testthat/shim/korvane_shim.c"))
test_path <- function(...) file.path("tests/testthat", ...)
kv_call("setSizes")

n <- 1e7
inputs <- list(
  integer = sample.int(1000L, n, TRUE),
  double = runif(n),
  character = sample(as.character(1:1000), n, TRUE)
)
for (kind in names(inputs)) {
  compare_with_base(
    sprintf("growVector %s 1e7 -> +1000", kind),
    setup = function() inputs[[kind]],
    korvane = function(x) grow_vector(x, length(x) + 1000),
    base = list(`length<-` = function(x) { length(x) <- length(x) + 1000; x }),
    # The tail is left for the caller to fill, so only the kept cells count.
    same = function(a, b) length(a) == length(b) && identical(a[seq_len(n)], b[seq_len(n)])
  )
}
