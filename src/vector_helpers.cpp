// Small vector services: growVector, setattrib and copy, plus the shared cell
// copy, in-place length and scratch-slot helpers declared in korvane.h.
#include "korvane.h"

namespace korvane {

// The growable flag lives in the general-purpose bits of the header; the host
// exports a setter but no reader of the bare flag.
static const int kGrowableMask = 1 << 5;

static bool has_growable_bit(SEXP x) { return (LEVELS(x) & kGrowableMask) != 0; }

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

// Cells that lie between a vector's length and its allocation must hold the
// type's missing value: the host lengthens a growable vector in place
// (`x[n + 2] <- v`) and then exposes those cells as they are, and a list must
// not keep references there that the collector no longer traces. Cells are
// written while they are still within the length, so reference stores pass
// the host's bounds check.
static void fill_with_missing(SEXP x, R_xlen_t from, R_xlen_t to) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP: {
      int *cells = static_cast<int *>(DATAPTR(x));
      for (R_xlen_t k = from; k < to; ++k) cells[k] = NA_INTEGER;
      return;
    }
    case REALSXP: {
      double *cells = REAL(x);
      for (R_xlen_t k = from; k < to; ++k) cells[k] = NA_REAL;
      return;
    }
    case CPLXSXP: {
      Rcomplex *cells = COMPLEX(x);
      for (R_xlen_t k = from; k < to; ++k) cells[k].r = cells[k].i = NA_REAL;
      return;
    }
    case STRSXP:
      for (R_xlen_t k = from; k < to; ++k) SET_STRING_ELT(x, k, NA_STRING);
      return;
    case VECSXP:
    case EXPRSXP:
      for (R_xlen_t k = from; k < to; ++k) SET_VECTOR_ELT(x, k, R_NilValue);
      return;
    case RAWSXP:
      if (to > from) std::memset(RAW(x) + from, 0, static_cast<std::size_t>(to - from));
      return;
    default:
      return;
  }
}

bool is_shared_logical(SEXP x) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1) return false;
  return x == Rf_ScalarLogical(1) || x == Rf_ScalarLogical(0) ||
         x == Rf_ScalarLogical(NA_LOGICAL);
}

SEXP ordinary_copy(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  SEXP plain = PROTECT(Rf_allocVector(TYPEOF(x), n));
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

R_xlen_t allocated_length(SEXP x) {
  if (!ALTREP(x) && has_growable_bit(x) && XTRUELENGTH(x) > XLENGTH(x))
    return XTRUELENGTH(x);
  return XLENGTH(x);
}

void set_length_in_place(SEXP x, R_xlen_t new_length) {
  if (ALTREP(x))
    Rf_error("cannot change the length of an ALTREP vector in place; "
             "materialise it first");
  const R_xlen_t capacity = allocated_length(x);
  if (new_length < 0 || new_length > capacity)
    Rf_error("cannot set the length of a vector allocated with %lld cells "
             "to %lld",
             static_cast<long long>(capacity),
             static_cast<long long>(new_length));
  if (new_length == XLENGTH(x)) return;
  // The collector sizes a growable vector by its TRUELENGTH, so record the
  // allocation before the first shortening.
  if (!has_growable_bit(x) || XTRUELENGTH(x) < XLENGTH(x)) {
    SET_TRUELENGTH(x, XLENGTH(x));
    SET_GROWABLE_BIT(x);
  }
  if (new_length < XLENGTH(x)) fill_with_missing(x, new_length, XLENGTH(x));
  SETLENGTH(x, new_length);
}

SEXP alloc_resizable(SEXPTYPE type, R_xlen_t capacity, R_xlen_t length) {
  SEXP x = Rf_allocVector(type, capacity);
  SET_TRUELENGTH(x, capacity);
  SET_GROWABLE_BIT(x);
  if (length != capacity) {
    fill_with_missing(x, length, capacity);
    SETLENGTH(x, length);
  }
  return x;
}

ScratchSlotRecord record_scratch_slots(const SEXP *strings, R_xlen_t n) {
  ScratchSlotRecord record = {nullptr, nullptr, 0};
  R_xlen_t nonzero = 0;
  for (R_xlen_t k = 0; k < n; ++k)
    if (TRUELENGTH(strings[k]) != 0) ++nonzero;
  if (nonzero == 0) return record;
  record.strings = reinterpret_cast<SEXP *>(R_alloc(nonzero, sizeof(SEXP)));
  record.values =
      reinterpret_cast<R_xlen_t *>(R_alloc(nonzero, sizeof(R_xlen_t)));
  for (R_xlen_t k = 0; k < n; ++k) {
    const R_xlen_t value = TRUELENGTH(strings[k]);
    if (value == 0) continue;
    record.strings[record.count] = strings[k];
    record.values[record.count] = value;
    ++record.count;
  }
  return record;
}

void restore_scratch_slots(const ScratchSlotRecord &record) {
  for (R_xlen_t k = 0; k < record.count; ++k)
    SET_TRUELENGTH(record.strings[k], record.values[k]);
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

}  // extern "C"
