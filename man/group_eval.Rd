\name{group_eval}
\alias{group_eval}
\title{Evaluate an expression for each group of rows}
\description{
  Splits the rows of a table into groups of equal key values, evaluates
  \code{j} once per group and stacks the results, each row tagged with its
  group's key values.
}
\usage{
group_eval(tbl, by, j, sd_cols = NULL, drop = TRUE, alloc_rows = NULL,
           verbose = FALSE)
}
\arguments{
  \item{tbl}{a table: a data frame or a named list of equal-length columns.}
  \item{by}{names or numbers of the grouping columns; each may be
    logical, integer, double, character, factor, Date, POSIXct, difftime or integer64 (from bit64).}
  \item{j}{an expression, evaluated once per group. It gives a list (one
    element per result column, named or not) or an atomic vector (one
    column, \code{V1}). Elements are recycled to the group's longest one,
    which must be a whole multiple of each (else an error names the column and the group); an empty element becomes
    missing values (an empty element of a list column is an error: give
    \code{list(NULL)}). \code{NULL}, or a list of no columns, adds no
    rows for that group, whichever group it is; any other kind of value (an
    environment, a function, a complex or raw vector) is an error, and so
    is one whose elements are not its rows (a data frame as a column, a
    broken-down time, a matrix of several columns in a data frame j gives).}
  \item{sd_cols}{names or numbers of the columns a group sees. By default
    the non-grouping columns that \code{j} names, or all of them when
    \code{j} uses \code{.SD} or reaches variables indirectly (\code{get},
    \code{eval}, ...). Columns may be logical, integer, double, character or
    list, with any class and attributes (factor, Date, POSIXct, ...); a
    complex or raw column that \code{j} needs is an error.}
  \item{drop}{\code{FALSE} keeps every combination of the levels of factor
    keys, also those without rows (they see zero rows and \code{.N} is 0);
    then every grouping column must be a factor.}
  \item{alloc_rows}{rows to allocate for the result at the start; by default
    a guess from the first group. The result grows when needed.}
  \item{verbose}{\code{TRUE} prints a line each time the result grows, and
    says whether \code{j} was computed natively or per group, and why.}
}
\details{
  Inside \code{j}, each column of the group is visible under its own name
  and in the list \code{.SD}; \code{.BY} is a list of the group's key values
  and \code{.N} its number of rows. These are rewritten in place for each
  group; when \code{j} keeps one of them (\code{list(a)} in a list column,
  \code{list(.SD)}, a \code{<<-} assignment), the next group is given a
  fresh vector, so every value \code{j} returned or kept holds its own
  group's rows. A function made in \code{j} and kept past its group is the
  exception: it reads the columns by name when it is called, and then sees
  the last group's rows; give it the values it needs as arguments
  (\code{local({ x <- v; function() x })} keeps \code{x} as copied then).
  Variables of the calling environment are visible too.
  \code{j} is taken as written in the call, unevaluated: an expression held
  in a variable \code{e} is given as \code{j = eval(e)}, and a function
  that passes its own argument on as \code{j} passes the argument's name,
  not its expression. Assignments made inside \code{j} stay local to one
  group's evaluation: a \code{<<-} to a column's name, a key's,
  \code{.SD}, \code{.BY} or \code{.N}, and a change made to \code{.SD}
  or \code{.BY} by reference (\code{set_cols(.SD, "x", NULL)},
  \code{reorder_rows(.SD, ...)}), last until the end of that group; the
  next group sees its own rows again.

  \code{.SD}, \code{.BY} and \code{.N} always mean the group's columns,
  key values and row count: a column or key of one of these names is
  reached as \code{.SD$.N} or \code{.BY$.N}, never as \code{.N}. When two
  columns share a name, the name means the first of them, as \code{$} reads
  a table; \code{.SD} holds both.

  An error raised while \code{j} runs is reported against the
  \code{group_eval()} call, its message led by the group's key values
  (\code{"j failed for the group with g = 2: ..."}); the condition keeps
  its class, so handlers for it still apply. A warning that
  \code{options(warn = 2)} turns into an error is left as R words it, and
  so is an error whose message is not one string, or whose class builds
  its message itself. An error condition that \code{j} only signals
  (\code{signalCondition()}) does not stop \code{j}; nor does
  \code{group_eval()} make it an error.

  Groups come in key order, missing values first, the order of
  \code{order(..., na.last = FALSE, method = "radix")} on the grouping
  columns: strings by the bytes of their UTF-8 form whatever the locale
  (a latin1 string groups with its UTF-8 equal; one whose bytes are not
  valid UTF-8 groups by those bytes, apart from any other text), and for doubles \code{NA}
  before \code{NaN}. Groups are what \code{duplicated()} sees: \code{NA}
  and \code{NaN} apart, \code{-0} with \code{0}. When \code{tbl} is keyed
  by the grouping columns (see \code{\link{set_key}}) or already in their
  order, the rows are read where they are; otherwise they are gathered
  through a row order.

  Every group must give the same number of columns. Their values combine
  as \code{c()} would: logical < integer < double; classes and attributes
  are kept (factor levels, Date, POSIXct with its time zone, difftime
  units), as they are in \code{.SD} and \code{.BY}; durations in different
  units are all given in seconds, as \code{c()} gives them; factors with
  different levels become one factor with the union of the levels in order
  of appearance; a value that is \code{NA} alone, of any atomic type, joins
  a column of any atomic type as that column's \code{NA} (a numeric
  \code{NA} still widens an integer column to double, as in \code{c()}). Values that cannot be combined (character with a number, a list
  with an atomic vector, a factor with anything but a factor, different
  classes) are an error naming the group by its key values and the column
  of \code{j}.

  When every element of \code{j} is a known aggregate of a column
  (\code{sum}, \code{mean}, \code{min}, \code{max}, \code{prod},
  \code{median}, \code{var}, \code{sd}, \code{any}, \code{all},
  \code{length}, \code{length(unique(x))}, \code{cor(x, y)}, \code{x[1L]},
  \code{x[.N]}, \code{head(x, 1L)}, \code{tail(x, 1L)}), \code{.N}, or
  arithmetic between such, the result is computed natively for all groups at
  once, identical to evaluating \code{j} per group, warnings included (an
  integer overflow warns once per group concerned, with the call of
  \code{j} that overflowed). So is a \code{j} made of
  \code{head(sort(x), n)} or \code{head(sort(x, decreasing = TRUE), n)} alone,
  for a literal \code{n}: up to \code{n} rows per group. With up to four
  character, integer, logical or factor keys and only integer sums and
  means, mins, maxes, \code{any}, \code{all} and counts in \code{j}, the
  groups are found in the same pass over the rows as the aggregates. Option
  \code{korvane.native_aggregates = FALSE} turns this off.
}
\value{
  A data frame (a tibble when \code{tbl} is one): the grouping columns,
  with their class and attributes, then the columns of \code{j}. A table
  without rows has no groups and gives no rows; \code{j} is then evaluated
  once on no rows only to learn its columns: its warnings are dropped, and
  an error there leaves the grouping columns alone.
}
\seealso{\code{\link{set_key}}, \code{\link{key_lookup}}}
\examples{
sales <- data.frame(shop = c(2L, 1L, 2L, 3L, 1L, 2L),
                    units = c(5L, 3L, 2L, 7L, 1L, 4L),
                    price = c(1.5, 2, 1.5, 3, 2, 1))
per_shop <- group_eval(sales, "shop",
                       list(units = sum(units), revenue = sum(units * price), n = .N))
per_shop

# The same with base R:
stopifnot(
  identical(per_shop$units, as.vector(rowsum(sales$units, sales$shop))),
  all.equal(per_shop$revenue,
            as.vector(tapply(sales$units * sales$price, sales$shop, sum))),
  identical(per_shop$n, as.vector(table(sales$shop)))
)

# Factor keys; drop = FALSE keeps levels without rows.
sales$size <- factor(c("S", "M", "S", "L", "M", "S"), levels = c("S", "M", "L", "XL"))
by_size <- group_eval(sales, "size", list(n = .N, units = sum(units)), drop = FALSE)
by_size
stopifnot(identical(by_size$n, as.vector(table(sales$size))),
          identical(by_size$units, as.vector(sapply(split(sales$units, sales$size), sum))))

# Several rows per group: the two largest sales of each shop.
group_eval(sales, "shop", list(units = head(sort(units, decreasing = TRUE), 2)))

# Character keys, Date values: classes are kept, and an integer median of
# some groups combines with the double median of others.
visits <- data.frame(who = c("b", "a", "b", "a", "a"),
                     day = as.Date("2013-01-01") + c(3, 1, 4, 1, 9),
                     n = c(2L, 5L, 4L, 1L, 3L))
per_person <- group_eval(visits, "who", list(last = max(day), mid = median(n)))
per_person
stopifnot(inherits(per_person$last, "Date"),
          identical(per_person$mid, as.vector(tapply(visits$n, visits$who, median))))
}
