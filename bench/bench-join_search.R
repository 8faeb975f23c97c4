# Keyed search and sorted matching against base R's match() and findInterval().
nx <- 1e7
ni <- 1e6

# The result vectors are written in place, so each run gets fresh ones.
search_rows <- function(i, x, icols, xcols, iordered = FALSE, rollforward = FALSE) {
  first <- integer(length(i[[1]]))
  last <- integer(length(i[[1]]))
  kv_call("binarysearch", i, x, icols, xcols, iordered, rollforward, FALSE, first, last)
  first
}

# One integer key of distinct values, half the lookups missing.
xkey <- sort(sample.int(5e7, nx))
probe <- c(sample(xkey, ni / 2), sample.int(5e7, ni / 2))
probe <- probe[sample.int(ni)]
compare_with_base(
  "binarysearch 1e6 unordered into 1e7, 1 key",
  setup = function() list(i = list(probe), x = list(xkey)),
  korvane = function(d) search_rows(d$i, d$x, 0L, 0L),
  base = list(`match()` = function(d) match(d$i[[1]], d$x[[1]], nomatch = 0L))
)

# Two key columns: 10,000 groups of 1,000 rows; base R matches one integer
# combining both.
xa <- rep(seq_len(1e4), each = nx / 1e4)
xb <- as.vector(vapply(seq_len(1e4), function(g) sort(sample.int(1e5, nx / 1e4)), integer(nx / 1e4)))
rows <- sample.int(nx, ni)
ia <- xa[rows]
ib <- xb[rows] + sample(0:1, ni, TRUE)
compare_with_base(
  "binarysearch 1e6 unordered into 1e7, 2 keys",
  setup = function() list(i = list(ia, ib), x = list(xa, xb)),
  korvane = function(d) search_rows(d$i, d$x, 0:1, 0:1),
  base = list(`match(a * 1e5 + b)` = function(d)
    match(d$i[[1]] * 100000L + d$i[[2]], d$x[[1]] * 100000L + d$x[[2]], nomatch = 0L))
)

# Sorted lookups rolling forward: the last row at or below each value.
sorted_probe <- sort(sample.int(5e7, ni))
compare_with_base(
  "binarysearch 1e6 iordered + rollforward into 1e7",
  setup = function() list(i = list(sorted_probe), x = list(xkey)),
  korvane = function(d) search_rows(d$i, d$x, 0L, 0L, iordered = TRUE, rollforward = TRUE),
  base = list(`findInterval()` = function(d) findInterval(d$i[[1]], d$x[[1]]))
)

# Sorted vector with repeats: the first position holding each value.
sortedvec <- sort(sample.int(5e6, nx, TRUE))
values <- sample.int(5e6, ni, TRUE)
compare_with_base(
  "sortedintegermatch 1e6 into 1e7",
  setup = function() values,
  korvane = function(v) { ans <- integer(length(v)); kv_call("sortedintegermatch", ans, v, sortedvec, 0L); ans },
  base = list(`match()` = function(v) match(v, sortedvec, nomatch = 0L))
)

# Strings, in each collation: the sorted vector is sorted afresh in the locale
# whose order the search relies on.
words <- unique(paste0(sample(c(letters, LETTERS), 1e6, TRUE), "_", sample.int(1e7, 1e6)))
string_probe <- c(sample(words, ni / 2, TRUE), paste0(sample(words, ni / 2, TRUE), "x"))
saved_collate <- Sys.getlocale("LC_COLLATE")
for (locale in c("C", "C.UTF-8")) {
  Sys.setlocale("LC_COLLATE", locale)
  sorted_words <- sort(words)
  compare_with_base(
    sprintf("sortedstringmatch 1e6 into %.0e, %s", length(words), locale),
    setup = function() string_probe,
    korvane = function(v) { ans <- integer(length(v)); kv_call("sortedstringmatch", ans, v, sorted_words, 0L); ans },
    base = list(`match()` = function(v) match(v, sorted_words, nomatch = 0L))
  )
}
Sys.setlocale("LC_COLLATE", saved_collate)
