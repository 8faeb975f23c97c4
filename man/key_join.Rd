\name{key_join}
\alias{key_join}
\title{Join a table to a keyed table}
\description{
  Gives the joined table: every row of \code{i}, in order, with the columns
  of the rows of the keyed table \code{x} that match it.
}
\usage{
key_join(x, i, on = NULL, how = c("left", "inner"),
         mult = c("all", "first", "last"), roll = "none", roll_limit = Inf)
}
\arguments{
  \item{x}{a keyed table (see \code{\link{set_key}}).}
  \item{i}{a table whose rows are looked up in \code{x}.}
  \item{on}{names or numbers of the join columns of \code{i}, paired in turn
    with the first key columns of \code{x}; by default the columns of
    \code{i} named like the key of \code{x}. As in \code{\link{key_lookup}}.}
  \item{how}{\code{"left"}: a row of \code{i} without a match appears once,
    with missing values in the columns of \code{x}. \code{"inner"}: it is
    left out.}
  \item{mult}{which matching rows of \code{x} a row of \code{i} takes: all of
    them (in the order of \code{x}), the first, or the last.}
  \item{roll, roll_limit}{passed to \code{\link{key_lookup}}: a value missing
    from the last join column may take a nearby row. \code{roll_limit} is
    accepted only where \code{key_lookup} takes it.}
}
\details{
  The result holds all columns of \code{i} in their order, then the columns
  of \code{x} other than the key columns joined on, in the order of
  \code{x}; a column of \code{x} whose name \code{i} already has is called
  \code{x.<name>} (with more \code{x.} in front while \code{i} has that name
  too, so that no two columns share a name). Every join key type that \code{key_lookup} takes works
  here; a missing value in a join column of \code{i} matches nothing.

  Columns keep their class and attributes (factors, dates, times with their
  time zone, list columns). The rows are counted before anything is
  allocated, so a many-to-many join that would give more rows than a data
  frame can have (\code{.Machine$integer.max}) fails at once. The columns
  of \code{x} are gathered natively, on several threads for large tables;
  when every row of \code{i} matches exactly one row of \code{x}, the
  columns of \code{i} are taken as they are, without a copy.
}
\value{
  A new table: a tibble when \code{i} is one (and tibble is installed), a
  data frame otherwise, with automatic row names (those of \code{i} are
  not kept) and no key. A missing match in a list column is \code{NULL}.
}
\seealso{\code{\link{key_lookup}}, \code{\link{join_update}},
  \code{\link[base]{merge}}}
\examples{
planes <- data.frame(tail = c(7L, 3L, 5L), seats = c(180L, 90L, 150L),
                     maker = c("p", "q", "p"))
set_key(planes, "tail")
flights <- data.frame(flight = 1:5, tail = c(5L, 9L, 3L, 5L, NA))
joined <- key_join(planes, flights)
joined
# The same rows with base R, which orders them its own way:
base <- merge(flights, planes, all.x = TRUE, incomparables = NA)
stopifnot(identical(joined$seats, base$seats[match(joined$flight, base$flight)]))

# Several matches per row, and an inner join:
legs <- data.frame(tail = c(3L, 3L, 5L), leg = 1:3)
set_key(legs, "tail")
key_join(legs, flights, how = "inner")
key_join(legs, flights, how = "inner", mult = "last")

# The last reading on or before each time:
readings <- data.frame(time = c(10L, 20L, 30L), temp = c(1.5, 2.5, 3.5))
set_key(readings, "time")
key_join(readings, data.frame(time = c(5L, 10L, 25L, 99L)), roll = "forward")
}
