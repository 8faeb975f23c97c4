\name{korvane-package}
\alias{korvane-package}
\alias{korvane}
\docType{package}
\title{Fast In-Place Engine for Enhanced Tables}
\description{
  korvane works on tables: data frames, or named lists of equal-length
  columns. Its functions group, join, update and reorder a table through a
  native library that writes in place instead of copying.
}
\details{
  \tabular{ll}{
    \code{\link{group_eval}} \tab evaluate an expression per group of rows \cr
    \code{\link{set_key}} \tab sort a table by key columns in place and record the key \cr
    \code{\link{key_lookup}} \tab find rows of one table in another's key, optionally rolling \cr
    \code{\link{set_cols}} \tab write, add and delete columns by reference \cr
    \code{\link{reorder_rows}} \tab put the rows of a table in a given order, in place \cr
    \code{\link{read_pairs}} \tab read a text file of integer pairs \cr
    \code{\link{copy_table}} \tab a deep copy, for when a table must not change \cr
  }
  Functions that work in place change the table that the caller passed, and
  every variable that refers to the same table sees the change. Take a
  \code{\link{copy_table}} first when the original must be kept.
  Base R shares column vectors between tables without copying them
  (\code{b <- a[c("x", "y")]}, \code{data.frame(a)}), so an in-place change
  to one such table shows in the other too.

  Key and grouping columns are integer-coded: integer, factor or logical.
  Keys sort as 32-bit integers do, so missing values come first.
}
\keyword{package}
