# Helpers for the front-end tests: which entry points are built yet, and
# random tables to compare with base R.

# Each probe is a small valid call (or one the built routine refuses with its
# own message); a stub answers "<name> is not built yet".
entry_point_probes <- list(
  dogroups = function() kv_call("dogroups", list(), integer(0), "not integer", integer(0),
                                integer(0), NULL, emptyenv(), list(), 0L, list(),
                                list(), integer(0), list(), FALSE, FALSE),
  assign = function() kv_call("assign", list(a = 1L), integer(0), "not integer", NULL, 1L,
                              FALSE, NULL, emptyenv(), 1L),
  binarysearch = function() kv_call("binarysearch", list(1L), list(1L), 0L, 0L, FALSE,
                                    FALSE, FALSE, integer(1), integer(1)),
  reorder = function() kv_call("reorder", list(1L), 1L),
  duplist = function() kv_call("duplist", list(1L), integer(1), integer(1), -1L),
  readfile = function() kv_call("readfile", tempfile("absent-"))
)

entry_point_built <- function(name) {
  outcome <- tryCatch({ entry_point_probes[[name]](); "" },
                      error = function(e) conditionMessage(e))
  !grepl("is not built yet", outcome, fixed = TRUE)
}

skip_unless_built <- function(...) {
  for (name in c(...)) skip_if(!entry_point_built(name), paste(name, "is still a stub"))
}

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
