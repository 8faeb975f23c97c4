# The main job: a run over a generated sales table of a few million rows and
# a pair file, through korvane's R functions, each step timed beside the same
# step done with base R, and each answer checked against base R's.
# Peers installed by `make bench-peers` live beside the build.
peers_lib <- file.path(Sys.getenv("BUILD", "build"), "peers-lib")
if (dir.exists(peers_lib)) .libPaths(c(normalizePath(peers_lib), .libPaths()))
suppressPackageStartupMessages(library(korvane))

rows <- as.integer(Sys.getenv("KORVANE_DEMO_ROWS", "3000000"))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
# Each later capability brings its steps in a file of its own.
extra_demos <- sort(Sys.glob("tools/demo-*.R"))
step_number <- 0L
timings <- list()

step <- function(title) {
  step_number <<- step_number + 1L
  cat(sprintf("\n[%d] %s\n", step_number, title))
}

# Time of one step, and the most R memory it held beyond what was in use
# before it (the peak that gc() records since its last reset).
measure <- function(expr) {
  before <- gc(reset = TRUE)
  time <- system.time(expr, gcFirst = FALSE)[["elapsed"]]
  after <- gc()
  c(seconds = time, megabytes = max(0, sum(after[, 6L]) - sum(before[, 2L])))
}

# One line per step: both times and peak memories, the time ratio, and
# whether the answers agree.
report <- function(name, korvane, base, base_way, agree) {
  timings[[name]] <<- c(korvane_s = korvane[["seconds"]], base_s = base[["seconds"]],
                        korvane_mb = korvane[["megabytes"]], base_mb = base[["megabytes"]])
  cat(sprintf("  korvane %5.2f s, %4.0f MB | base R (%s) %5.2f s, %4.0f MB | base/korvane time %4.1f | answers agree: %s\n",
              korvane[["seconds"]], korvane[["megabytes"]], base_way, base[["seconds"]],
              base[["megabytes"]], base[["seconds"]] / max(korvane[["seconds"]], 1e-3),
              if (agree) "yes" else "NO"))
  if (!agree) stop("korvane and base R disagree at step: ", name, call. = FALSE)
}

# An extra line for a peer package's time on the same step, or how to get the
# peer when it is not installed.
report_peer <- function(peer, korvane, cost = NULL, agree = TRUE) {
  if (is.null(cost)) {
    cat(sprintf("  %s: not installed (make bench-peers, or install the r-cran-%s package)\n",
                peer, peer))
    return(invisible())
  }
  cat(sprintf("  korvane %5.2f s | %s %5.2f s | %s/korvane time %4.1f | answers agree: %s\n",
              korvane[["seconds"]], peer, cost[["seconds"]], peer,
              cost[["seconds"]] / max(korvane[["seconds"]], 1e-3), if (agree) "yes" else "NO"))
  if (!agree) stop("korvane and ", peer, " disagree", call. = FALSE)
}

same_columns <- function(a, b) {
  identical(names(a), names(b)) && all(mapply(identical, a, b))
}

preview <- function(tbl, n = 4L) {
  print(utils::head(as.data.frame(tbl), n), row.names = FALSE)
}

set.seed(20261222)
cat(sprintf("korvane demo: %s rows of sales, from %s\n", format(rows, big.mark = ","),
            getLoadedDLLs()[["korvane"]][["path"]]))

step("generate the sales table")
made <- measure({
  sales <- data.frame(
    shop = sample.int(5000L, rows, replace = TRUE),
    day = sample.int(365L, rows, replace = TRUE),
    region = factor(sample(c("north", "south", "east", "west", "centre"), rows, replace = TRUE)),
    units = sample.int(20L, rows, replace = TRUE),
    price = round(runif(rows, 1, 50), 2)
  )
})
cat(sprintf("  %s rows x %d columns in %.2f s\n", format(rows, big.mark = ","), ncol(sales),
            made[["seconds"]]))
preview(sales)
# Base R works on its own copy throughout, so both sides start each step equal.
base_sales <- copy_table(sales)

step("key the table by shop and day (in-place sort)")
korvane_cost <- measure(set_key(sales, c("shop", "day")))
base_cost <- measure({
  o <- order(base_sales$shop, base_sales$day, method = "radix")
  base_sales <- base_sales[o, ]
  rownames(base_sales) <- NULL
})
preview(sales)
report("key", korvane_cost, base_cost, "order + [", same_columns(sales, base_sales))
if (have("dplyr")) {
  dplyr_cost <- measure(dplyr_sorted <- dplyr::arrange(copy_table(base_sales), shop, day))
  report_peer("dplyr", korvane_cost, dplyr_cost, same_columns(sales, dplyr_sorted))
} else report_peer("dplyr", korvane_cost)

step("keyed join: each query's last sale on or before its day (rolling)")
queries <- data.frame(shop = sample.int(5000L, 1e6, replace = TRUE),
                      day = sample.int(365L, 1e6, replace = TRUE))
