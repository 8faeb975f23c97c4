// Assignment by reference: `assign` adds, replaces, sub-assigns and deletes
// columns of a table without copying it, and the factor level merge turns
// strings into codes of a factor column's levels through scratch slots.
//
// Protection: every object that must live to the end of the call is counted
// in one running total released once on return. What each column is written
// from is made before the first write and held in one list, so that running
// out of memory part way leaves the table as it was.
#include "errors.h"
#include "korvane.h"
#include "row_copy.h"
#include "row_numbers.h"

#include <climits>
#include <cstdio>

extern "C" SEXP keyforms(SEXP x);

namespace {

// ---------------------------------------------------------------------------
// Small helpers

// The column's name for messages; falls back to its number.
const char *column_label(SEXP kv, R_xlen_t c, char *buffer, size_t size) {
  SEXP names = Rf_getAttrib(kv, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP && c < XLENGTH(names) &&
      STRING_ELT(names, c) != NA_STRING)
    return CHAR(STRING_ELT(names, c));
  std::snprintf(buffer, size, "#%lld", static_cast<long long>(c + 1));
  return buffer;
}

bool all_cells_missing(SEXP v) {
  const R_xlen_t n = XLENGTH(v);
  switch (TYPEOF(v)) {
    case LGLSXP:
    case INTSXP: {
      const int *cells = INTEGER_RO(v);
      for (R_xlen_t k = 0; k < n; ++k)
        if (cells[k] != NA_INTEGER) return false;
      return true;
    }
    case REALSXP: {
      const double *cells = REAL_RO(v);
      for (R_xlen_t k = 0; k < n; ++k)
        if (!ISNAN(cells[k])) return false;
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Factor level merge

// Calls visit(m, code) at the first position m of each new code. New codes
// are handed out in order of first use, so one scan that waits for the next
// code finds them all, and stops at the last one.
template <typename Visit>
void for_each_first_use(const int *codes, R_xlen_t n, R_xlen_t nlev, int nnew,
                        Visit visit) {
  int next_code = static_cast<int>(nlev) + 1;
  const int last_code = static_cast<int>(nlev) + nnew;
  for (R_xlen_t m = 0; m < n && next_code <= last_code; ++m) {
    if (codes[m] != next_code) continue;
    visit(m, next_code);
    ++next_code;
  }
}

// Codes of the value's strings in the target's levels; strings that are not
// levels yet are appended to the levels in order of first appearance. The
// result is not protected. With `grown_levels`, the lengthened levels are
// handed back there (unprotected, R_NilValue when none are new) instead of
// being set, so that a caller that must not change the table before its
// last allocation sets them once nothing can fail.
//
// Every allocation happens before the first scratch slot is written or after
// the last one is restored: in between nothing may raise, or the host's own
// slot values (symbol hashes) would be lost.
SEXP mergeFactorLevels(SEXP target, SEXP colvalue, SEXP *grown_levels = nullptr) {
  int nprotect = 0;
  if (grown_levels) *grown_levels = R_NilValue;
  SEXP strings = colvalue;
  if (Rf_isFactor(strings)) {
    strings = PROTECT(Rf_asCharacterFactor(strings));
    ++nprotect;
  }
  if (ALTREP(strings)) {
    strings = PROTECT(korvane::ordinary_copy(strings));
    ++nprotect;
  }
  SEXP levels = Rf_getAttrib(target, R_LevelsSymbol);
  SEXP level_cells = levels;
  if (ALTREP(level_cells)) {
    level_cells = PROTECT(korvane::ordinary_copy(level_cells));
    ++nprotect;
  }
  // Equal text in any two encodings (latin1, UTF-8, native) is one level:
  // both sides are matched by their key forms, as keys and joins compare
  // strings. The levels keep the strings they had, and a new level is the
  // value's own string.
  SEXP value_forms = PROTECT(keyforms(strings));
  level_cells = PROTECT(keyforms(level_cells));
  nprotect += 2;
  const R_xlen_t nvalue = XLENGTH(strings);
  const R_xlen_t nlev = XLENGTH(level_cells);
  // The missing string's slot is never written, so it is never recorded.
  if (nvalue > INT_MAX - nlev)
    Rf_error("too many strings to merge into the levels of a factor column");
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, nvalue));
  ++nprotect;
  const SEXP *value_strings = STRING_PTR_RO(value_forms);
  const SEXP *value_own = STRING_PTR_RO(strings);
  const SEXP *level_strings = STRING_PTR_RO(level_cells);
  int *code_cells = INTEGER(codes);
  const korvane::ScratchSlotRecord value_record =
      korvane::record_scratch_slots(value_strings, nvalue);
  const korvane::ScratchSlotRecord level_record =
      korvane::record_scratch_slots(level_strings, nlev);

  // Slot 0: not a level and not seen yet; otherwise the string's code.
  // Value slots are cleared only when some were found dirty (rare), and
  // before the levels are numbered, so that a value string that is also a
  // level ends up with its level's code.
  if (value_record.count > 0)
    for (R_xlen_t m = 0; m < nvalue; ++m) korvane::set_scratch_slot(value_strings[m], 0);
  // Backwards, so that of levels with one form (two encodings of one text,
  // made by hand) the first is found, as match() finds it.
  for (R_xlen_t k = nlev; k-- > 0;) korvane::set_scratch_slot(level_strings[k], k + 1);
  int nnew = 0;
  for (R_xlen_t m = 0; m < nvalue; ++m) {
    // A missing string is a missing code, never a level.
    if (value_strings[m] == NA_STRING) {
      code_cells[m] = NA_INTEGER;
      continue;
    }
    R_xlen_t code = korvane::scratch_slot(value_strings[m]);
    if (code == 0) {
      ++nnew;
      code = nlev + nnew;
      korvane::set_scratch_slot(value_strings[m], code);
    }
    code_cells[m] = static_cast<int>(code);
  }
  // Every value string is now a level or a new string: clearing the levels
  // and the new strings (found at their first use) clears them all.
  for (R_xlen_t k = 0; k < nlev; ++k) korvane::set_scratch_slot(level_strings[k], 0);
  for_each_first_use(code_cells, nvalue, nlev, nnew, [&](R_xlen_t m, int) {
    korvane::set_scratch_slot(value_strings[m], 0);
  });
  korvane::restore_scratch_slots(value_record);
  korvane::restore_scratch_slots(level_record);

  if (nnew > 0) {
    SEXP grown = PROTECT(growVector(levels, static_cast<int>(nlev) + nnew));
    ++nprotect;
    for_each_first_use(code_cells, nvalue, nlev, nnew, [&](R_xlen_t m, int code) {
      SET_STRING_ELT(grown, code - 1, value_own[m]);
    });
    if (grown_levels) *grown_levels = grown;
    else Rf_setAttrib(target, R_LevelsSymbol, grown);
  }
  UNPROTECT(nprotect);
  return codes;
}

// ---------------------------------------------------------------------------
// The call

// One call's arguments, read once: every accessor is a call into the host,
// and a single-row update should cost little more than the .Call itself.
struct Call {
  SEXP kv;
  SEXP rhs;
  SEXP rownums;
  SEXP newcolnames;
  const int *cols = nullptr;   // target column numbers, 1-based
  const int *order = nullptr;  // revcolorder
  const int *rows = nullptr;   // row numbers; nullptr for whole columns
  R_xlen_t ncols = 0;          // length of cols
  R_xlen_t ncol = 0;           // columns on entry
  R_xlen_t nnew = 0;           // columns to add
  R_xlen_t nrow = 0;           // length of the first column
  R_xlen_t nlisted = 0;        // length of rownums
  R_xlen_t target_len = 0;     // rows written per column
  R_xlen_t nvalues = 0;        // length of rhs when it is a list
  bool rhs_is_list = false;
  bool picks_elements = false;  // each column takes one element of the list
  int nprotect = 0;
  bool dropping_key = false;
  SEXP sorted = R_NilValue;
};

// The value for the target column at position i of cols: one rule for both
// passes.
inline SEXP value_for(const Call &call, R_xlen_t i) {
  if (call.picks_elements) return VECTOR_ELT(call.rhs, i % call.nvalues);
  return call.rhs;
}

// Only NULL, or a list with NULL elements, deletes columns.
inline bool may_delete(const Call &call) {
  return call.rhs == R_NilValue || call.picks_elements;
}

inline bool is_atomic_type(SEXPTYPE type) {
  switch (type) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case STRSXP: case RAWSXP:
      return true;
    default:
      return false;
  }
}

inline bool is_vector_type(SEXPTYPE type) {
  return is_atomic_type(type) || type == VECSXP || type == EXPRSXP;
}

void check_arguments(Call &call, SEXP cols, SEXP revcolorder) {
  if (TYPEOF(cols) != INTSXP)
    Rf_error("Logical error in assign, TYPEOF(cols) is %d", TYPEOF(cols));
  call.ncols = XLENGTH(cols);
  if (call.ncols == 0)
    Rf_error("Logical error in assign, no column positions passed to assign");
  if (Rf_xlength(revcolorder) != call.ncols)
    Rf_error("Logical error in assign, length(cols)!=length(revcolorder)");
  call.nnew = Rf_xlength(call.newcolnames);
  if (call.rhs == R_NilValue && call.nnew > 0)
    Rf_error("RHS is NULL, meaning delete column(s). But, at least one column "
             "is not present.");
  call.rhs_is_list = TYPEOF(call.rhs) == VECSXP;
  if (!call.rhs_is_list) return;
  call.nvalues = XLENGTH(call.rhs);
  call.picks_elements = call.ncols >= 2 || call.nvalues == 1;
  if (call.ncols < 2) return;
  if (call.nvalues == 0)
    Rf_error("Supplied %d columns to be assigned an empty list. Give one value "
             "per column, or NULL to delete them.",
             static_cast<int>(call.ncols));
  if (call.nvalues > call.ncols)
    Rf_warning("List of values is longer than the number of columns, ignoring "
               "some");
  else if (call.ncols % call.nvalues != 0)
    Rf_error("Supplied %d columns to be assigned a list length %d. Can recycle "
             "RHS but must be exact multiple.",
             static_cast<int>(call.ncols), static_cast<int>(call.nvalues));
}

// What the package's own R code promises, checked where it is cheap so that
// a slip there gives an error instead of a write outside a vector.
void check_caller_guarantees(Call &call, SEXP cols, SEXP revcolorder,
                             SEXP dropkey, SEXP varsym) {
  call.cols = INTEGER_RO(cols);
  const R_xlen_t last = call.ncol + call.nnew;
  R_xlen_t added = 0;
  for (R_xlen_t i = 0; i < call.ncols; ++i) {
    if (call.cols[i] < 1 || call.cols[i] > last)
      KORVANE_INTERNAL_ERROR("assign: column number %d is outside 1..%d",
                             call.cols[i], static_cast<int>(last));
    if (call.cols[i] > call.ncol) ++added;
  }
  if (TYPEOF(revcolorder) != INTSXP)
    KORVANE_INTERNAL_ERROR("assign: revcolorder must be integer");
  // In range and strictly decreasing in column number: a permutation that
  // lets deletions run from the right without renumbering, and proof that
  // no column is named twice.
  call.order = INTEGER_RO(revcolorder);
  int previous = INT_MAX;
  for (R_xlen_t k = 0; k < call.ncols; ++k) {
    const int p = call.order[k];
    if (p < 1 || p > call.ncols || call.cols[p - 1] >= previous)
      KORVANE_INTERNAL_ERROR("assign: revcolorder must list the positions of "
                             "cols by decreasing column number, each once");
    previous = call.cols[p - 1];
  }
  if (added != call.nnew)
    KORVANE_INTERNAL_ERROR("assign: %d new column names but %d "
                           "new column numbers",
                           static_cast<int>(call.nnew), static_cast<int>(added));
  if (TYPEOF(dropkey) != LGLSXP || XLENGTH(dropkey) < 1)
    KORVANE_INTERNAL_ERROR("assign: dropkey must be TRUE or FALSE");
  if (varsym != R_NilValue && TYPEOF(varsym) != SYMSXP)
    KORVANE_INTERNAL_ERROR("assign: varsym must be a symbol or NULL");
  if (call.nlisted > 0 && TYPEOF(call.rownums) != INTSXP)
    KORVANE_INTERNAL_ERROR("assign: row numbers must be integer");
}

void check_row_numbers(const Call &call) {
  if (!call.rows) return;
  const R_xlen_t k = korvane::first_stray_row(call.rows, call.target_len, call.nrow);
  if (k == call.target_len) return;
  const int row = call.rows[k];
  char shown[16] = "NA";
  if (row != NA_INTEGER) std::snprintf(shown, sizeof shown, "%d", row);
  Rf_error("Row number %s at position %lld is outside 1..%lld (the rows of "
           "the table); nothing was assigned",
           shown, static_cast<long long>(k + 1),
           static_cast<long long>(call.nrow));
}

// What adding columns needs of the call, checked before any column is
// checked or written.
void check_additions(const Call &call) {
  if (TYPEOF(call.newcolnames) != STRSXP)
    Rf_error("newcolnames is not character vector");
  if (call.nlisted > 0)
    Rf_error("Attempt to add new column(s) and set subset of rows at the same "
             "time. Create the new column(s) first, and then you'll be able "
             "to assign to a subset. If i is set to 1:nrow(x) then please "
             "remove that (no need, it's faster without).");
  if (Rf_getAttrib(call.kv, R_NamesSymbol) == R_NilValue)
    Rf_error("names of korvane are null");
}

// Room for the new columns, made before anything is written: a new list
// holding the same column objects, the old names followed by the new ones
// and every other attribute of the old list; or, when the table has room,
// the table itself, which commit_additions() lengthens in place once every
// allocation of the call has succeeded (check_additions() has passed).
SEXP prepare_additions(Call &call) {
  const R_xlen_t total = call.ncol + call.nnew;
  SEXP old_names = Rf_getAttrib(call.kv, R_NamesSymbol);
  // Columns are added one at a time in loops, so the list and its names are
  // over-allocated and later additions lengthen them in place: the table is
  // the object the caller gave, and every variable bound to it sees the new
  // column. Names shared with another object get a copy of their own first;
  // a copy of the same names changes nothing a caller can see.
  if (!ALTREP(call.kv) && korvane::allocated_length(call.kv) >= total &&
      XLENGTH(old_names) == call.ncol) {
    SEXP names = korvane::owned_attribute(call.kv, R_NamesSymbol);
    if (korvane::allocated_length(names) < total) {
      SEXP roomier = PROTECT(korvane::alloc_resizable(
          STRSXP, korvane::allocated_length(call.kv), call.ncol));
      korvane::store_cells(roomier, 0, names, 0, call.ncol);
      Rf_setAttrib(call.kv, R_NamesSymbol, roomier);
      UNPROTECT(1);
    }
    return call.kv;
  }
  const R_xlen_t capacity = total + (total < 64 ? 64 : total / 2);
  SEXP grown = PROTECT(korvane::alloc_resizable(VECSXP, capacity, total));
  ++call.nprotect;
  // Stored through the write barrier so both lists count as holding each
  // column, and R-level changes to one copy the column first.
  korvane::store_cells(grown, 0, call.kv, 0, call.ncol);
  SEXP names = PROTECT(korvane::alloc_resizable(STRSXP, capacity, total));
  const R_xlen_t kept =
      XLENGTH(old_names) < call.ncol ? XLENGTH(old_names) : call.ncol;
  korvane::store_cells(names, 0, old_names, 0, kept);
  korvane::store_cells(names, call.ncol, call.newcolnames, 0, call.nnew);
  Rf_setAttrib(grown, R_NamesSymbol, names);
  UNPROTECT(1);
  Rf_copyMostAttrib(call.kv, grown);
  return grown;
}

// Lengthens a table that had room (a new list is complete already). Never
// allocates.
void commit_additions(Call &call) {
  if (call.nnew == 0 || XLENGTH(call.kv) != call.ncol) return;
  const R_xlen_t total = call.ncol + call.nnew;
  SEXP names = Rf_getAttrib(call.kv, R_NamesSymbol);
  korvane::set_length_in_place(names, total);
  korvane::set_length_in_place(call.kv, total);
  korvane::store_cells(names, call.ncol, call.newcolnames, 0, call.nnew);
}

// The name of target column c (0-based) for messages. A new column's name
// is read from newcolnames, so that it is right before the table has grown.
const char *target_label(const Call &call, R_xlen_t c, char *buffer, size_t size) {
  const R_xlen_t added = c - call.ncol;
  if (added >= 0 && TYPEOF(call.newcolnames) == STRSXP && added < XLENGTH(call.newcolnames) &&
      STRING_ELT(call.newcolnames, added) != NA_STRING)
    return CHAR(STRING_ELT(call.newcolnames, added));
  return column_label(call.kv, c, buffer, size);
}

// Every reason the value at position i of cols cannot be written into its
// column, raised before a cell of it is written. It reads the table without
// changing it, so a call that adds columns runs it over all columns before
// the table grows: a table lengthened in place and then left by an error
// would keep the new columns as NULLs.
void check_column_write(const Call &call, R_xlen_t i) {
  SEXP v = value_for(call, i);
  if (v == R_NilValue) return;
  const R_xlen_t c = call.cols[i] - 1;
  const SEXPTYPE type = TYPEOF(v);
  const R_xlen_t vlen = is_vector_type(type) ? XLENGTH(v) : -1;
  if (!call.rows && vlen == call.target_len) return;
  if (vlen == 0)
    Rf_error("RHS of assignment is zero length but not NULL. If you intend to "
             "delete the column use NULL. Otherwise the RHS must have length > "
             "0");
  if (!is_atomic_type(type) && vlen != call.target_len)
    Rf_error("RHS of assignment is not NULL, not an an atomic vector (see "
             "?is.atomic) and not a list() column.");
  if (call.target_len % vlen != 0)
    Rf_error("Tried to assign %lld items to target of %lld (can recycle but must be "
             "exact multiple). If users ask us to change this to a warning, we "
             "will change it; please ask maintainer('korvane').",
             static_cast<long long>(vlen), static_cast<long long>(call.target_len));
  char label[32];
  if (c >= call.ncol) {
    if (korvane::cell_width(v) == 0)
      Rf_error("Cannot recycle %s values into new column '%s'; give a value "
               "as long as the column instead",
               Rf_type2char(TYPEOF(v)), target_label(call, c, label, sizeof label));
    return;
  }
  SEXP target = VECTOR_ELT(call.kv, c);
  if (korvane::cell_width(target) == 0)
    Rf_error("Column '%s' is of type %s, which can only be replaced whole, "
             "not written into",
             target_label(call, c, label, sizeof label),
             Rf_type2char(TYPEOF(target)));
  if (XLENGTH(target) != call.nrow)
    KORVANE_INTERNAL_ERROR("assign: column '%s' has %lld rows but "
                           "the table has %lld",
                           target_label(call, c, label, sizeof label),
                           static_cast<long long>(XLENGTH(target)),
                           static_cast<long long>(call.nrow));
  if (!Rf_isFactor(target)) return;
  if (TYPEOF(Rf_getAttrib(target, R_LevelsSymbol)) != STRSXP)
    Rf_error("Factor column '%s' has no character levels",
             target_label(call, c, label, sizeof label));
  if (TYPEOF(v) != STRSXP && !Rf_isFactor(v) && !all_cells_missing(v))
    Rf_error("Cannot assign %s values to factor column '%s'; give character "
             "strings or a factor (NA is allowed)",
             Rf_type2char(TYPEOF(v)), target_label(call, c, label, sizeof label));
}

// The existing or new column at 0-based index c, ready to be written by
// copying (check_column_write() has passed): plain (not ALTREP), of the row
// count's length, of a type with a cell width. A new column is not in the
// table yet.
SEXP prepare_target(Call &call, R_xlen_t c, SEXP v) {
  if (c >= call.ncol) return Rf_allocVector(TYPEOF(v), call.target_len);
  // A column shared with another object is that object's too: it gets a
  // copy of its own before any cell changes (a copy of the same cells,
  // which no caller can tell from the column). One the table owns is
  // written in place.
  return korvane::owned_column(call.kv, c);
}

// Codes of the factor column's levels for v (strings, a factor, or all
// missing, as check_column_write() made sure); new levels, if any, in
// *levels.
SEXP factor_codes(SEXP target, SEXP v, SEXP *levels) {
  *levels = R_NilValue;
  if (TYPEOF(v) == STRSXP || Rf_isFactor(v)) return mergeFactorLevels(target, v, levels);
  SEXP codes = Rf_allocVector(INTSXP, XLENGTH(v));
  int *cells = INTEGER(codes);
  for (R_xlen_t k = 0; k < XLENGTH(codes); ++k) cells[k] = NA_INTEGER;
  return codes;
}

void warn_on_conversion(const Call &call, SEXPTYPE from, SEXPTYPE to) {
  if (from == REALSXP && (to == INTSXP || to == LGLSXP))
    Rf_warning("Coerced numeric RHS to %s to match the column's type; may have "
               "truncated precision. Either change the column to numeric first "
               "(by creating a new numeric vector length %d (nrows of entire "
               "table) yourself and assigning that; i.e. 'replace' column), or "
               "coerce RHS to integer yourself (e.g. 1L or as.integer) to make "
               "your intent clear (and for speed). Or, set the column type "
               "correctly up front when you create the table and stick to it, "
               "please.",
               to == INTSXP ? "integer" : "logical", static_cast<int>(call.nrow));
  if (from == INTSXP && to == LGLSXP)
    Rf_warning("Coerced integer RHS to logical to match the column's type. "
               "Either change the column to integer first (by creating a new "
               "integer vector length %d (nrows of entire table) yourself and "
               "assigning that; i.e. 'replace' column), or coerce RHS to "
               "logical yourself (e.g. as.logical) to make your intent clear "
               "(and for speed). Or, set the column type correctly up front "
               "when you create the table and stick to it, please.",
               static_cast<int>(call.nrow));
}

// Slots of the plan: what each target column is written from, made in the
// first pass. A call either runs out of memory (or warns into an error)
// there, with the table as it was, or writes every column in the second
// pass, which allocates nothing. The plan holds only objects made for the
// call (a list counts as a holder of its elements for as long as R lives,
// so a column or a value held there would look shared from then on), and
// each slot is emptied as it is used.
enum PlanSlot { kTarget = 0, kSource = 1, kLevels = 2, kSlots = 3 };
// How each column is written, in the plan's last element.
enum WriteKind { kWhole = 0, kIntoColumn = 1, kIntoNewColumn = 2 };

SEXP take_slot(SEXP plan, R_xlen_t at) {
  SEXP value = VECTOR_ELT(plan, at);
  SET_VECTOR_ELT(plan, at, R_NilValue);
  return value;
}

// The cells to copy into the target: v itself when the types agree, else v
// converted to the target's type, or codes of a factor column's levels; in
// plain memory, since reading an ALTREP value's cells may allocate.
void prepare_column(Call &call, R_xlen_t i, SEXP plan) {
  check_column_write(call, i);
  SEXP v = value_for(call, i);
  if (v == R_NilValue) return;
  if (!call.rows && is_vector_type(TYPEOF(v)) && XLENGTH(v) == call.target_len) return;
  int *kinds = INTEGER(VECTOR_ELT(plan, call.ncols * kSlots));
  const R_xlen_t c = call.cols[i] - 1;
  SEXP target = prepare_target(call, c, v);
  if (c >= call.ncol) {
    SET_VECTOR_ELT(plan, i * kSlots + kTarget, target);
    kinds[i] = kIntoNewColumn;
  } else {
    kinds[i] = kIntoColumn;
  }
  const SEXPTYPE to = TYPEOF(target);
  const SEXPTYPE from = TYPEOF(v);
  SEXP source = v;
  if (Rf_isFactor(target)) {
    SEXP levels = R_NilValue;
    source = factor_codes(target, v, &levels);
    SET_VECTOR_ELT(plan, i * kSlots + kSource, source);
    SET_VECTOR_ELT(plan, i * kSlots + kLevels, levels);
  } else if (from != to) {
    // A factor's codes are not its meaning in a character column.
    source = (to == STRSXP && Rf_isFactor(v)) ? Rf_asCharacterFactor(v)
                                              : Rf_coerceVector(v, to);
    SET_VECTOR_ELT(plan, i * kSlots + kSource, source);
    warn_on_conversion(call, from, to);
  }
  // Writing a column into itself through a row list would read cells that
  // were already overwritten.
  if (source == target || ALTREP(source)) {
    source = source == target ? Rf_duplicate(source) : korvane::ordinary_copy(source);
    SET_VECTOR_ELT(plan, i * kSlots + kSource, source);
  }
}

// Writes the prepared column. Never allocates.
void assign_column(Call &call, R_xlen_t i, SEXP plan) {
  SEXP v = value_for(call, i);
  if (v == R_NilValue) return;
  const R_xlen_t c = call.cols[i] - 1;
  const int kind = INTEGER(VECTOR_ELT(plan, call.ncols * kSlots))[i];
  if (kind == kWhole) {
    SET_VECTOR_ELT(call.kv, c, v);
    return;
  }
  SEXP target = kind == kIntoNewColumn ? take_slot(plan, i * kSlots + kTarget)
                                       : VECTOR_ELT(call.kv, c);
  SEXP source = take_slot(plan, i * kSlots + kSource);
  if (source == R_NilValue) source = v;
  SEXP levels = take_slot(plan, i * kSlots + kLevels);
  // An existing levels attribute is replaced where it stands.
  if (levels != R_NilValue) Rf_setAttrib(target, R_LevelsSymbol, levels);
  if (kind == kIntoNewColumn) SET_VECTOR_ELT(call.kv, c, target);
  const R_xlen_t vlen = XLENGTH(v);
  if (call.rows)
    korvane::scatter_rows(target, source, call.rows, call.target_len, vlen);
  else
    korvane::fill_repeated(target, 0, source, vlen, call.target_len);
}

// Whether any existing column is to be deleted, so that the names can be
// checked before the first cell is written.
bool deletes_existing_columns(const Call &call) {
  if (!may_delete(call)) return false;
  for (R_xlen_t i = 0; i < call.ncols; ++i)
    if (call.cols[i] <= call.ncol && value_for(call, i) == R_NilValue) return true;
  return false;
}

// Deletion shortens the list and its names in place, so both must be plain
// vectors of one length.
void prepare_for_deletion(Call &call) {
  if (ALTREP(call.kv))
    KORVANE_INTERNAL_ERROR("assign: cannot delete columns of an ALTREP list");
  SEXP names = Rf_getAttrib(call.kv, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(call.kv))
    KORVANE_INTERNAL_ERROR("assign: the table's names must be a character "
                           "vector as long as the table to delete a column");
  // Names shared with another object (a variable the names came from) are
  // shortened only in a copy of the table's own.
  korvane::owned_attribute(call.kv, R_NamesSymbol);
}

// Drops cell `at` by moving the later cells down one and shortening in
// place. Moves go through the write barrier so reference counts stay exact.
void drop_cell(SEXP x, R_xlen_t at) {
  const R_xlen_t n = XLENGTH(x);
  if (TYPEOF(x) == VECSXP) {
    for (R_xlen_t k = at + 1; k < n; ++k)
      SET_VECTOR_ELT(x, k - 1, VECTOR_ELT(x, k));
    SET_VECTOR_ELT(x, n - 1, R_NilValue);
  } else {
    for (R_xlen_t k = at + 1; k < n; ++k)
      SET_STRING_ELT(x, k - 1, STRING_ELT(x, k));
    SET_STRING_ELT(x, n - 1, R_BlankString);
  }
  korvane::set_length_in_place(x, n - 1);
}

void delete_columns(Call &call) {
  if (!may_delete(call)) return;
  for (R_xlen_t p = 0; p < call.ncols; ++p) {
    const R_xlen_t k = call.order[p] - 1;
    if (value_for(call, k) != R_NilValue) continue;
    const R_xlen_t c = call.cols[k];
    if (c > call.ncol) Rf_error("Added new column but RHS is NULL");
    drop_cell(call.kv, c - 1);
    // Row names stay when the last column goes: a table without columns
    // still has its rows, as in R.
    drop_cell(Rf_getAttrib(call.kv, R_NamesSymbol), c - 1);
  }
}

// Reads and checks one call's arguments and makes everything its writes
// need (see prepare_column()); the table is as it was when this returns or
// raises. The plan is protected in the call's count.
SEXP prepare_call(Call &call, SEXP kv, SEXP rownums, SEXP cols, SEXP newcolnames,
                  SEXP rhs, SEXP dropkey, SEXP varsym, SEXP revcolorder) {
  if (TYPEOF(kv) != VECSXP || XLENGTH(kv) == 0)
    Rf_error("assign needs a table with at least one column");
  call.kv = kv;
  call.rhs = rhs;
  call.rownums = rownums;
  call.newcolnames = newcolnames;
  call.ncol = XLENGTH(kv);
  call.nrow = Rf_xlength(VECTOR_ELT(kv, 0));
  call.nlisted = Rf_xlength(rownums);
  call.target_len = call.nlisted > 0 ? call.nlisted : call.nrow;
  if (call.nlisted > 0 && TYPEOF(rownums) == INTSXP) call.rows = INTEGER_RO(rownums);

  check_arguments(call, cols, revcolorder);
  check_caller_guarantees(call, cols, revcolorder, dropkey, varsym);
  call.dropping_key = LOGICAL_RO(dropkey)[0] != 0;
  const bool deleting = deletes_existing_columns(call);
  if (call.nnew > 0) {
    check_additions(call);
    for (R_xlen_t i = 0; i < call.ncols; ++i) check_column_write(call, i);
  }
  check_row_numbers(call);
  // Everything that can allocate (and so fail for want of memory), warn or
  // raise comes first, with the table as it was: a call does all it was
  // asked or nothing. Each column's source is held to the end for that.
  if (call.nnew > 0) call.kv = prepare_additions(call);
  if (deleting) prepare_for_deletion(call);
  SEXP plan = PROTECT(Rf_allocVector(VECSXP, call.ncols * kSlots + 1));
  ++call.nprotect;
  SEXP kinds = Rf_allocVector(INTSXP, call.ncols);
  SET_VECTOR_ELT(plan, call.ncols * kSlots, kinds);
  for (R_xlen_t i = 0; i < call.ncols; ++i) INTEGER(kinds)[i] = kWhole;
  for (R_xlen_t i = 0; i < call.ncols; ++i) prepare_column(call, i, plan);
  if (call.dropping_key) call.sorted = Rf_install("sorted");
  return plan;
}

// The writes of a prepared call. Never allocates.
void commit_call(Call &call, SEXP plan) {
  commit_additions(call);
  for (R_xlen_t i = 0; i < call.ncols; ++i) assign_column(call, i, plan);
  delete_columns(call);
  if (call.dropping_key) Rf_setAttrib(call.kv, call.sorted, R_NilValue);
}

void rebind(SEXP varsym, SEXP value, SEXP rho) {
  if (varsym == R_NilValue) return;
  if (TYPEOF(rho) != ENVSXP)
    Rf_error("Internal korvane error in assign. rho should be an environment");
  Rf_setVar(varsym, value, rho);
}

}  // namespace

