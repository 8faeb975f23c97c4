\name{write_delimited}
\alias{write_delimited}
\title{Write a table to a delimited text file}
\description{
  Writes a table's columns as rows of fields separated by one character,
  formatting the rows on several threads, so that
  \code{read_delimited(write_delimited(x, file))} gives back \code{x} for
  logical, integer, double, character, Date and UTC date-time columns.
}
\usage{
write_delimited(tbl, file, sep = ",", na = "", quote = "needed",
                header = !append, append = FALSE)
}
\arguments{
  \item{tbl}{a table (data frame or named list of equal-length columns).}
  \item{file}{the file's name (\code{~} is expanded).}
  \item{sep}{the field separator, one single-byte character.}
  \item{na}{the text written for missing values, as UTF-8. In a table of
    one column an empty \code{na} (or one of blanks only) would make a blank
    line, which readers skip, so there missing values are written as
    \code{NA}. Blanks around an unquoted field are dropped when it is read,
    so text equal to \code{na} without its blanks is quoted, and
    \code{read_delimited} matches its \code{na} without them too.}
  \item{quote}{\code{"needed"} quotes text that holds the separator, a
    quote or a line end, starts or ends with a blank, is empty, or reads as
    a missing value (\code{na} or \code{"NA"}), and a name that would not
    read back as text (one that looks like a number, logical, date or
    date-time, such as \code{2019}), which \code{read_delimited} then takes
    for a name; \code{"all"} quotes every text field and name;
    \code{"none"} never quotes. With \code{"needed"} and \code{"all"} a
    number, logical, date or date-time that holds the separator (a
    \code{sep} such as \code{"-"} or \code{"."}) is quoted as well, and so
    is one written as the \code{na} text (\code{-999} under
    \code{na = "-999"}), so that it reads back as itself, not as missing.}
  \item{header}{whether the first line holds the column names; by default
    they are written unless appending, so that the rows added to a file
    follow its rows without a second header.}
  \item{append}{add to the end of the file rather than replace it (a line
    end is added first when the file's last line has none). A file that
    does not exist yet is created, without a header unless \code{header =
    TRUE}.}
}
\details{
  Doubles are written in the shortest form that reads back as the same
  double, with \code{.0} after a whole number so that a double column reads
  back as double; \code{Inf}, \code{-Inf} and \code{NaN} by name. Dates are
  \code{yyyy-mm-dd} (a year outside 0 to 9999 with a sign and at least four
  digits, as ISO 8601 expands it: \code{+10000-01-01}, \code{-0001-11-28}),
  date-times \code{yyyy-mm-ddThh:mm:ss} in UTC with the shortest fraction
  that reads back exactly and a \code{Z}; a date or date-time past a
  year of nine digits either way, which \code{read_delimited} could not
  read back, is written as a missing value, as are infinite ones. Empty text is written
  \code{""}, apart from a missing value, and reads back as the empty
  string. Factors are written by label, logicals as
  \code{TRUE}/\code{FALSE}, a difftime and numbers kept as they are by
  \code{I()} as the numbers they hold, other classes (integer64, complex,
  classes built on difftime) through \code{as.character}. List columns are refused, and row names are
  not written. Text is written as UTF-8; strings marked as bytes, or not
  valid in their encoding, are written as their bytes. The file is written
  uncompressed whatever its name (a \code{.gz} name too). The arguments
  and columns are checked before the file is opened.

  What does not read back as it was: a text column whose values look like
  numbers or dates reads back with that type, and under \code{quote =
  "all"} a name that looks like one over such a column makes the names a
  row of data unless \code{read_delimited} is given \code{header = TRUE};
  a factor reads back as text (or numbers, for labels that look like them)
  unless \code{col_types} says \code{"factor"}, and then its levels are
  the labels written, sorted: unused levels and the order of the levels are
  lost, and a level that is \code{NA} reads back as a missing value; a
  date keeps its day only (a fractional day is written as the day it falls
  in); a date-time of another time zone, or of none, reads back as the same
  instant in UTC; a difftime reads back as plain numbers in its units; an
  integer64 column reads back as integer, or as double (exact only up to
  \eqn{2^{53}}{2^53}) when a value is past 32 bits; a column of nothing but
  missing values, and the columns of a table without rows, read back as
  logical.
}
\value{\code{file}, invisibly.}
\seealso{\code{\link{read_delimited}}}
\examples{
x <- data.frame(id = 1:3, price = c(1.5, 0.1, NA), note = c("a, b", "say \"hi\"", ""),
                day = as.Date("2024-01-01") + 0:2)
path <- write_delimited(x, tempfile(fileext = ".csv"))
readLines(path)
stopifnot(identical(read_delimited(path), x))
# Appended rows come without a second header.
write_delimited(x, path, append = TRUE)
stopifnot(identical(read_delimited(path), rbind(x, x)))
unlink(path)
}
