// Every use of R's internals outside its public API lives here: changing a
// vector's length in place (SETLENGTH, SET_TRUELENGTH, the growable bit) and
// the scratch slots of strings (TRUELENGTH of a CHARSXP). The rest of the
// library reaches them through the small interface in korvane.h, so an R
// version with a public resizable-vector API, or one that stops lending the
// slots, needs a change in this file only.
//
// Run on R 4.2.2. R-devel's check lists SETLENGTH, SET_TRUELENGTH,
// SET_GROWABLE_BIT and TRUELENGTH as non-API.
#include "korvane.h"

namespace korvane {

// The growable flag lives in the general-purpose bits of the header; the host
// exports a setter but no reader of the bare flag.
static const int kGrowableMask = 1 << 5;

static bool has_growable_bit(SEXP x) { return (LEVELS(x) & kGrowableMask) != 0; }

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

R_xlen_t scratch_slot(SEXP string) { return TRUELENGTH(string); }

void set_scratch_slot(SEXP string, R_xlen_t value) {
  SET_TRUELENGTH(string, value);
}

}  // namespace korvane
