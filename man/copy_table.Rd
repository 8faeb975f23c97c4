\name{copy_table}
\alias{copy_table}
\title{Deep copy of a table}
\description{
  Returns a copy of a table that shares no column with it, so that
  in-place changes to one (\code{\link{set_cols}}, \code{\link{reorder_rows}},
  \code{\link{set_key}}) do not show in the other.
}
\usage{
copy_table(tbl)
}
\arguments{
  \item{tbl}{a table: a data frame or a named list of equal-length columns.}
}
\details{
  The copy keeps the table's class (a tibble stays a tibble), row names,
  key and other attributes; the cells of list columns are copied too. It
  is the way to change package data or a table in a locked binding, which
  the in-place functions refuse: \code{m <- copy_table(mtcars)}.
}
\value{The copy.}
\examples{
a <- data.frame(x = c(1L, 2L, 3L))
b <- a             # the same table
kept <- copy_table(a)
set_cols(a, "x", 0L, rows = 2)
b$x                # changed too: it is the same table
kept$x             # unchanged
stopifnot(identical(kept$x, c(1L, 2L, 3L)), identical(b$x, c(1L, 0L, 3L)))
}
