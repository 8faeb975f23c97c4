# Demo steps for ownership: in-place writes that change only the table they
# were given, on a table of `rows` rows whose columns are shared with a
# caller's vectors, and column additions on a wide table. Uses step(),
# measure(), report() and preview() from tools/demo.R.
demo_ownership <- function(rows) {
  step("ten rounds of price changes in a table whose columns are shared with other variables")
  units <- sample.int(20L, rows, replace = TRUE)
  price <- round(runif(rows, 1, 50), 2)
  shared <- data.frame(units = units, price = price)
  base_shared <- data.frame(units = units, price = price)
  price_before <- price + 0
  # The first write copies the shared column, so `price` keeps its values;
  # the later rounds write into that copy in place. Base R's replacement
  # copies the column in every round.
  korvane_cost <- measure({
    for (pass in 1:10)
      set_cols(shared, "price", pass / 2, rows = seq.int(pass, rows, by = 7L))
  })
  base_cost <- measure({
    for (pass in 1:10)
      base_shared$price[seq.int(pass, rows, by = 7L)] <- pass / 2
  })
  preview(shared)
  report("shared write", korvane_cost, base_cost, "x$col[i] <- v",
         identical(shared$price, base_shared$price) && identical(price, price_before))

  step("add 2,000 columns one at a time, then one cell write on the 2,000-column table")
  wide <- data.frame(id = seq_len(1000L))
  base_wide <- data.frame(id = seq_len(1000L))
  new_names <- sprintf("m%04d", 1:2000)
  korvane_cost <- measure({
    for (name in new_names) set_cols(wide, name, 0)
    for (k in 1:200) set_cols(wide, "m1000", k, rows = 1L)
  })
  base_cost <- measure({
    for (name in new_names) base_wide[[name]] <- 0
    for (k in 1:200) base_wide$m1000[1L] <- k
  })
  cat(sprintf("  %d columns\n", length(wide)))
  report("wide adds", korvane_cost, base_cost, "d[[name]] <- 0",
         isTRUE(all.equal(wide, base_wide, check.attributes = FALSE)))
}
