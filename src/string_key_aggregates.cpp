// Grouped aggregates by one character key in a single pass over the rows
// (stringkeyaggregates()). The coded path numbers the key's strings into a
// code per row, counts the codes, then reads them again beside each column;
// when every aggregate's state combines exactly (integer sums and means,
// extremes, any and all) the strings can instead be numbered as the columns
// are read, each row unit keeping its states by the strings it met, and only
// the units' few distinct strings are ranked and merged afterwards. No
// per-row scratch is written. Keys with many distinct strings are left to
// the coded path, whose states would no longer stay in cache here anyway.
#include "aggregate_protocol.h"
#include "korvane.h"
#include "parallel.h"
#include "partial_states.h"
#include "string_numbering.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

using namespace korvane::aggregates;

namespace {

// The coders' unit size (key_codes.cpp): below it a thread's table costs
// more than it saves.
constexpr R_xlen_t kMinRowsPerUnit = 200000;
// Distinct strings per unit (and in all) this pass takes; its missing
// strings' state sits just past them.
constexpr R_xlen_t kMostStrings = 4096;
constexpr R_xlen_t kSlots = kMostStrings + 1;

// Everything one call holds outside R's memory, freed on every way out.
struct CallState {
  SEXP key;
  const SEXP *cells;  // the key's strings, found before any thread runs
  const PartialColumn *cols;
  int width;
  korvane::UnitStrings *units;
  int unit_count;
  korvane::UnitStrings merged;
  Partial *states;  // per unit, kSlots * width
  int *counts;      // per unit, kSlots
};

void release_call(void *data) {
  CallState &state = *static_cast<CallState *>(data);
  korvane::release(state.units, state.unit_count);
  korvane::release(&state.merged, 1);
}

// One unit's rows: each row's string numbered in the unit's table, counted,
// and its cells added to that number's states, a block of rows at a time.
void add_unit(CallState &state, int t, R_xlen_t begin, R_xlen_t end) {
  korvane::UnitStrings &u = state.units[t];
  if (!korvane::grow_table(u)) {
    u.failed = true;
    return;
  }
  const SEXP *cells = state.cells;
  const int width = state.width;
  Partial *mine = state.states + static_cast<R_xlen_t>(t) * kSlots * width;
  int *count = state.counts + static_cast<R_xlen_t>(t) * kSlots;
  constexpr R_xlen_t kBlock = 2048;
  R_xlen_t at[kBlock];
  korvane::TableView view(u);
  const SEXP na = NA_STRING;
  for (R_xlen_t from = begin; from < end; from += kBlock) {
    const R_xlen_t to = std::min(from + kBlock, end);
    for (R_xlen_t i = from; i < to; ++i) {
      const SEXP s = cells[i];
      R_xlen_t id = view.first_slot(s);
      if (id < 0) {
        if (s == na) {
          id = kMostStrings;
        } else {
          const int found = korvane::find_or_add(u, s, kMostStrings);
          if (found < 0) return;  // too many strings, or out of memory
          id = found;
          view.refresh(u);
        }
      }
      ++count[id];
      at[i - from] = id * width;
    }
    for (int k = 0; k < width; ++k)
      add_rows(mine + k, state.cols[k], from, to, [&](R_xlen_t i) { return at[i - from]; });
  }
}

SEXP aggregate_by_strings(void *data) {
  CallState &state = *static_cast<CallState *>(data);
  const R_xlen_t n = XLENGTH(state.key);
  const int width = state.width, unit_count = state.unit_count;
  korvane::for_row_units(n, unit_count, [&](int t, R_xlen_t begin, R_xlen_t end) {
    add_unit(state, t, begin, end);
  });
  bool failed = false, too_many = false, has_na = false;
  for (int t = 0; t < unit_count; ++t) {
    failed = failed || state.units[t].failed;
    too_many = too_many || state.units[t].too_many;
    has_na = has_na || state.counts[static_cast<R_xlen_t>(t) * kSlots + kMostStrings] > 0;
  }
  // The units' strings numbered across units, in one table: at most
  // kMostStrings per unit.
  int *global_of = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(unit_count) * kSlots, sizeof(int)));
  failed = failed || (!too_many && !korvane::grow_table(state.merged));
  for (int t = 0; t < unit_count && !failed && !too_many; ++t) {
    const korvane::UnitStrings &u = state.units[t];
    for (R_xlen_t l = 0; l < u.count && !failed && !too_many; ++l) {
      const int id = korvane::find_or_add(state.merged, u.distinct[l], kMostStrings);
      failed = state.merged.failed;
      too_many = state.merged.too_many;
      global_of[static_cast<R_xlen_t>(t) * kSlots + l] = id;
    }
  }
  if (failed) Rf_error("stringkeyaggregates: out of memory numbering %lld strings", static_cast<long long>(n));
  if (too_many) return R_NilValue;
  const R_xlen_t distinct = state.merged.count;
  const SEXP *kept = state.merged.distinct;
  // Strings marked as bytes have no text form to rank by, and strings whose
  // forms are equal (one text in two encodings) would merge two strings'
  // states out of row order: the coded path decides both.
  for (R_xlen_t g = 0; g < distinct; ++g)
    if (Rf_getCharCE(kept[g]) == CE_BYTES) return R_NilValue;
  int *rank = reinterpret_cast<int *>(R_alloc(distinct > 0 ? distinct : 1, sizeof(int)));
  korvane::rank_by_bytes(kept, distinct, rank);
  unsigned char *taken = reinterpret_cast<unsigned char *>(R_alloc(distinct + 1, 1));
  std::memset(taken, 0, distinct + 1);
  for (R_xlen_t g = 0; g < distinct; ++g) {
    if (taken[rank[g]]) return R_NilValue;
    taken[rank[g]] = 1;
  }
  // Groups in the coded path's order: missing strings first, then by rank.
  const R_xlen_t ng = distinct + (has_na ? 1 : 0);
  const R_xlen_t first_rank_group = has_na ? 0 : -1;
  SEXP values = PROTECT(Rf_allocVector(STRSXP, ng));
  SEXP lens = PROTECT(Rf_allocVector(INTSXP, ng));
  int *len = INTEGER(lens);
  std::memset(len, 0, sizeof(int) * static_cast<std::size_t>(ng));
  if (has_na) SET_STRING_ELT(values, 0, NA_STRING);
  for (R_xlen_t g = 0; g < distinct; ++g) SET_STRING_ELT(values, first_rank_group + rank[g], kept[g]);
  // Each unit's states moved to its groups, in the layout finish_partials()
  // combines in unit order.
  const std::size_t cells = static_cast<std::size_t>(ng > 0 ? ng : 1) * width * unit_count;
  Partial *grouped = reinterpret_cast<Partial *>(R_alloc(cells > 0 ? cells : 1, sizeof(Partial)));
  std::memset(grouped, 0, sizeof(Partial) * cells);
  for (int t = 0; t < unit_count; ++t) {
    const Partial *mine = state.states + static_cast<R_xlen_t>(t) * kSlots * width;
    const int *count = state.counts + static_cast<R_xlen_t>(t) * kSlots;
    auto move = [&](R_xlen_t slot, R_xlen_t g) {
      len[g] += count[slot];
      for (int k = 0; k < width; ++k)
        grouped[(static_cast<R_xlen_t>(t) * ng + g) * width + k] = mine[slot * width + k];
    };
    if (has_na) move(kMostStrings, 0);
    for (R_xlen_t l = 0; l < state.units[t].count; ++l)
      move(l, first_rank_group + rank[global_of[static_cast<R_xlen_t>(t) * kSlots + l]]);
  }
  SEXP answers = PROTECT(Rf_allocVector(VECSXP, width));
  for (int k = 0; k < width; ++k)
    SET_VECTOR_ELT(answers, k, finish_partials(grouped, unit_count, ng, width, k, state.cols[k]));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, lens);
  SET_VECTOR_ELT(out, 2, answers);
  UNPROTECT(4);
  return out;
}

}  // namespace

