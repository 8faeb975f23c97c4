// Small vector services: growVector, setattrib and copy, plus the shared cell
// copy declared in korvane.h. The in-place length and scratch-slot services
// live in r_internals.cpp.
#include "korvane.h"

namespace korvane {

void store_cells(SEXP dst, R_xlen_t dst_off, SEXP src, R_xlen_t src_off,
                 R_xlen_t n) {
  if (n <= 0) return;
  switch (TYPEOF(dst)) {
    case STRSXP:
      for (R_xlen_t k = 0; k < n; ++k)
        SET_STRING_ELT(dst, dst_off + k, STRING_ELT(src, src_off + k));
      return;
    case VECSXP:
      for (R_xlen_t k = 0; k < n; ++k)
        SET_VECTOR_ELT(dst, dst_off + k, VECTOR_ELT(src, src_off + k));
      return;
    default:
      copy_cell_block(DATAPTR(dst), dst_off, DATAPTR_RO(src), src_off, n,
                      cell_width(dst));
  }
}

bool is_shared_logical(SEXP x) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1) return false;
  return x == Rf_ScalarLogical(1) || x == Rf_ScalarLogical(0) ||
         x == Rf_ScalarLogical(NA_LOGICAL);
}

SEXP ordinary_copy(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  SEXP plain = PROTECT(korvane::alloc_to_fill(TYPEOF(x), n));
  switch (TYPEOF(x)) {
    case LGLSXP:
      if (n > 0) LOGICAL_GET_REGION(x, 0, n, LOGICAL(plain));
      break;
    case INTSXP:
      if (n > 0) INTEGER_GET_REGION(x, 0, n, INTEGER(plain));
      break;
    case REALSXP:
      if (n > 0) REAL_GET_REGION(x, 0, n, REAL(plain));
      break;
    default:
      store_cells(plain, 0, x, 0, n);
  }
  SHALLOW_DUPLICATE_ATTRIB(plain, x);
  UNPROTECT(1);
  return plain;
}

// A copy of a vector of any type, for the writers' ownership rule: cells of
// the five typed kinds are read without materialising an ALTREP source;
// anything else (a list column of another kind, say) is shallowly duplicated.
static SEXP own_copy(SEXP x) {
  ensure_type_tables();
  if (cell_width(x) > 0) return ordinary_copy(x);
  return Rf_shallow_duplicate(x);
}

SEXP owned_column(SEXP table, R_xlen_t j) {
  SEXP column = VECTOR_ELT(table, j);
  if (!must_copy_before_writing(column)) return column;
  SET_VECTOR_ELT(table, j, own_copy(column));
  return VECTOR_ELT(table, j);
}

SEXP owned_attribute(SEXP x, SEXP name) {
  SEXP value = Rf_getAttrib(x, name);
  if (!must_copy_before_writing(value)) return value;
  // row.names are read back expanded from their compact form, which is a
  // fresh vector already; everything else is copied.
  SEXP own = PROTECT(own_copy(value));
  Rf_setAttrib(x, name, own);
  UNPROTECT(1);
  return Rf_getAttrib(x, name);
}

}  // namespace korvane

extern "C" {

SEXP growVector(SEXP x, int newlen) {
  // The width table may not be filled yet when this is the first call.
  korvane::ensure_type_tables();
  const R_xlen_t old_length = XLENGTH(x);
  const R_xlen_t kept = newlen < old_length ? newlen : old_length;
  const int width = korvane::cell_width(x);
  PROTECT(x);
  const SEXPTYPE type = TYPEOF(x);
  const bool references = type == STRSXP || type == VECSXP;
  // Reading an ALTREP source may allocate, so its cells are reached before
  // the new vector exists.
  const void *source =
      (kept > 0 && width > 0 && !references) ? DATAPTR_RO(x) : nullptr;
  SEXP grown = PROTECT(Rf_allocVector(type, newlen));
  if (source) korvane::copy_cell_block(DATAPTR(grown), 0, source, 0, kept, width);
  // References go through the write barrier, so the collector and the
  // reference counts both know the new vector holds them.
  if (references && width > 0) korvane::store_cells(grown, 0, x, 0, kept);
  UNPROTECT(2);
  return grown;
}

SEXP setattrib(SEXP x, SEXP name, SEXP value) {
  // The host installs any other object as the attribute's tag and reads it
  // as a symbol later, and it reads the first string without a length test.
  const bool usable_name = TYPEOF(name) == SYMSXP ||
                           (TYPEOF(name) == STRSXP && XLENGTH(name) >= 1);
  if (!usable_name)
    Rf_error("setattrib: the attribute name must be a symbol or a non-empty "
             "character vector, not %s of length %lld",
             Rf_type2char(TYPEOF(name)),
             static_cast<long long>(Rf_xlength(name)));
  // R hands out one object for each of NULL, TRUE, FALSE and NA: an
  // attribute set on it would show on that value everywhere in the session.
  if (x == R_NilValue || korvane::is_shared_logical(x))
    Rf_error("setattrib: the object is one of R's shared constants (NULL, "
             "TRUE, FALSE or NA); give it a vector of its own");
  return Rf_setAttrib(x, name, value);
}

SEXP copy(SEXP x) { return Rf_duplicate(x); }

// Empties a list of columns that R code built and is about to drop. R counts
// a list's hold on each column, but does not count it down when the list is
// collected, so a dropped list would leave the columns looking shared and the
// next write into the table would copy them.
SEXP releasecolumns(SEXP list) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(list);
  for (R_xlen_t k = 0; k < n; ++k) SET_VECTOR_ELT(list, k, R_NilValue);
  return R_NilValue;
}

}  // extern "C"
