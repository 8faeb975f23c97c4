# Demo steps for keys and values of every type: a flights-like table with
# character, Date and POSIXct columns keyed, joined to the nearest departure
# and summarised per carrier and day, each step beside the best installed
# peer (dplyr for the summary when installed, base R otherwise). Sourced by
# tools/demo.R, which provides step(), measure(), report() and preview().

demo_types <- function(rows) {
  rows <- as.integer(rows)
  step("typed keys: generate flights with carrier, tail number, day and departure time")
  made <- measure({
    start <- as.POSIXct("2013-01-01 05:00:00", tz = "America/New_York")
    tails <- sprintf("N%04d%s", sample.int(4000L, 4000L), sample(LETTERS, 4000L, TRUE))
    flights <- data.frame(
      carrier = sample(c("UA", "B6", "EV", "DL", "AA", "MQ", "US", "9E"), rows, TRUE),
      tailnum = sample(c(tails, NA), rows, TRUE),
      dep_time = start + round(runif(rows, 0, 365 * 86400)),
      delay = ifelse(runif(rows) < 0.03, NA, round(rnorm(rows, 10, 30))),
      stringsAsFactors = FALSE
    )
    flights$day <- as.Date(flights$dep_time, tz = "America/New_York")
  })
  cat(sprintf("  %s flights in %.2f s\n", format(rows, big.mark = ","), made[["seconds"]]))
  preview(flights)

  step("typed keys: key the flights by tail number (character) and departure time (POSIXct)")
  keyed <- copy_table(flights)
  base_keyed <- copy_table(flights)
  korvane_cost <- measure(set_key(keyed, c("tailnum", "dep_time")))
  base_cost <- measure({
    o <- order(base_keyed$tailnum, base_keyed$dep_time, na.last = FALSE, method = "radix")
    base_keyed <- base_keyed[o, ]
    rownames(base_keyed) <- NULL
  })
  preview(keyed)
  report("typed key", korvane_cost, base_cost, "order + [", same_columns(keyed, base_keyed))

  step("typed keys: for each query time, the nearest departure within an hour")
  by_time <- copy_table(flights)
  set_key(by_time, "dep_time")
  queries <- data.frame(dep_time = start + round(runif(min(rows, 1e6), -3600, 366 * 86400)))
  korvane_cost <- measure(found <- key_lookup(by_time, queries, roll = "nearest", roll_limit = 3600))
  base_cost <- measure({
    times <- as.numeric(by_time$dep_time)
    probe <- as.numeric(queries$dep_time)
    n <- length(times)
    j <- findInterval(probe, times)
    below <- pmax(j, 1L)
    above <- pmin(j + 1L, n)
    at <- ifelse(j == 0L | (j < n & times[above] - probe < probe - times[below]), above, below)
    at[abs(times[at] - probe) > 3600] <- NA
    # An exact time takes its first row, as the keyed lookup does.
    exact <- !is.na(at) & times[at] == probe
    at[exact] <- match(probe[exact], times)
  })
  preview(cbind(queries, nearest = by_time$dep_time[found$first], delay = by_time$delay[found$first]))
  report("nearest", korvane_cost, base_cost, "findInterval + nearer", identical(found$first, at))

  step("typed keys: flights, worst delay and last departure per carrier and day")
  korvane_cost <- measure(per_day <- group_eval(flights, c("carrier", "day"),
    list(flights = .N, worst = max(delay, na.rm = TRUE), last = max(dep_time))))
  base_cost <- measure({
    groups <- split(seq_len(rows), list(flights$carrier, flights$day), drop = TRUE, lex.order = TRUE)
    theirs <- data.frame(carrier = sub("\\..*$", "", names(groups)),
                         day = as.Date(sub("^[^.]*\\.", "", names(groups))),
                         flights = lengths(groups, use.names = FALSE),
                         worst = vapply(groups, function(r) max(flights$delay[r], na.rm = TRUE), 0, USE.NAMES = FALSE))
    theirs$last <- do.call(c, lapply(groups, function(r) max(flights$dep_time[r])))
    names(theirs$last) <- NULL
  })
  preview(per_day)
  cat(sprintf("  classes kept: day is %s, last is %s in %s\n", class(per_day$day),
              class(per_day$last)[1], attr(per_day$last, "tzone")))
  report("typed groups", korvane_cost, base_cost, "split + vapply", same_columns(per_day, theirs))
  if (requireNamespace("dplyr", quietly = TRUE)) {
    dplyr_cost <- measure(by_dplyr <- as.data.frame(dplyr::summarise(
      dplyr::group_by(flights, carrier, day),
      flights = dplyr::n(), worst = max(delay, na.rm = TRUE), last = max(dep_time), .groups = "drop")))
    report_peer("dplyr", korvane_cost, dplyr_cost, same_columns(per_day, by_dplyr))
  } else report_peer("dplyr", korvane_cost)
}
