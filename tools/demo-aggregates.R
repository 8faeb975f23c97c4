# Demo step for native grouped aggregates: a j of known aggregates over the
# generated rows, computed without R evaluation per group, checked against
# the general path and timed beside base R, duckdb and dplyr. Uses demo.R's
# step(), measure(), report() and preview().

demo_aggregates <- function(rows) {
  step("native grouped aggregates: sum, mean, median, sd and a range per key")
  n <- as.integer(rows)
  tbl <- data.frame(
    shop = sample.int(1000L, n, replace = TRUE),
    region = factor(sample(c("north", "south", "east", "west", "centre"), n, replace = TRUE)),
    units = sample.int(20L, n, replace = TRUE),
    price = round(runif(n, 1, 50), 2)
  )
  j <- quote(list(units = sum(units), mean_price = mean(price), median_price = median(price),
                  sd_price = sd(price), spread = max(price) - min(price), sales = .N))
  ask <- function() eval(bquote(group_eval(tbl, c("shop", "region"), .(j))))
  korvane_cost <- measure(ours <- ask())
  old <- options(korvane.native_aggregates = FALSE)
  general <- ask()
  options(old)
  agree <- identical(ours, general)

  base_cost <- measure({
    groups <- split(seq_len(n), list(tbl$shop, tbl$region), drop = TRUE, lex.order = TRUE)
    per_group <- function(f, column) vapply(groups, function(r) f(tbl[[column]][r]), 0, USE.NAMES = FALSE)
    base <- list(units = per_group(sum, "units"), mean_price = per_group(mean, "price"),
                 median_price = per_group(median, "price"), sd_price = per_group(sd, "price"),
                 spread = per_group(function(p) max(p) - min(p), "price"), sales = lengths(groups, FALSE))
  })
  agree <- agree && all(vapply(names(base), function(name)
    isTRUE(all.equal(as.numeric(ours[[name]]), base[[name]], tolerance = 1e-12)), NA))
  preview(ours)
  report("aggregates", korvane_cost, base_cost, "split + vapply", agree)

  # tools/demo.R has put `make bench-peers`' library on the path when it exists.
  if (requireNamespace("duckdb", quietly = TRUE) && requireNamespace("DBI", quietly = TRUE)) {
    con <- suppressMessages(DBI::dbConnect(duckdb::duckdb()))
    on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
    duckdb::duckdb_register(con, "sales", tbl)
    duck_cost <- measure(theirs <- DBI::dbGetQuery(con, paste(
      "SELECT shop, region, SUM(units) AS units, AVG(price) AS mean_price,",
      "MEDIAN(price) AS median_price, STDDEV_SAMP(price) AS sd_price,",
      "MAX(price) - MIN(price) AS spread, COUNT(*) AS sales FROM sales GROUP BY shop, region")))
    theirs <- theirs[order(theirs$shop, as.character(theirs$region)), ]
    mine <- ours[order(ours$shop, as.character(ours$region)), ]
    report_peer("duckdb", korvane_cost, duck_cost, nrow(mine) == nrow(theirs) &&
      isTRUE(all.equal(as.numeric(mine$mean_price), theirs$mean_price, tolerance = 1e-9)) &&
      identical(as.numeric(mine$units), as.numeric(theirs$units)))
  } else report_peer("duckdb", korvane_cost)
  if (requireNamespace("dplyr", quietly = TRUE)) {
    dplyr_cost <- measure(theirs <- dplyr::summarise(
      dplyr::group_by(dplyr::as_tibble(tbl), shop, region),
      units = sum(units), mean_price = mean(price), median_price = median(price),
      sd_price = sd(price), spread = max(price) - min(price), sales = dplyr::n(),
      .groups = "drop"))
    report_peer("dplyr", korvane_cost, dplyr_cost, all(mapply(identical, ours, as.data.frame(theirs))))
  } else report_peer("dplyr", korvane_cost)
  cat(sprintf("  %s groups; answers identical to evaluating j per group: %s\n",
              format(nrow(ours), big.mark = ","), if (identical(ours, general)) "yes" else "NO"))
}
