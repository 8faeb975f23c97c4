\name{read_pairs}
\alias{read_pairs}
\title{Read a text file of integer pairs}
\description{
  Reads a file holding one pair of integers per line, separated by a comma
  (\code{12,-7}), into a table of two integer columns.
}
\usage{
read_pairs(path, col_names = c("V1", "V2"))
}
\arguments{
  \item{path}{the file's name (\code{~} is expanded). The file is read as
    it is: a compressed file is not decompressed. A named pipe is read as
    its writer writes; the wait for a writer can be interrupted.}
  \item{col_names}{names for the two columns: two different, non-empty
    strings.}
}
\details{
  Spaces and tabs before a number and at the end of a line are skipped (not
  between the first number and the comma), and so are blank lines; lines
  may end with LF, CRLF or CR, and the last line needs no line end. A number may
  carry a sign and must lie within -2147483647 to 2147483647 (the smallest
  32-bit integer is R's \code{NA}). There is no header and no limit on the
  number of pairs. A line that is not a pair, or a number out of range, is
  an error giving the line number and the line's text (control and
  non-ASCII bytes escaped); nothing is returned.
}
\value{A data frame of two integer columns, one row per pair, in file order.}
\examples{
path <- tempfile(fileext = ".csv")
writeLines(c("1,2", "3,4", "-5,7"), path)
pairs <- read_pairs(path, c("from", "to"))
pairs
# The same with base R:
stopifnot(identical(pairs, read.csv(path, header = FALSE, col.names = c("from", "to"))))
unlink(path)
}