extern "C" SEXP assign(SEXP kv, SEXP rownums, SEXP cols, SEXP newcolnames,
                       SEXP rhs, SEXP dropkey, SEXP varsym, SEXP rho,
                       SEXP revcolorder) {
  korvane::ensure_type_tables();
  Call call;
  SEXP plan = prepare_call(call, kv, rownums, cols, newcolnames, rhs, dropkey, varsym,
                           revcolorder);
  commit_call(call, plan);
  rebind(varsym, call.kv, rho);
  UNPROTECT(call.nprotect);
  return call.kv;
}

// join_update's two writes as one: cells of existing columns in listed rows,
// then whole new columns. Both are prepared before either is written, so
// running out of memory leaves the table as it was, never with the columns
// written and the new ones missing. Either part may be NULL (its columns).
extern "C" SEXP assignjoined(SEXP kv, SEXP rownums, SEXP cols, SEXP rhs, SEXP dropkey,
                             SEXP revcolorder, SEXP newcols, SEXP newcolnames,
                             SEXP newrhs, SEXP newrevcolorder, SEXP varsym, SEXP rho) {
  korvane::ensure_type_tables();
  Call update;
  Call addition;
  SEXP update_plan = R_NilValue;
  SEXP addition_plan = R_NilValue;
  if (cols != R_NilValue)
    update_plan = prepare_call(update, kv, rownums, cols, R_NilValue, rhs, dropkey,
                               R_NilValue, revcolorder);
  SEXP no_key = PROTECT(Rf_ScalarLogical(FALSE));
  if (newcols != R_NilValue)
    addition_plan = prepare_call(addition, kv, R_NilValue, newcols, newcolnames, newrhs,
                                 no_key, varsym, newrevcolorder);
  if (cols != R_NilValue) commit_call(update, update_plan);
  SEXP result = kv;
  if (newcols != R_NilValue) {
    commit_call(addition, addition_plan);
    // A new list took the table's attributes before the key was dropped.
    if (update.dropping_key) Rf_setAttrib(addition.kv, update.sorted, R_NilValue);
    result = addition.kv;
    rebind(varsym, result, rho);
  }
  UNPROTECT(update.nprotect + addition.nprotect + 1);
  return result;
}
