\name{join_update}
\alias{join_update}
\title{Write columns of one table into the matching rows of a keyed table}
\description{
  For every row of \code{i} that matches rows of the keyed table \code{x}
  (exactly, on the key), writes the values of \code{i}'s columns into
  \code{x}'s columns at those rows, by reference.
}
\usage{
join_update(x, i, cols, from = cols, on = NULL)
}
\arguments{
  \item{x}{a keyed table (see \code{\link{set_key}}); it is changed.}
  \item{i}{a table of new values.}
  \item{cols}{names of the columns of \code{x} to write (a new name adds a
    column), or numbers of existing ones.}
  \item{from}{names or numbers of the columns of \code{i} to write, one for
    each of \code{cols}; by default the columns named like \code{cols}.}
  \item{on}{the join columns of \code{i}, as in \code{\link{key_lookup}}.}
}
\details{
  When several rows of \code{i} match the same row of \code{x}, the last of
  them (in the order of \code{i}) wins. A new column takes the type and
  attributes of its column of \code{i}, with missing values in the rows that
  nothing matched. Values are converted to the type of an existing column
  as \code{\link{set_cols}} converts them (strings into a factor's levels,
  date-times into a Date column's days, doubles into an integer column with
  a warning, for instance). Writing into a key column drops the key.

  Like \code{set_cols}, the call changes \code{x} itself: every variable
  bound to the same table sees the change, and nothing else changes. The
  arguments are checked before anything is written, and a table that cannot
  be changed (a locked binding, package data) is refused, as
  \code{set_cols} refuses it. When columns are added, the variable passed as
  \code{x} (or the element, as in \code{e$tbl}) is rebound to the grown
  table. Values are written into existing columns in the column's own
  terms: text into a logical, number, date or 64-bit integer column must
  read as one (or the call is refused), and 64-bit integers are written by
  value.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{set_cols}}, \code{\link{key_join}}}
\examples{
stock <- data.frame(item = c(1L, 2L, 3L), qty = c(5, 6, 7))
set_key(stock, "item")
delivered <- data.frame(item = c(3L, 1L, 3L, 9L), qty = c(70, 50, 71, 90))
join_update(stock, delivered, "qty")
stock$qty      # 50, 6, 71: the last delivery of item 3 wins
# The same with base R:
base <- c(5, 6, 7)
at <- match(delivered$item, stock$item)
base[at[!is.na(at)]] <- delivered$qty[!is.na(at)]
stopifnot(identical(stock$qty, base))

# A new column, missing where nothing matched:
join_update(stock, data.frame(item = 2L, note = "late"), "note")
stock
}
