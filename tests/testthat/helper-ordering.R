# Test helpers for the ordering entry points: a window onto the scratch slots
# and identities of strings (compiled once per process, like the korvane
# shim, but without building that one in this process: in_fresh_r children
# would then find it marked as built and never load it), and base R
# references for run starts.

scratch_shim_source <- '
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

SEXP scratch_slots(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t k = 0; k < n; k++) REAL(out)[k] = (double) TRUELENGTH(STRING_ELT(x, k));
  UNPROTECT(1);
  return out;
}

SEXP same_cached_strings(SEXP x, SEXP y) {
  R_xlen_t n = XLENGTH(x) < XLENGTH(y) ? XLENGTH(x) : XLENGTH(y);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t k = 0; k < n; k++) LOGICAL(out)[k] = STRING_ELT(x, k) == STRING_ELT(y, k);
  UNPROTECT(1);
  return out;
}

SEXP set_scratch_slots(SEXP x, SEXP values) {
  for (R_xlen_t k = 0; k < XLENGTH(x); k++)
    SET_TRUELENGTH(STRING_ELT(x, k), (R_xlen_t) REAL(values)[k]);
  return R_NilValue;
}
'

scratch_shim <- local({
  loaded <- FALSE
  function() {
    if (loaded) return(invisible())
    dir <- tempfile("korvane-scratch-")
    dir.create(dir)
    source_file <- file.path(dir, "scratch_shim.c")
    writeLines(scratch_shim_source, source_file)
    so <- file.path(dir, paste0("scratch_shim", .Platform$dynlib.ext))
    log <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(source_file)),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("could not build the scratch slot shim:\n", paste(log, collapse = "\n"))
    dyn.load(so)
    loaded <<- TRUE
    invisible()
  }
})

# The scratch slot (TRUELENGTH) of each string of x, as doubles.
scratch_slots <- function(x) {
  scratch_shim()
  .Call("scratch_slots", x, PACKAGE = "scratch_shim")
}

# Element-wise: does x[k] hold the very same cached string object as y[k]?
same_cached_strings <- function(x, y) {
  scratch_shim()
  .Call("same_cached_strings", x, y, PACKAGE = "scratch_shim")
}

set_scratch_slots <- function(x, values) {
  scratch_shim()
  invisible(.Call("set_scratch_slots", x, as.double(values), PACKAGE = "scratch_shim"))
}

# Runs fn with the strings' slots holding `values`, and puts the slots back
# afterwards whatever happens.
with_scratch_slots <- function(strings, values, fn) {
  before <- scratch_slots(strings)
  set_scratch_slots(strings, values)
  on.exit(set_scratch_slots(strings, before))
  fn()
}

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

# A function for in_fresh_r that finds the helpers the child sources, not the
# ones of this process it would otherwise carry along (whose shim this
# process has loaded, not the child).
in_child <- function(fn) {
  environment(fn) <- globalenv()
  fn
}
