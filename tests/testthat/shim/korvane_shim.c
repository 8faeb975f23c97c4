/* Test-only window onto the library's exported data and its native service
 * growVector, which .Call cannot reach. Looks the symbols up in the already
 * loaded library, so it observes the very tables the entry points use. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <dlfcn.h>

static void *korvane_symbol(SEXP path, const char *name) {
  void *handle = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) Rf_error("korvane is not loaded from '%s'", CHAR(STRING_ELT(path, 0)));
  void *symbol = dlsym(handle, name);
  dlclose(handle);
  if (!symbol) Rf_error("symbol '%s' is not exported", name);
  return symbol;
}

SEXP shim_sizes(SEXP path) {
  const int *sizes = (const int *) korvane_symbol(path, "sizes");
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 32));
  for (int t = 0; t < 32; t++) INTEGER(out)[t] = sizes[t];
  UNPROTECT(1);
  return out;
}

SEXP shim_sizes_set(SEXP path) {
  return Rf_ScalarInteger(*(const int *) korvane_symbol(path, "sizesSet"));
}

SEXP shim_typename(SEXP path) {
  const char (*rows)[100] = (const char (*)[100]) korvane_symbol(path, "typename");
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 20));
  for (int t = 0; t < 20; t++) SET_STRING_ELT(out, t, Rf_mkChar(rows[t]));
  UNPROTECT(1);
  return out;
}

SEXP shim_grow_vector(SEXP path, SEXP x, SEXP newlen) {
  SEXP (*grow)(SEXP, int) = (SEXP (*)(SEXP, int)) korvane_symbol(path, "growVector");
  return grow(x, Rf_asInteger(newlen));
}

SEXP shim_same_strings(SEXP path, SEXP x, SEXP y) {
  (void) path;
  R_xlen_t n = XLENGTH(x) < XLENGTH(y) ? XLENGTH(x) : XLENGTH(y);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t k = 0; k < n; k++) LOGICAL(out)[k] = STRING_ELT(x, k) == STRING_ELT(y, k);
  UNPROTECT(1);
  return out;
}

/* The scratch slot (TRUELENGTH) of each string of x, as doubles. */
SEXP shim_scratch_slots(SEXP path, SEXP x) {
  (void) path;
  R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t k = 0; k < n; k++) REAL(out)[k] = (double) TRUELENGTH(STRING_ELT(x, k));
  UNPROTECT(1);
  return out;
}

SEXP shim_set_scratch_slots(SEXP path, SEXP x, SEXP values) {
  (void) path;
  for (R_xlen_t k = 0; k < XLENGTH(x); k++)
    SET_TRUELENGTH(STRING_ELT(x, k), (R_xlen_t) REAL(values)[k]);
  return R_NilValue;
}
