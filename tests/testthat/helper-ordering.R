# Test helpers for the ordering entry points: base R references for run
# starts and fresh vectors for in-place calls.

# Run starts as base R finds them: the positions of the walk whose row differs
# from the row before it in some column.
reference_run_starts <- function(keycols, order = NULL) {
  walked <- if (is.null(order)) keycols else lapply(keycols, function(column) column[order])
  n <- length(walked[[1]])
  if (n < 2) return(1L)
  differs <- Reduce(`|`, lapply(walked, function(column) {
    a <- column[-1L]
    b <- column[-n]
    (a != b & !is.na(a) & !is.na(b)) | xor(is.na(a), is.na(b))
  }))
  c(1L, which(differs) + 1L)
}

# Entry points that change their arguments in place must be handed vectors of
# their own, never constants of the code (the byte compiler may fold
# c(3L, 1L, 2L) into one shared constant), so tests build them through this.
fresh <- function(x) kv_call("copy", x)

# Calls duplist with output vectors of the given room, pre-filled with a marker
# so that writes beyond the count show.
call_duplist <- function(keycols, order = -1L, room = max(1L, length(keycols[[1]])), marker = -7L) {
  starts <- integer(room)
  starts[] <- marker
  count <- integer(1)
  count[1] <- marker
  kv_call("duplist", keycols, starts, count, as.integer(order))
  list(starts = starts, count = count)
}

