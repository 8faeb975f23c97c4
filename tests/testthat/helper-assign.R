# Helpers for the assignment tests: a call wrapper with the package's usual
# argument shapes, and a compiled probe that reads and seeds the scratch slots
# of strings and tells whether two values are one object.

# revcolorder defaults to what the package's R code passes: the positions of
# cols by decreasing column number.
kv_assign <- function(kv, cols, rhs, rownums = NULL, newcolnames = NULL,
                      dropkey = FALSE, varsym = NULL, rho = NULL,
                      revcolorder = order(cols, decreasing = TRUE)) {
  kv_call("assign", kv, rownums, as.integer(cols), newcolnames, rhs, dropkey,
          varsym, rho, as.integer(revcolorder))
}

# A table as the package builds it: a named list with class and row names.
make_table <- function(...) {
  columns <- list(...)
  structure(columns, class = c("korvane", "data.frame"),
            row.names = .set_row_names(length(columns[[1]])))
}

assign_probe_source <- '
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

SEXP probe_truelengths(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t k = 0; k < n; k++) REAL(out)[k] = (double) TRUELENGTH(STRING_ELT(x, k));
  UNPROTECT(1);
  return out;
}

SEXP probe_set_truelengths(SEXP x, SEXP values) {
  for (R_xlen_t k = 0; k < XLENGTH(x); k++)
    SET_TRUELENGTH(STRING_ELT(x, k), (R_xlen_t) REAL(values)[k]);
  return R_NilValue;
}

SEXP probe_same_object(SEXP x, SEXP y) { return Rf_ScalarLogical(x == y); }
'

assign_probe <- local({
  loaded <- FALSE
  function(name, ...) {
    if (!loaded) {
      dir <- tempfile("korvane-assign-probe-")
      dir.create(dir)
      src <- file.path(dir, "assign_probe.c")
      writeLines(assign_probe_source, src)
      so <- file.path(dir, paste0("assign_probe", .Platform$dynlib.ext))
      log <- system2(file.path(R.home("bin"), "R"),
                     c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                     stdout = TRUE, stderr = TRUE)
      if (!file.exists(so)) stop("could not build the assign probe:\n", paste(log, collapse = "\n"))
      dyn.load(so)
      loaded <<- TRUE
    }
    .Call(name, ..., PACKAGE = "assign_probe")
  }
})

scratch_slots <- function(x) assign_probe("probe_truelengths", x)
seed_scratch_slots <- function(x, values) invisible(assign_probe("probe_set_truelengths", x, as.double(values)))
same_object <- function(x, y) assign_probe("probe_same_object", x, y)
