// Keeping j's values apart from the grouping buffers, and the grouping
// environment as the loop made it.
//
// The buffers are rewritten for every group, so a value j keeps (list(a) in
// a list column, a <<- of .SD, list(.N)) would change under it. R's reference
// counts show whether j kept one: after each evaluation a buffer counted more
// often than while only the grouping environment held it gets a fresh vector
// for the next group, and the one j kept is left to j. The ordinary path
// allocates nothing.
//
// j may also change what the loop reads and binds: change .SD or .BY by
// reference (delete, replace or reorder their columns with set_cols() or
// reorder_rows()), or rebind a column's name, .SD, .BY or .N with <<-. The
// next group would then read one column's rows under another's name, or see
// an earlier group's values. Each of these changes a count or a pointer the
// loop recorded (a binding given up counts one reference less), so one pass
// of compares after each group tells whether anything may have changed; only
// then are the lists compared with the record and every name looked up, and
// whatever changed rebuilt or bound again, so that each group sees its own
// rows.
#include "group_buffer_guard.h"

namespace korvane {
namespace groups {

namespace {

void record_counts(const GroupCall &call, BufferCounts &counts) {
  for (R_xlen_t c = 0; c < XLENGTH(call.sd); ++c)
    counts.sd_columns[c] = REFCNT(VECTOR_ELT(call.sd, c));
  for (R_xlen_t j = 0; j < call.nby; ++j)
    counts.by_values[j] = REFCNT(VECTOR_ELT(call.by, j));
  counts.sd_list = REFCNT(call.sd);
  counts.by_list = REFCNT(call.by);
  counts.dot_n = REFCNT(call.dot_n);
}

}  // namespace

BufferCounts new_counts(const GroupCall &call) {
  BufferCounts counts;
  counts.sd_columns = reinterpret_cast<int *>(
      R_alloc(XLENGTH(call.sd) > 0 ? XLENGTH(call.sd) : 1, sizeof(int)));
  counts.by_values = reinterpret_cast<int *>(
      R_alloc(call.nby > 0 ? call.nby : 1, sizeof(int)));
  record_counts(call, counts);
  return counts;
}

namespace {

// The names vector of a list, found without Rf_getAttrib, whose cost would
// be most of a group's checks. R_NilValue when it has none.
SEXP names_vector(SEXP list) {
  for (SEXP a = ATTRIB(list); a != R_NilValue; a = CDR(a))
    if (TAG(a) == R_NamesSymbol) return CAR(a);
  return R_NilValue;
}

// Names are recorded as the vector itself: Rf_getAttrib marks it immutable,
// so no writer changes it in place, and a list renamed has another vector.
void record_layout(const GroupCall &call, Layout &layout) {
  SEXP sd = VECTOR_ELT(layout.holder, kSdElements);
  for (R_xlen_t c = 0; c < layout.ncol; ++c) {
    layout.sd_elements[c] = VECTOR_ELT(call.sd, c);
    SET_VECTOR_ELT(sd, c, layout.sd_elements[c]);
    layout.sd_by_address[c] = layout.sd_elements[c];
  }
  std::sort(layout.sd_by_address, layout.sd_by_address + layout.ncol, std::less<SEXP>());
  SEXP by = VECTOR_ELT(layout.holder, kByElements);
  for (R_xlen_t j = 0; j < call.nby; ++j) {
    layout.by_elements[j] = VECTOR_ELT(call.by, j);
    SET_VECTOR_ELT(by, j, layout.by_elements[j]);
  }
  if (layout.ncol > 0) {
    layout.sd_names = names_of(call.sd, "'.SD'");
    SET_VECTOR_ELT(layout.holder, kSdNames, layout.sd_names);
  }
  if (call.nby > 0) {
    layout.by_names = names_of(call.by, "'.BY'");
    SET_VECTOR_ELT(layout.holder, kByNames, layout.by_names);
  }
}

SEXP *symbol_array(R_xlen_t n) {
  return reinterpret_cast<SEXP *>(R_alloc(n > 0 ? n : 1, sizeof(SEXP)));
}

// The symbol of each name whose binding in env is the matching element of
// `values`; NULL for the others.
void find_bound_symbols(SEXP env, SEXP values, SEXP names, R_xlen_t n, SEXP *symbols) {
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP symbol = Rf_installTrChar(STRING_ELT(names, k));
    symbols[k] = Rf_findVarInFrame3(env, symbol, TRUE) == VECTOR_ELT(values, k) ? symbol : nullptr;
  }
}

}  // namespace

// The record of the bindings the entry made. `holder` is a protected list of
// kLayoutSlots elements.
Layout new_layout(const GroupCall &call, SEXP holder) {
  Layout layout;
  layout.holder = holder;
  layout.ncol = XLENGTH(call.sd);
  layout.sd_names = layout.by_names = R_NilValue;
  layout.sd_symbol = Rf_install(".SD");
  layout.by_symbol = Rf_install(".BY");
  layout.n_symbol = Rf_install(".N");
  SET_VECTOR_ELT(holder, kSdElements, Rf_allocVector(VECSXP, layout.ncol));
  SET_VECTOR_ELT(holder, kByElements, Rf_allocVector(VECSXP, call.nby));
  layout.sd_elements = symbol_array(layout.ncol);
  layout.sd_by_address = symbol_array(layout.ncol);
  layout.by_elements = symbol_array(call.nby);
  record_layout(call, layout);
  layout.sd_symbols = symbol_array(layout.ncol);
  find_bound_symbols(call.env, call.sd, layout.sd_names, layout.ncol, layout.sd_symbols);
  layout.by_symbols = symbol_array(call.nby);
  find_bound_symbols(call.env, call.by, layout.by_names, call.nby, layout.by_symbols);
  layout.inherit_symbols = symbol_array(call.ninherit);
  if (call.ninherit > 0) {
    SEXP names = names_of(call.i, "i");
    for (R_xlen_t k = 0; k < call.ninherit; ++k) {
      SEXP symbol = Rf_installTrChar(STRING_ELT(names, INTEGER(call.inheritcols)[k] - 1));
      layout.inherit_symbols[k] =
          Rf_findVarInFrame3(call.env, symbol, TRUE) == VECTOR_ELT(call.inheritvals, k)
              ? symbol : nullptr;
    }
  }
  return layout;
}

namespace {

// Whether j changed the list by reference: its length, an element, its names.
bool list_reshaped(SEXP list, R_xlen_t n, const SEXP *elements, SEXP names) {
  if (XLENGTH(list) != n) return true;
  for (R_xlen_t k = 0; k < n; ++k)
    if (VECTOR_ELT(list, k) != elements[k]) return true;
  return n > 0 && names_vector(list) != names;
}

bool bound_to(SEXP env, SEXP symbol, SEXP value) {
  return Rf_findVarInFrame3(env, symbol, TRUE) == value;
}

// Whether j rebound a name the loop bound.
bool bindings_moved(const GroupCall &call, const Layout &layout) {
  if (!bound_to(call.env, layout.sd_symbol, call.sd) ||
      !bound_to(call.env, layout.by_symbol, call.by) ||
      !bound_to(call.env, layout.n_symbol, call.dot_n))
    return true;
  for (R_xlen_t c = 0; c < layout.ncol; ++c)
    if (layout.sd_symbols[c] != nullptr &&
        !bound_to(call.env, layout.sd_symbols[c], VECTOR_ELT(call.sd, c)))
      return true;
  for (R_xlen_t k = 0; k < call.ninherit; ++k)
    if (layout.inherit_symbols[k] != nullptr &&
        !bound_to(call.env, layout.inherit_symbols[k], VECTOR_ELT(call.inheritvals, k)))
      return true;
  for (R_xlen_t j = 0; j < call.nby; ++j)
    if (layout.by_symbols[j] != nullptr &&
        !bound_to(call.env, layout.by_symbols[j], VECTOR_ELT(call.by, j)))
      return true;
  return false;
}

// Every name as the entry bound it: .SD columns, then inherited values, then
// .BY values over them.
void bind_grouping_names(GroupCall &call) {
  Rf_defineVar(Rf_install(".SD"), call.sd, call.env);
  Rf_defineVar(Rf_install(".BY"), call.by, call.env);
  Rf_defineVar(Rf_install(".N"), call.dot_n, call.env);
  bind_sd_columns(call);
  bind_inherited_columns(call);
  bind_by_values(call);
}

// An empty vector like the buffer, with the same room and attributes.
SEXP fresh_buffer(SEXP old) {
  SEXP fresh = PROTECT(korvane::alloc_resizable(
      TYPEOF(old), korvane::allocated_length(old), XLENGTH(old)));
  SHALLOW_DUPLICATE_ATTRIB(fresh, old);
  UNPROTECT(1);
  return fresh;
}

// A new list of fresh buffers like the recorded elements, under the recorded
// names. Not protected.
SEXP rebuilt_list(SEXP elements, SEXP names) {
  const R_xlen_t n = XLENGTH(elements);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t k = 0; k < n; ++k)
    SET_VECTOR_ELT(out, k, fresh_buffer(VECTOR_ELT(elements, k)));
  if (n > 0) Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(1);
  return out;
}

// A list like `list` whose elements are fresh buffers where `renew` says so
// (all of them when the list itself was kept). Not protected.
SEXP renewed_list(SEXP list, bool whole, const int *counts) {
  SEXP out = list;
  if (whole) out = Rf_shallow_duplicate(list);
  PROTECT(out);
  for (R_xlen_t k = 0; k < XLENGTH(out); ++k) {
    SEXP element = VECTOR_ELT(out, k);
    if (whole || REFCNT(element) > counts[k])
      SET_VECTOR_ELT(out, k, fresh_buffer(element));
  }
  UNPROTECT(1);
  return out;
}

bool any_kept(SEXP list, const int *counts) {
  for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
    if (REFCNT(VECTOR_ELT(list, k)) > counts[k]) return true;
  return false;
}

}  // namespace

