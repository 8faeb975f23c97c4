# Callers and brute-force models for the keyed search and sorted matching.

# Runs binarysearch with result vectors pre-filled with `fill`, so that cells
# left unwritten show.
search_rows <- function(i, x, icols = 0L, xcols = 0L, iordered = FALSE,
                        rollforward = FALSE, rollwithin = FALSE, fill = -7L,
                        rows = length(i[[1]])) {
  first <- rep(as.integer(fill), rows)
  last <- rep(as.integer(fill), rows)
  kv_call("binarysearch", i, x, as.integer(icols), as.integer(xcols),
          iordered, rollforward, rollwithin, first, last)
  list(first = first, last = last)
}

# The same outcomes found by looking at every candidate row: the candidates
# for key column j are the rows equal to the row of i in all earlier key
# columns, above the starting bound; no halving is involved.
model_search <- function(i, x, icols, xcols, iordered = FALSE,
                         rollforward = FALSE, rollwithin = FALSE) {
  ni <- length(i[[1]])
  nx <- length(x[[1]])
  k <- length(icols)
  first <- last <- integer(ni)
  carried <- -1L
  for (r in seq_len(ni)) {
    lower <- if (iordered) carried else -1L
    if (k == 0) {
      if (lower < nx - 1) { first[r] <- lower + 2L; last[r] <- nx }
      next
    }
    if (lower >= nx - 1) next
    rows <- seq.int(lower + 1L, nx - 1L)  # 0-based
    for (j in seq_len(k)) {
      startlower <- min(rows) - 1L
      startupper <- max(rows) + 1L
      v <- i[[icols[j] + 1L]][r]
      if (is.na(v)) { carried <- startlower; break }
      cells <- x[[xcols[j] + 1L]][rows + 1L]
      equal <- !is.na(cells) & cells == v
      if (any(equal)) {
        rows <- rows[equal]
        if (j == k) {
          first[r] <- min(rows) + 1L
          last[r] <- max(rows) + 1L
          carried <- min(rows) - 1L
        }
        next
      }
      below <- rows[is.na(cells) | cells < v]
      above <- rows[!is.na(cells) & cells > v]
      lo <- if (length(below)) max(below) else startlower
      up <- if (length(above)) min(above) else startupper
      if (j < k) { carried <- lo; break }
      if (lo > startlower && (rollforward || (up < startupper && rollwithin))) {
        first[r] <- last[r] <- lo + 1L
        carried <- lo - 1L
      } else {
        carried <- lo
      }
    }
  }
  list(first = as.integer(first), last = as.integer(last))
}

# A random table sorted by its columns (NA first), with repeats and NAs.
random_sorted_table <- function(rows, columns, values = 6L, na_share = 0.1) {
  cols <- lapply(seq_len(columns), function(j) {
    v <- sample.int(values, rows, TRUE)
    v[runif(rows) < na_share] <- NA_integer_
    v
  })
  ord <- do.call(order, c(cols, list(na.last = FALSE)))
  lapply(cols, function(v) v[ord])
}

match_integers <- function(probes, sortedvec, nomatch = 0L) {
  ans <- rep(-5L, length(probes))
  kv_call("sortedintegermatch", ans, probes, sortedvec, nomatch)
  ans
}

match_strings <- function(probes, sortedvec, nomatch = 0L) {
  ans <- rep(-5L, length(probes))
  kv_call("sortedstringmatch", ans, probes, sortedvec, nomatch)
  ans
}

# Sorts strings by the host's collation with NA_character_ placed where the
# collation puts it: as the text "NA".
collation_sort <- function(x) {
  as_text <- ifelse(is.na(x), "NA", x)
  x[order(as_text, method = "shell")]
}

# The string model: the first position whose element does not collate before
# the probe (counted with rank(), not `<`), a hit only for the same object.
model_string_match <- function(probes, sortedvec, nomatch = 0L) {
  text <- function(s) ifelse(is.na(s), "NA", s)
  vapply(seq_along(probes), function(r) {
    ranks <- rank(c(text(sortedvec), text(probes[r])), ties.method = "min")
    pos <- sum(ranks[seq_along(sortedvec)] < ranks[length(ranks)]) + 1L
    if (pos <= length(sortedvec) &&
        same_string_objects(sortedvec[pos], probes[r])) pos else as.integer(nomatch)
  }, integer(1))
}
