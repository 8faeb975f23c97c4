\name{read_delimited}
\alias{read_delimited}
\title{Read a delimited text file (CSV, TSV, pipe-separated) into a table}
\description{
  Reads a file of rows and fields separated by one character into a data
  frame, guessing each column's type from its text. The file is parsed on
  several threads straight into the columns.
}
\usage{
read_delimited(file, sep = "auto", header = "auto", col_types = NULL,
               na = c("", "NA"), quote = "\"", skip = 0L, nrows = Inf,
               select = NULL, fill = FALSE, encoding = "unknown",
               threads = NULL, progress = interactive(), text = NULL)
}
\arguments{
  \item{file}{the file's name (\code{~} is expanded). A name ending in
    \code{.gz} (in any case) is decompressed first: every gzip member is
    checked, and a file cut short or damaged is an error, as is one with
    bytes other than zeros (padding) after its last member; bzip2 or xz
    data under such a name are read too, and a file that is not compressed is
    read as it is. Under any other name, gzip, bzip2 and xz data are known
    by their first bytes and decompressed the same way; bzip2 data cut short
    or damaged are an error too. Text in UTF-16 or UTF-32 (either byte
    order) that starts with its byte order mark is read as the characters
    it holds, marked UTF-8, and text whose bytes are not the encoding its
    mark names is an error. With \code{encoding = "latin1"} the two bytes
    of a UTF-16 mark are read as the latin1 letters they also are, unless
    nul bytes follow them: UTF-16 or UTF-32 text is an error there. The file must be a regular
    file (not a pipe or a device); one whose size reads 0 but that has
    content, as those of \file{/proc} do, is read whole.}
  \item{sep}{the field separator, one single-byte character, or
    \code{"auto"} to pick among \code{,} tab \code{|} \code{;} and space:
    the first whose first rows all have one count of fields above one. A
    candidate whose first row does not parse (a quoted \code{"a, b"} then
    \code{;} is text after a closing quote to \code{,}) is passed over, and
    one whose first rows all parse comes before one that meets a fault in
    them. The \code{quote} character is never a candidate.}
  \item{header}{\code{TRUE}, \code{FALSE}, or \code{"auto"}: the first row is
    the names when every field of it is text (no number, logical, date)
    and some field is more than an empty field or an \code{na} text (a row
    of missing values is data). A
    quoted field counts as text, so \code{"2019"} over numbers is a name,
    unless the field below it is quoted too and is not text (as in a file
    that quotes every value), where the content decides as for an unquoted
    field. Columns without a name are called \code{V1}, \code{V2}, ...}
  \item{col_types}{a named character vector giving some columns their type:
    \code{"logical"}, \code{"integer"}, \code{"double"}, \code{"character"},
    \code{"factor"}, \code{"Date"}, \code{"POSIXct"}, or \code{"skip"} to
    leave the column out (a column that \code{select} keeps cannot be
    skipped: that is an error). A value that does not parse as the type asked for
    is an error naming its line, its column and its text.}
  \item{na}{strings read as missing values in any column, unquoted fields
    only, matched without blanks at their ends (as fields are) and as UTF-8
    (unless \code{encoding} is \code{"latin1"}). A quoted field is never
    one of them, even when \code{na} holds \code{""}: \code{""} in quotes is the empty string, so a column holding
    one is text, unless the file quotes that column's numbers (dates,
    logicals) too, as files that quote every field do: there it is a
    missing value of the column's type, as it is where \code{col_types}
    gives the column a type other than text. An unquoted empty field is
    missing by the default \code{na}.}
  \item{quote}{the quote character, or \code{""} for no quoting.}
  \item{skip}{lines to skip before the header (or the first row).}
  \item{nrows}{the most rows to read.}
  \item{select}{names or positions of the columns to keep (in file order).}
  \item{fill}{when \code{TRUE}, a row with fewer fields gets \code{NA} for
    the missing ones; the widest of the first 1000 rows read (no more
    than \code{nrows}) sets the width, and
    a wider row further down is an error saying so.}
  \item{encoding}{\code{"unknown"} (the session's), \code{"UTF-8"} or
    \code{"latin1"}: the mark put on strings. A UTF-8 byte-order mark implies
    \code{"UTF-8"}.}
  \item{threads}{the most threads for this call, in place of the
    \code{\link{korvane_threads}} setting (which is held to the same
    bounds); \code{NULL} for that setting.}
  \item{progress}{when \code{TRUE}, files past 100 MB draw a progress bar on
    the console (parsing, then making the strings).}
  \item{text}{instead of \code{file}: the text itself, a character vector
    whose elements are lines (an element may hold several, separated by
    line ends). It is read as the characters it holds whatever
    \code{encoding} says; with \code{"latin1"} every character must have
    a latin1 byte.}
}
\details{
  Fields follow RFC 4180: a field that starts with the quote runs to the
  matching quote, a doubled quote standing for one; separators, line ends
  and blanks inside quotes are kept. Blanks (spaces, tabs) around an
  unquoted field are dropped. Lines end with LF, CRLF or CR; blank lines
  are skipped and the last line needs no line end.

  Types: logical (\code{TRUE}, \code{FALSE}, \code{True}, \code{False},
  \code{true}, \code{false}, \code{T}, \code{F}), integer (32-bit), double
  (decimal with optional exponent, correctly rounded; \code{Inf},
  \code{inf}, \code{Infinity} and \code{NaN}, \code{nan} in any case and
  with or without a sign, as \code{as.numeric()} reads them), Date (\code{yyyy-mm-dd}, or for years outside
  0 to 9999 the ISO 8601 expanded form, a sign and four to nine digits such
  as \code{+10000-01-01} or \code{-0001-11-28}; without the sign,
  \code{12345-01-01} is text), POSIXct (a date, then
  \code{T} or a space, \code{hh:mm}, optional \code{:ss} and fraction,
  optional \code{Z} or offset such as \code{+01:00}, \code{+0100} or
  \code{+01}; read in UTC; \code{24:00} is the start of the next day), and
  character. Numbers read as \code{as.integer()} and \code{as.numeric()}
  read the same text (\code{007} is 7, \code{-2147483648}, which R's
  integers cannot hold, a double), except that every double is the
  correctly rounded one. Some text that base R would convert stays text, as
  written: hexadecimal (\code{0x1A}), dates without their leading zeros
  (\code{2020-2-3}), a leap second (\code{23:59:60}, which has no POSIXct
  of its own), and numbers followed by a bare \code{e}. A quoted field is
  typed by its content as an unquoted one is (\code{"12"} is a number),
  but blanks inside the quotes are
  content, so \code{" 5 "} is text. The guess is made from the first rows and from rows spread
  through the file; a value further down that does not fit its column
  widens the column (integer to double, Date to POSIXct, anything else to
  character: an integer past 32 bits becomes double) and the column is read
  again, so no value is ever lost to a type it does not fit.

  Errors (an unterminated quote, text after a closing quote, a row with the
  wrong number of fields, a value that does not parse as its
  \code{col_types}, a text field or name holding a nul byte, which R
  strings cannot hold) give the line number and the line's text with control
  and non-ASCII bytes escaped. The file is released before the error is
  raised, and nothing is returned.

  A file is read through a memory map, so the bytes are not copied into R.
  A file that another program cuts short, rewrites or appends to while it
  is read is an error saying so (its size or modification time changed, or
  part of it was gone), never a crash of the session nor a table of bytes
  that are not the file's: read it again once it is complete.
  Besides the result, a read holds the text references of one round of
  pieces (two a thread) at a time. Most of the time of a read with many distinct strings goes to making them
  in R, which only the main thread may do.
}
\value{A data frame with one column per field (factor columns only through
  \code{col_types}), named as in the header, duplicates included. Empty
  text, or a file without rows, gives a table without rows.}
\seealso{\code{\link{write_delimited}}}
\examples{
read_delimited(text = c("id,name,when", "1,\"Smith, J\",2024-02-29", "2,,2024-03-01"))

path <- tempfile(fileext = ".tsv")
writeLines(c("x\ty", "1\t2.5", "2\tNA", "3\t1e-3"), path)
tbl <- read_delimited(path, col_types = c(x = "double"))
str(tbl)
# The same with base R:
stopifnot(isTRUE(all.equal(tbl, read.delim(path))))
unlink(path)
}
