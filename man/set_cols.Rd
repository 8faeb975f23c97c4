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
    \code{NULL}, which deletes the target columns (so neither it nor a
    \code{NULL} element of the list can be given with \code{rows};
    \code{list(list(NULL))} empties cells of a list column). Values are recycled over
    the rows, whose number must be a whole multiple of the value's length.}
  \item{rows}{\code{NULL} for whole columns, or the rows to write: row
    numbers, or a logical vector with one element per row (\code{NA}
    selects nothing, as in \code{x[m] <- v}). An empty set of rows writes
    nothing.}
}
\details{
  The call changes the table it was given, which every variable bound to
  that same table object sees, and no other object. Base R shares column
  vectors between objects without copying them (\code{data.frame(v = v)},
  \code{b <- a[c("x", "y")]}, a literal in a function body): a column the
  table shares is replaced in the table by a copy of its own before it is
  written, so \code{v} above keeps its values. A column the table owns alone
  is written in place, without a copy. The same holds for the table's
  names. A table that cannot be changed (a locked binding, package data such as
  \code{mtcars}, also when reached through another variable, as after
  \code{m <- mtcars}) is refused before anything is written; work on
  \code{copy_table(tbl)} instead.

  A value as long as the column replaces it, of any type (a matrix of one
  column too; a data frame, or a matrix of several columns, is refused:
  give a data frame's columns as columns of their own,
  \code{set_cols(tbl, names(df), df)}); a shorter one
  repeated into a new column keeps its class (a factor its levels, a date
  its meaning), as R's own repetition keeps it. Otherwise values
  are converted to the column's type, with a warning when a double is
  written into an integer or logical column; strings written into a factor
  column are matched to its levels (new levels are added, \code{NA} stays a
  missing cell; an ordered factor takes only the levels it has, since a new
  one has no place in their order); raw bytes are refused in cells of any
  column but a list; dates, date-times and time differences are converted by
  R's own methods (a Date into a POSIXct column, say), and values they do
  not convert are refused; text written into a logical, number or 64-bit
  integer (integer64) column must read as one it can hold, or the call is
  refused, since R's conversion would turn it into \code{NA} or, past the
  largest 64-bit integer, into that integer (this holds for columns of
  other classes over numbers too, and for a factor's labels written into a
  logical column); a value marked with \code{I()} is converted like the
  same value unmarked; complex numbers are written into
  logical and number columns only when they have no imaginary part;
  broken-down times (\code{POSIXlt}) are written as date-times
  (\code{POSIXct}); 64-bit integers are
  written by value, into and out of integer64 columns and into time
  differences. Every value is checked before the first cell is
  written. Writing or deleting a key column drops the table's key. The
  grouping columns of a grouped tibble (\code{dplyr::group_by()}) are
  refused, since the tibble's record of its groups would no longer hold;
  its other columns are written as in any table.

  Adding columns lengthens the table's list of columns in place when it has
  room, and otherwise makes a new list with room to spare, so that adding
  many columns one at a time costs little. When \code{tbl} is a variable, or an
  element of one (\code{e$tbl}, \code{tables[["a"]]}), it is rebound to the
  result where \code{<<-} would find the variable (in the calling frame
  when it is there, else in the frame enclosing it); in any case the result
  is returned. New columns
  cannot be added and given \code{rows} in the same call. Deleting every
  column keeps the table's rows, and a data frame left without columns
  takes new whole columns again.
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
