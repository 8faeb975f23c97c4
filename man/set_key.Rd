\name{set_key}
\alias{set_key}
\title{Sort a table by key columns in place}
\description{
  Reorders the rows of a table by one or more key columns, in place, and
  records those columns as the table's key (its \code{sorted} attribute),
  ready for \code{\link{key_lookup}} and for grouping without reordering.
}
\usage{
set_key(tbl, cols)
}
\arguments{
  \item{tbl}{a table: a data frame or a named list of equal-length columns.}
  \item{cols}{names or numbers of the key columns, most significant first;
    each may be logical, integer, double, character, factor, Date, POSIXct, difftime or integer64 (from bit64).}
}
\details{
  Rows are ordered as \code{order(..., na.last = FALSE, method = "radix")}
  orders the key columns: missing values first (for doubles \code{NA}
  before \code{NaN}; \code{-0} ties with \code{0}), factors by their level
  order, \code{FALSE} before \code{TRUE}, Date, POSIXct and difftime by
  their numbers, integer64 as 64-bit integers, and strings by the bytes of
  their UTF-8 form, whatever the collation locale (a latin1 string sorts
  where its UTF-8 form does; in a UTF-8 session, a string whose bytes are
  not valid UTF-8 sorts by those bytes and equals no other text). Rows with equal
  keys keep their relative order. The table itself changes: no copy is
  made, and every variable that refers to it sees the new order.
  Functions of this package that move rows or write key columns drop the
  key. Base R's own assignments (\code{$<-}, \code{[<-}) keep it while they
  may break the order, so every function that relies on a key first checks,
  in one pass over the key columns, that the rows are still in key order.
  Character (or explicit integer) row names move with their rows, as in
  \code{tbl[order(...), ]}, and so do the element names of a list table's
  columns (as \code{sapply()} gives them); automatic row names stay
  automatic.
  The key is recorded by column names, so a key column may not share its
  name with an earlier column.
  Only the table changes: a column it shares with another object (base R
  shares vectors freely, as in \code{data.frame(v = v)} or
  \code{b <- a[c("x", "y")]}) is replaced in the table by a reordered copy,
  and the other object keeps its order; columns the table owns move in
  place. A table that cannot be changed (a locked binding, package data such as
  \code{mtcars}, also when reached through another variable, as after
  \code{m <- mtcars}) is refused before anything moves; work on
  \code{copy_table(tbl)} instead. So is a grouped tibble
  (\code{dplyr::group_by()}), whose record of its groups would no longer
  hold: ungroup it first.
}
\value{\code{tbl}, invisibly.}
\seealso{\code{\link{key_lookup}}, \code{\link{reorder_rows}}}
\examples{
prices <- data.frame(item = c(3L, 1L, 2L, 1L), day = c(1L, 5L, 2L, 1L),
                     price = c(30, 15, 20, 10))
expected <- prices[order(prices$item, prices$day), ]
set_key(prices, c("item", "day"))
prices
attr(prices, "sorted")
stopifnot(identical(prices$price, expected$price))
}
