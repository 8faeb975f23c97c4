\name{set_cols}
\alias{set_cols}
\title{Assign values to columns and rows by reference}
\description{
  Writes values into existing columns, whole or in chosen rows, adds new
  columns and deletes columns, without copying the table.
}
\usage{
set_cols(tbl, cols, value, rows = NULL)
}
\arguments{
  \item{tbl}{a table: a data frame or a named list of equal-length columns.}
  \item{cols}{names of the target columns (names the table lacks are added
    at the end) or numbers of existing columns.}
  \item{value}{an atomic vector or factor, written into every target column;
    a list, one value per target column (recycled over the columns); or
    \code{NULL}, which deletes the target columns. Values are recycled over
    the rows, whose number must be a whole multiple of the value's length.}
  \item{rows}{\code{NULL} for whole columns, or the rows to write: row
    numbers, or a logical vector with one element per row. An empty set of
    rows writes nothing.}
}
\details{
  Existing columns are written in place: every variable that refers to the
  table, or to one of its columns, sees the change. A value as long as the
  column becomes the column itself, of any type, without a copy: later
  in-place writes to that column show in the value too (pass
  \code{copy_table(value)} to keep them apart). Otherwise values are
  converted to the column's type, with a warning when a double is written
  into an integer or logical column; strings written into a factor column
  are matched to its levels, and new levels are added. Writing or deleting
  a key column drops the table's key.
  Base R shares column vectors between tables
  without copying them (\code{b <- a[c("x", "y")]}, \code{data.frame(a)}):
  an in-place change to such a table shows in the other too. Work on a
  \code{\link{copy_table}} when both must stay as they are.

  Adding columns makes a new list holding the same columns plus the new
  ones. When \code{tbl} is a variable, it is rebound to the new table; in
  any case the result is returned. New columns cannot be added and given
  \code{rows} in the same call.
}
\value{The table, invisibly.}
\seealso{\code{\link{copy_table}} to keep an unchanged copy.}
\examples{
shop <- data.frame(item = c("tea", "jam", "oat", "rye"), stock = c(5L, 0L, 2L, 9L),
                   price = c(3.5, 4, 2.25, 3), stringsAsFactors = FALSE)
before <- copy_table(shop)

set_cols(shop, "stock", 10L, rows = shop$stock < 3)    # restock in place
set_cols(shop, "value", shop$stock * shop$price)       # a new column
set_cols(shop, "price", NULL)                          # delete a column
shop

# The same with base R, on the copy:
before$stock[before$stock < 3] <- 10L
before$value <- before$stock * before$price
before$price <- NULL
stopifnot(identical(shop, before))
}