// stringkeyaggregates(key, cols, codes, narm): the order-free aggregates of
// the columns (one aggregate code and na.rm flag per column, see
// partial_kernel()) grouped by the character vector key, in one pass over
// the rows. Returns list(values, lens, answers): the groups' key values in
// the coded path's group order (NA first, then by the bytes of the
// strings' key forms), their sizes, and each column's answer as
// aggregategroups gives it. NULL when the coded path must decide: more
// than 4096 distinct strings, strings marked as bytes or equal in form,
// more rows than an int counts, no rows.
extern "C" SEXP stringkeyaggregates(SEXP key, SEXP cols_arg, SEXP codes, SEXP narm) {
  if (TYPEOF(key) != STRSXP || TYPEOF(cols_arg) != VECSXP || TYPEOF(codes) != INTSXP ||
      TYPEOF(narm) != LGLSXP || XLENGTH(codes) != XLENGTH(cols_arg) ||
      XLENGTH(narm) != XLENGTH(cols_arg) || XLENGTH(cols_arg) > INT_MAX / kSlots)
    Rf_error("stringkeyaggregates: key must be a character vector, and cols, codes and narm give "
             "one column, code and flag per aggregate");
  const R_xlen_t n = XLENGTH(key);
  if (n == 0 || n > INT_MAX) return R_NilValue;
  const int width = static_cast<int>(XLENGTH(cols_arg));
  // The list protects copies only: holding the table's own columns would
  // leave them counted as shared once it is dropped.
  SEXP ordinary = PROTECT(Rf_allocVector(VECSXP, width));
  PartialColumn *cols = reinterpret_cast<PartialColumn *>(R_alloc(width > 0 ? width : 1, sizeof(PartialColumn)));
  for (int k = 0; k < width; ++k) {
    SEXP col = VECTOR_ELT(cols_arg, k);
    const int code = INTEGER(codes)[k];
    if (!partial_kernel(TYPEOF(col), code) || XLENGTH(col) != n || LOGICAL(narm)[k] == NA_LOGICAL)
      Rf_error("stringkeyaggregates: column %d does not fit aggregate %d or the key's length", k + 1, code);
    if (ALTREP(col)) {
      SET_VECTOR_ELT(ordinary, k, korvane::ordinary_copy(col));
      col = VECTOR_ELT(ordinary, k);
    }
    cols[k] = partial_column(col, code, LOGICAL(narm)[k] == TRUE);
  }
  CallState state{};
  state.key = key;
  state.cells = STRING_PTR_RO(key);  // may materialise an ALTREP key
  state.cols = cols;
  state.width = width;
  state.unit_count = korvane::chunk_count(n, kMinRowsPerUnit);
  state.units = reinterpret_cast<korvane::UnitStrings *>(R_alloc(state.unit_count, sizeof(korvane::UnitStrings)));
  for (int t = 0; t < state.unit_count; ++t) new (&state.units[t]) korvane::UnitStrings();
  const std::size_t state_cells = static_cast<std::size_t>(state.unit_count) * kSlots * (width > 0 ? width : 1);
  state.states = reinterpret_cast<Partial *>(R_alloc(state_cells, sizeof(Partial)));
  std::memset(state.states, 0, sizeof(Partial) * state_cells);
  const std::size_t count_cells = static_cast<std::size_t>(state.unit_count) * kSlots;
  state.counts = reinterpret_cast<int *>(R_alloc(count_cells, sizeof(int)));
  std::memset(state.counts, 0, sizeof(int) * count_cells);
  SEXP answer = R_ExecWithCleanup(aggregate_by_strings, &state, release_call, &state);
  UNPROTECT(1);
  return answer;
}
