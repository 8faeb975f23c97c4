# Grouped queries through dogroups, timed as a user runs them (argument
# preparation included), against base R's general ways and dplyr.
source("tests/testthat/helper-dogroups.R", local = TRUE)
kv_call("setSizes")

# Base results are named by key; korvane's are (key, value) columns.
same_as_named <- function(ours, theirs) {
  identical(as.character(ours[[1]]), names(theirs)) &&
    identical(ours[[2]], as.vector(unlist(theirs, use.names = FALSE)))
}

n <- 1e7
for (ngroups in c(1e3, 1e5, 1e6)) {
  tbl <- list(g = sample.int(ngroups, n, TRUE), v = runif(n))
  base_ways <- list(
    `vapply(split(v, g), sum)` = function(t) vapply(split(t$v, t$g), sum, numeric(1)),
    `tapply(v, g, sum)` = function(t) tapply(t$v, t$g, sum)
  )
  if (ngroups == 1e5 && requireNamespace("dplyr", quietly = TRUE)) {
    base_ways$`dplyr group_by |> summarise` <- function(t) {
      grouped <- dplyr::group_by(dplyr::tibble(g = t$g, v = t$v), g)
      dplyr::summarise(grouped, s = sum(v))
    }
  }
  compare_with_base(
    sprintf("sum(v) by unsorted key, 1e7 rows, %g groups", ngroups),
    setup = function() tbl,
    korvane = function(t) run_dogroups(group_query_args(t, "g", quote(list(s = sum(v))))),
    base = base_ways,
    same = function(ours, theirs) {
      if (inherits(theirs, "data.frame"))
        identical(ours[[1]], theirs$g) && identical(ours[[2]], theirs$s)
      else same_as_named(ours, theirs)
    }
  )
}
rm(tbl)

# A j over two .SD columns, each group gathered through order.
tbl <- data.frame(g = sample.int(1e4, 1e6, TRUE), a = runif(1e6), w = runif(1e6))
compare_with_base(
  "weighted mean of two .SD columns, 1e6 rows, 1e4 groups",
  setup = function() tbl,
  korvane = function(t) {
    run_dogroups(group_query_args(as.list(t), "g", quote(list(m = sum(a * w) / sum(w)))))
  },
  base = list(`lapply(split(data.frame, g), f)` = function(t) {
    lapply(split(t, t$g), function(d) sum(d$a * d$w) / sum(d$w))
  }),
  same = same_as_named
)

# The loop itself allocates nothing per group: with the arguments ready and a
# j whose value already exists, the memory column holds only the result's two
# columns (4 + 8 bytes a group).
tbl <- list(g = sample.int(1e6, n, TRUE), v = runif(n))
fixed <- list(one = 1)
ready <- group_query_args(tbl, "g", quote(fixed))
compare_with_base(
  "loop only (arguments ready), j = an existing list, 1e6 groups",
  setup = function() ready,
  korvane = function(args) run_dogroups(args)[[2]],
  base = list(`vapply(split(v, g), f)` = function(args) {
    unname(vapply(split(args$kv$v, args$kv$g), function(x) 1, numeric(1)))
  })
)
rm(ready, tbl)

# allocrows far too small: the result grows at every one of 1e5 groups, and
# stays linear because the cells behind the exact lengths grow geometrically.
tbl <- list(g = sample.int(1e5, 1e6, TRUE), v = runif(1e6))
compare_with_base(
  "j = list(v) with allocrows = first group, 1e5 growths",
  setup = function() tbl,
  korvane = function(t) {
    run_dogroups(group_query_args(t, "g", quote(list(v = v)), allocrows = sum(t$g == 1L)))[[2]]
  },
  base = list(`unlist(split(v, g))` = function(t) unlist(split(t$v, t$g), use.names = FALSE))
)

# A j over every column of a wide table: each group's value is searched for
# the grouping buffers, which must cost in step with the columns, not their
# square.
wide <- as.data.frame(matrix(runif(30 * 5e3), 30, 5e3))
wide$V1 <- seq_len(30)
compare_with_base(
  "lapply(.SD, sum) over 5e3 columns, 30 groups",
  setup = function() wide,
  korvane = function(t) unname(as.matrix(group_eval(t, "V1", lapply(.SD, sum))[-1L])),
  base = list(`lapply(split(data.frame, g), f)` = function(t) {
                do.call(rbind, lapply(split(t[-1L], t$V1), function(d) unlist(lapply(d, sum))))
              },
              `dplyr summarise(across())` = function(t) {
                unname(as.matrix(dplyr::summarise(dplyr::group_by(t, V1), dplyr::across(dplyr::everything(), sum))[-1L]))
              })[c(TRUE, requireNamespace("dplyr", quietly = TRUE))],
  same = function(a, b) isTRUE(all.equal(a, unname(as.matrix(b)), check.attributes = FALSE))
)
rm(wide)
