\name{reorder_rows}
\alias{reorder_rows}
\title{Reorder the rows of a table in place}
\description{
  Puts the rows of a table into a given order, moving the cells of every
  column in place instead of building a new table.
}
\usage{
reorder_rows(tbl, order)
}
\arguments{
  \item{tbl}{a table: a data frame or a named list of equal-length columns.}
  \item{order}{the new order: a permutation of the row numbers, as
    \code{\link[base]{order}} gives it. Row \code{k} afterwards holds what
    row \code{order[k]} held.}
}
\details{
  Every column moves with the rows, factors keeping their levels; the table
  keeps its identity, so every variable that refers to it sees the new
  order. The table's key, if it had one, is dropped.
  Character (or explicit integer) row names move with their rows, as in
  \code{tbl[order(...), ]}, and so do the element names of a list table's
  columns (as \code{sapply()} gives them); automatic row names stay
  automatic.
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
\seealso{\code{\link{set_key}}, which sorts by key columns and records the key.}
\examples{
runs <- data.frame(who = c("ann", "bo", "cy"), km = c(5.2, 10.1, 7.4),
                   stringsAsFactors = FALSE)
expected <- runs[order(-runs$km), ]
reorder_rows(runs, order(-runs$km))
runs
rownames(expected) <- NULL
stopifnot(identical(runs, expected))
}
