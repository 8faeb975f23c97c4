\name{key_lookup}
\alias{key_lookup}
\title{Find rows of one table in another table's key}
\description{
  For each row of \code{i}, finds the run of rows of the keyed table
  \code{x} whose key equals the row's join columns, and gives the first and
  last row numbers of that run. On a miss, the lookup can roll to the row
  before or after the value, or the nearer of the two, within a distance.
}
\usage{
key_lookup(x, i, on = NULL,
           roll = c("none", "forward", "backward", "nearest", "within"),
           roll_limit = Inf, nomatch = NA_integer_)
}
\arguments{
  \item{x}{a keyed table (see \code{\link{set_key}}).}
  \item{i}{a table of values to look up.}
  \item{on}{names or numbers of the join columns of \code{i}, paired in
    turn with the first key columns of \code{x}; by default the columns of
    \code{i} named like the key of \code{x}. Each must be comparable with
    its key column: numbers with numbers (an integer column against a
    double one compares numbers), character or factor with character or
    factor (by level strings), logical with logical, Date with Date,
    POSIXct with POSIXct (as instants), difftime with difftime (in the key's
    units), integer64 with integer64.}
  \item{roll}{\code{"none"}: exact matches only. \code{"forward"}: a value
    missing from the last join column takes the last row below it, among the
    rows that match the other join columns. \code{"backward"}: the first row
    above it. \code{"nearest"}: the nearer of the two (a tie goes to the row
    below). \code{"within"}: as \code{"forward"}, but only when a row above
    the value exists too (no rolling past the end).}
  \item{roll_limit}{the farthest a roll may reach: the distance between the
    value and the row's last key value, in days for Date, seconds for
    POSIXct, the key's units for difftime. \code{Inf} (the default) for no
    limit. A finite limit and \code{"nearest"} need such a distance, so the
    last join column must be a number, Date, POSIXct, difftime or
    integer64.}
  \item{nomatch}{what a row without a match gets: \code{NA} or \code{0}.}
}
\details{
  Factor columns are matched by level, whatever the order of the levels in
  the two tables; a level that \code{x} lacks matches nothing. A missing
  value in \code{i} (\code{NA}, or \code{NaN}) matches nothing and never
  rolls, as in a database join; keys are equal as \code{duplicated()} sees
  them (\code{-0} equals \code{0}, strings compare by their UTF-8 form
  whatever their declared encoding, and a string whose bytes are not valid
  UTF-8 by those bytes, equal to no other text). Missing keys in \code{x} sort first,
  and a roll never lands on them.
  A rolled row gives the same row number as \code{first} and \code{last}.
  A key recorded by \code{\link{set_key}} stays valid while the table is
  changed through this package, which drops it when key columns are
  written; base R assignments keep it even when they break the order, so
  the rows are checked against the key first: a key whose rows are no
  longer in key order (in any of its columns) is an error asking for
  \code{set_key()} again, here and in \code{\link{key_join}} and
  \code{\link{join_update}}.
}
\value{
  A data frame (a tibble when \code{x} is one) with one row per row of
  \code{i} and integer columns
  \code{first} and \code{last}: row numbers of \code{x}.
}
\seealso{\code{\link{set_key}}, \code{\link[base]{match}},
  \code{\link[base]{findInterval}}}
\examples{
x <- data.frame(day = c(1L, 3L, 3L, 3L, 7L), price = c(10, 11, 12, 13, 14))
set_key(x, "day")
i <- data.frame(day = c(3L, 7L, 4L, 0L, 9L))
found <- key_lookup(x, i)
found
# The same with base R:
stopifnot(identical(found$first, match(i$day, x$day)),
          identical(found$last, nrow(x) + 1L - match(i$day, rev(x$day))))

# The last price on or before each day, as findInterval() finds it:
rolled <- key_lookup(x, i, roll = "forward")
cbind(i, price = x$price[rolled$last])
base_last <- findInterval(i$day, x$day)
stopifnot(identical(rolled$last, ifelse(base_last == 0L, NA, base_last)))

# Two key columns, factor levels in a different order:
stock <- data.frame(shop = factor(c("b", "a", "a")), item = c(1L, 2L, 1L), qty = c(5, 6, 7))
set_key(stock, c("shop", "item"))
asks <- data.frame(shop = factor(c("a", "b", "c"), levels = c("c", "b", "a")), item = 1L)
stock$qty[key_lookup(stock, asks)$first]

# Character keys, and the nearest reading within 2 hours:
readings <- data.frame(at = as.POSIXct("2013-01-01", tz = "UTC") + c(0, 3, 9) * 3600,
                       value = c(1.5, 2.5, 4))
set_key(readings, "at")
asked <- data.frame(at = as.POSIXct("2013-01-01", tz = "UTC") + c(1, 5, 12) * 3600)
readings$value[key_lookup(readings, asked, roll = "nearest", roll_limit = 7200)$first]
}
