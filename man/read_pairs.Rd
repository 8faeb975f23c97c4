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
  \item{path}{the file's name.}
  \item{col_names}{names for the two columns: two different, non-empty
    strings.}
}
\details{
  Spaces before a number and blank lines are skipped; the last line needs
  no line end. There is no header. A file holds at most 1,000,000 pairs.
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