// The slow path after a group grouping_touched() flagged. A list j changed
// by reference is left to j and replaced by a new one of fresh buffers; a
// name j rebound is bound again, which gives back the reference it took;
// then what j kept is given fresh buffers.
void repair_grouping(GroupCall &call, Layout &layout, BufferCounts &counts,
                     PROTECT_INDEX sd_slot, PROTECT_INDEX by_slot, PROTECT_INDEX n_slot) {
  const bool sd_reshaped = list_reshaped(call.sd, layout.ncol, layout.sd_elements, layout.sd_names);
  const bool by_reshaped =
      call.nby > 0 && list_reshaped(call.by, call.nby, layout.by_elements, layout.by_names);
  // A list rebuilt holds nothing j kept; the other one's counts stay as they
  // were, to be compared below.
  int sd_list = counts.sd_list, by_list = counts.by_list;
  if (sd_reshaped) {
    call.sd = rebuilt_list(VECTOR_ELT(layout.holder, kSdElements), layout.sd_names);
    REPROTECT(call.sd, sd_slot);
  }
  if (by_reshaped) {
    call.by = rebuilt_list(VECTOR_ELT(layout.holder, kByElements), layout.by_names);
    REPROTECT(call.by, by_slot);
  }
  if (sd_reshaped || by_reshaped || bindings_moved(call, layout)) bind_grouping_names(call);
  if (sd_reshaped) {
    for (R_xlen_t c = 0; c < layout.ncol; ++c)
      counts.sd_columns[c] = REFCNT(VECTOR_ELT(call.sd, c));
    sd_list = REFCNT(call.sd);
  }
  if (by_reshaped) {
    for (R_xlen_t j = 0; j < call.nby; ++j)
      counts.by_values[j] = REFCNT(VECTOR_ELT(call.by, j));
    by_list = REFCNT(call.by);
  }

  const bool sd_whole = REFCNT(call.sd) > sd_list;
  const bool by_whole = call.nby > 0 && REFCNT(call.by) > by_list;
  const bool sd_kept = sd_whole || any_kept(call.sd, counts.sd_columns);
  const bool by_kept = call.nby > 0 && (by_whole || any_kept(call.by, counts.by_values));
  const bool n_kept = REFCNT(call.dot_n) > counts.dot_n;
  if (sd_kept) {
    call.sd = renewed_list(call.sd, sd_whole, counts.sd_columns);
    REPROTECT(call.sd, sd_slot);
  }
  if (by_kept) {
    call.by = renewed_list(call.by, by_whole, counts.by_values);
    REPROTECT(call.by, by_slot);
  }
  if (n_kept) {
    call.dot_n = Rf_allocVector(INTSXP, 1);
    REPROTECT(call.dot_n, n_slot);
    INTEGER(call.dot_n)[0] = 0;
  }
  if (sd_kept || by_kept || n_kept) bind_grouping_names(call);
  record_layout(call, layout);
  record_counts(call, counts);
}

}  // namespace groups
}  // namespace korvane
