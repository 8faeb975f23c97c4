# Demo step for native grouped aggregates: a j of known aggregates over the
# generated rows, computed without R evaluation per group, timed beside the
# best installed peer (duckdb when the private peer library has it, else
# dplyr, else base R) and checked against the general path. Uses demo.R's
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

  peers <- "/work/peers-lib"
  if (dir.exists(peers) && requireNamespace("duckdb", lib.loc = peers, quietly = TRUE)) {
    .libPaths(c(peers, .libPaths()))
    con <- DBI::dbConnect(duckdb::duckdb())
    on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
    duckdb::duckdb_register(con, "sales", tbl)
    way <- "duckdb GROUP BY"
    peer_cost <- measure(theirs <- DBI::dbGetQuery(con, paste(
      "SELECT shop, region, SUM(units) AS units, AVG(price) AS mean_price,",
      "MEDIAN(price) AS median_price, STDDEV_SAMP(price) AS sd_price,",
      "MAX(price) - MIN(price) AS spread, COUNT(*) AS sales FROM sales GROUP BY shop, region")))
    theirs <- theirs[order(theirs$shop, as.character(theirs$region)), ]
    mine <- ours[order(ours$shop, as.character(ours$region)), ]
    agree <- agree && nrow(mine) == nrow(theirs) &&
      isTRUE(all.equal(as.numeric(mine$mean_price), theirs$mean_price, tolerance = 1e-9)) &&
      identical(as.numeric(mine$units), as.numeric(theirs$units))
  } else if (requireNamespace("dplyr", quietly = TRUE)) {
    way <- "dplyr summarise"
    peer_cost <- measure(theirs <- dplyr::summarise(
      dplyr::group_by(dplyr::as_tibble(tbl), shop, region),
      units = sum(units), mean_price = mean(price), median_price = median(price),
      sd_price = sd(price), spread = max(price) - min(price), sales = dplyr::n(),
      .groups = "drop"))
    agree <- agree && all(mapply(identical, ours, as.data.frame(theirs)))
  } else {
    way <- "tapply"
    peer_cost <- measure(theirs <- tapply(tbl$units, list(tbl$shop, tbl$region), sum))
    agree <- agree && identical(ours$units, as.vector(theirs)[!is.na(as.vector(theirs))])
  }
  cat(sprintf("  %s groups; answers identical to evaluating j per group: %s\n",
              format(nrow(ours), big.mark = ","), if (identical(ours, general)) "yes" else "NO"))
  preview(ours)
  report("aggregates", korvane_cost, peer_cost, way, agree)
}
