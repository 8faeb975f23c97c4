# Demo steps for joins that give a table: orders joined to their shops, a
# rolling join to the price in force on each order's day, and an update join
# that corrects orders in place.
# Sourced by tools/demo.R, whose step(), measure(), report() and preview()
# it uses; each step is timed beside the best installed peer.
demo_joins <- function(rows) {
  has_dplyr <- requireNamespace("dplyr", quietly = TRUE)
  if (!has_dplyr) cat("  (dplyr is not installed; base R is the peer. install.packages(\"dplyr\") to compare with it)\n")
  shop_count <- 5000L
  orders <- data.frame(order = seq_len(rows),
                       shop = sample.int(shop_count, rows, replace = TRUE),
                       day = sample.int(365L, rows, replace = TRUE),
                       units = sample.int(20L, rows, replace = TRUE))
  shops <- data.frame(shop = sample(shop_count),
                      city = factor(sample(c("Oslo", "Lyon", "Porto", "Graz"), shop_count, TRUE)),
                      opened = as.Date("2015-01-01") + sample.int(3000L, shop_count, TRUE))
  set_key(shops, "shop")
  # Each shop changes its price on about a dozen days of the year.
  changes <- data.frame(shop = rep(seq_len(shop_count), each = 12L),
                        day = as.vector(replicate(shop_count, sort(c(1L, sample(2:365, 11L))))),
                        price = round(runif(12L * shop_count, 1, 50), 2))
  set_key(changes, c("shop", "day"))

  step("join each order to its shop (key_join, a left join)")
  korvane_cost <- measure(joined <- key_join(shops, orders))
  if (has_dplyr) {
    peer <- "dplyr::left_join"
    base_cost <- measure(theirs <- as.data.frame(dplyr::left_join(orders, shops, by = "shop")))
  } else {
    peer <- "merge"
    base_cost <- measure({
      theirs <- merge(orders, shops, by = "shop", all.x = TRUE, sort = FALSE)
      theirs <- theirs[order(theirs$order), names(joined)]
      rownames(theirs) <- NULL
    })
  }
  preview(joined)
  report("key_join", korvane_cost, base_cost, peer, same_columns(joined, theirs))

  step("rolling join: the price in force on each order's day")
  korvane_cost <- measure(priced <- key_join(changes, orders, roll = "forward"))
  base_cost <- measure({
    # One number per (shop, day): findInterval finds the change at or before it.
    at <- findInterval(orders$shop * 1000 + orders$day, changes$shop * 1000 + changes$day)
    at[at == 0L] <- NA
    at[!is.na(at) & changes$shop[at] != orders$shop] <- NA
    base_price <- changes$price[at]
  })
  preview(priced)
  report("rolling key_join", korvane_cost, base_cost, "findInterval",
         identical(priced$price, base_price) && identical(priced$order, orders$order))

  step("update join: corrections to a tenth of the orders, the last one winning (join_update)")
  set_key(orders, "order")
  fixes <- data.frame(order = sample.int(rows, rows %/% 10L, replace = TRUE),
                      units = sample.int(20L, rows %/% 10L, replace = TRUE), fixed = TRUE)
  base_orders <- copy_table(orders)
  korvane_cost <- measure(join_update(orders, fixes, c("units", "corrected"), from = c("units", "fixed")))
  base_cost <- measure({
    at <- match(fixes$order, base_orders$order)
    base_orders$units[at] <- fixes$units
    base_orders$corrected <- NA
    base_orders$corrected[at] <- TRUE
  })
  preview(orders[!is.na(orders$corrected), ])
  cat(sprintf("  %s orders corrected\n", format(sum(!is.na(orders$corrected)), big.mark = ",")))
  report("join_update", korvane_cost, base_cost, "match + [<-",
         identical(orders$units, base_orders$units) &&
           identical(orders$corrected, base_orders$corrected))
  invisible(NULL)
}
