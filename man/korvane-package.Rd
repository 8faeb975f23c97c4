\name{korvane-package}
\alias{korvane-package}
\alias{korvane}
\docType{package}
\title{Fast Engine for Enhanced Tables Changed in Place}
\description{
  korvane works on tables: data frames, tibbles, or named lists of
  equal-length columns. Its functions group, join, update, reorder, read
  and write a table through a native library that writes in place instead
  of copying.
}
\details{
  \tabular{ll}{
    \code{\link{group_eval}} \tab evaluate an expression per group of rows \cr
    \code{\link{set_key}} \tab sort a table by key columns in place and record the key \cr
    \code{\link{key_lookup}} \tab find rows of one table in another's key, optionally rolling \cr
    \code{\link{key_join}} \tab the joined table of a table's rows and their matches in a keyed table \cr
    \code{\link{join_update}} \tab write columns into the matching rows of a keyed table \cr
    \code{\link{set_cols}} \tab write, add and delete columns by reference \cr
    \code{\link{reorder_rows}} \tab put the rows of a table in a given order, in place \cr
    \code{\link{read_delimited}} \tab read a CSV, TSV or other delimited file \cr
    \code{\link{write_delimited}} \tab write a table to a delimited file \cr
    \code{\link{read_pairs}} \tab read a text file of integer pairs \cr
    \code{\link{copy_table}} \tab a deep copy, for when a table must not change \cr
    \code{\link{korvane_threads}} \tab the most threads a call may use \cr
  }
  Functions that work in place (\code{set_cols}, \code{set_key},
  \code{reorder_rows}, \code{join_update}) change the table that the caller
  passed, and every variable bound to that same table sees the change; no
  other object changes. Base R shares column vectors between objects
  without copying them (\code{b <- a[c("x", "y")]}, \code{data.frame(v = v)}):
  a column the table shares is replaced in the table by a copy of its own
  before it is written, so the other object keeps its values. Take a
  \code{\link{copy_table}} first when the original table must be kept.

  Key and grouping columns may be logical, integer, double, character,
  factor, Date, POSIXct, difftime or integer64 (from bit64). Rows sort as
  \code{order(..., na.last = FALSE, method = "radix")} orders them:
  missing values first, strings by the bytes of their UTF-8 form whatever
  the locale.

  Every column of a table needs a non-empty name. Where two columns share
  a name, that name given as an argument means the first of them; give
  column numbers to reach the other.

  A tibble given as the table gives a tibble back (for \code{key_join},
  a tibble \code{i}).
}
\keyword{package}
