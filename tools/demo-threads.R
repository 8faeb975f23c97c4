# Demo step for threads: one reorder of a generated table at the default
# thread count, beside one thread and beside base R, with the machine left as
# it is (see bench/bench-threads.R for the loaded case).
demo_threads <- function(rows) {
  step(sprintf("threads: reorder %s rows in place, on %d threads and on one",
               formatC(rows, format = "d", big.mark = ","), korvane_threads()))
  made <- data.frame(id = sample.int(rows), amount = runif(rows),
                     tag = sample(sprintf("t%03d", 1:500), rows, replace = TRUE))
  shuffle <- sample.int(rows)
  one <- copy_table(made)
  threaded <- copy_table(made)
  old <- korvane_threads(1)
  one_cost <- measure(reorder_rows(one, shuffle))
  korvane_threads(old)
  korvane_cost <- measure(reorder_rows(threaded, shuffle))
  base_cost <- measure({
    by_base <- made[shuffle, ]
    rownames(by_base) <- NULL
  })
  cat(sprintf("  one thread %.3f s, %d threads %.3f s (%.1fx)\n", one_cost[["seconds"]],
              korvane_threads(), korvane_cost[["seconds"]],
              one_cost[["seconds"]] / max(korvane_cost[["seconds"]], 1e-3)))
  preview(threaded)
  report("threads", korvane_cost, base_cost, "[ rows",
         same_columns(threaded, by_base) && same_columns(one, by_base))
}