korvane_cost <- measure({
  found <- key_lookup(sales, queries, roll = "forward")
  last_units <- sales$units[found$last]
})
base_cost <- measure({
  # One number per (shop, day): the row below a value is findInterval's.
  sale_code <- base_sales$shop * 1000 + base_sales$day
  query_code <- queries$shop * 1000 + queries$day
  at <- findInterval(query_code, sale_code)
  at[at == 0L] <- NA
  at[!is.na(at) & base_sales$shop[at] != queries$shop] <- NA
  base_units <- base_sales$units[at]
})
preview(cbind(queries, found, units = last_units))
cat(sprintf("  %.1f%% of queries found a sale\n", 100 * mean(!is.na(found$last))))
report("join", korvane_cost, base_cost, "findInterval",
       identical(found$last, at) && identical(last_units, base_units))

step("grouped aggregation: units, revenue and sales per shop, and per region")
korvane_cost <- measure({
  per_shop <- group_eval(sales, "shop", list(units = sum(units), revenue = sum(units * price),
                                             sales = .N))
  per_region <- group_eval(sales, "region", list(units = sum(units), sales = .N))
})
base_cost <- measure({
  base_units <- rowsum(base_sales$units, base_sales$shop)
  base_revenue <- rowsum(base_sales$units * base_sales$price, base_sales$shop)
  base_count <- tabulate(base_sales$shop)
  base_region <- tapply(base_sales$units, base_sales$region, sum)
})
preview(per_shop)
preview(per_region)
report("group", korvane_cost, base_cost, "rowsum + tapply",
       identical(per_shop$units, as.vector(base_units)) &&
         isTRUE(all.equal(per_shop$revenue, as.vector(base_revenue))) &&
         identical(per_shop$sales, base_count[base_count > 0]) &&
         identical(per_region$units, as.vector(base_region)))
if (have("dplyr")) {
  dplyr_cost <- measure({
    grouped <- dplyr::group_by(base_sales, shop)
    dplyr_shop <- dplyr::summarise(grouped, units = sum(units), revenue = sum(units * price),
                                   sales = dplyr::n())
    dplyr_region <- dplyr::summarise(dplyr::group_by(base_sales, region), units = sum(units))
  })
  report_peer("dplyr", korvane_cost, dplyr_cost,
              identical(per_shop$units, dplyr_shop$units) &&
                identical(per_shop$sales, dplyr_shop$sales) &&
                identical(per_region$units, dplyr_region$units))
} else report_peer("dplyr", korvane_cost)

step("in-place update: a 10% price cut in the north, and a revenue column")
north <- which(sales$region == "north")
korvane_cost <- measure({
  set_cols(sales, "price", round(sales$price[north] * 0.9, 2), rows = north)
  set_cols(sales, "revenue", sales$units * sales$price)
})
base_cost <- measure({
  base_sales$price[north] <- round(base_sales$price[north] * 0.9, 2)
  base_sales$revenue <- base_sales$units * base_sales$price
})
preview(sales)
report("update", korvane_cost, base_cost, "[<- and $<-",
       identical(sales$price, base_sales$price) && identical(sales$revenue, base_sales$revenue))

step("reorder: rows by revenue, largest first (in place)")
by_revenue <- order(sales$revenue, decreasing = TRUE, method = "radix")
korvane_cost <- measure(reorder_rows(sales, by_revenue))
base_cost <- measure({
  base_sales <- base_sales[by_revenue, ]
  rownames(base_sales) <- NULL
})
preview(sales)
report("reorder", korvane_cost, base_cost, "[", same_columns(sales, base_sales))

pair_count <- min(rows, 1000000L)   # the reader takes at most a million pairs
step(sprintf("pair file: write %s shop,day pairs and read them back",
             format(pair_count, big.mark = ",")))
path <- tempfile("korvane-pairs-", fileext = ".csv")
first_pairs <- seq_len(pair_count)
writeLines(paste0(sales$shop[first_pairs], ",", sales$day[first_pairs]), path)
cat(sprintf("  wrote %s (%.1f MB)\n", path, file.size(path) / 2^20))
korvane_cost <- measure(pairs <- read_pairs(path, c("shop", "day")))
base_cost <- measure(base_pairs <- utils::read.csv(path, header = FALSE,
                                                   col.names = c("shop", "day")))
unlink(path)
preview(pairs)
report("read", korvane_cost, base_cost, "read.csv", identical(pairs, base_pairs))

for (file in extra_demos) {
  demo_env <- new.env(parent = globalenv())
  sys.source(file, envir = demo_env)
  for (fn in ls(demo_env, pattern = "^demo_")) demo_env[[fn]](rows)
}

cat("\nsummary: seconds and peak MB of R memory per step\n")
summary_table <- do.call(rbind, timings)
ratio <- summary_table[, "base_s"] / pmax(summary_table[, "korvane_s"], 1e-3)
print(round(cbind(summary_table, time_ratio = ratio), 2))
cat(sprintf("total: korvane %.1f s, base R %.1f s\n", sum(summary_table[, "korvane_s"]),
            sum(summary_table[, "base_s"])))
