// Grouped aggregates in a single pass over the rows (onepassaggregates()),
// for keys that are character or integer-coded (integers, logicals,
// factors). The coded path numbers each key into a code per row, combines
// and counts the codes, then reads them again beside each column; when
// every aggregate's state combines exactly (integer sums and means,
// extremes, any and all) the groups can instead be found as the columns are
// read: each row unit numbers the strings it meets per key (an integer
// key's values number themselves from its lowest) and keeps its states in a
// dense array by those numbers (the first key's slowest), grown as strings
// appear. Only the units' few distinct strings are then ranked and their
// groups merged. No per-row scratch is written. Keys with many distinct
// values, or many combinations, are left to the coded path, whose states
// would no longer stay in cache here anyway.
#include "aggregate_protocol.h"
#include "integer_range.h"
#include "korvane.h"
#include "parallel.h"
#include "partial_states.h"
#include "string_numbering.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

using namespace korvane::aggregates;

namespace {

// The coders' unit size (key_codes.cpp): below it a thread's table costs
// more than it saves.
constexpr R_xlen_t kMinRowsPerUnit = 200000;
// Distinct strings per key (missing included), keys, and cells of a unit's
// dense states this pass takes.
constexpr R_xlen_t kMostStrings = 4096;
constexpr int kMostKeys = 4;
constexpr R_xlen_t kMostCells = R_xlen_t(1) << 18;
// States a unit's cells may hold (64 MiB): a j of many aggregates otherwise
// asks every unit for cells times their count.
constexpr R_xlen_t kMostStates = R_xlen_t(1) << 22;
// Numbers an integer-coded key's rows may take (NA's included).
constexpr R_xlen_t kMostNumbers = R_xlen_t(1) << 16;

// One row unit's strings per key and states by cell: the cell of strings
// numbered (l0, l1, ...) is ((l0 * 2^bits[1] + l1) * 2^bits[2] + ...), each
// key but the first given a power of two above its count, and rows of the
// first key added as its strings appear.
struct Unit {
  korvane::UnitStrings strings[kMostKeys];
  int bits[kMostKeys] = {0, 0, 0, 0};  // bits[0] unused
  int inner_bits = 0;                  // the sum of the others
  Partial *states = nullptr;           // cells * width
  int *counts = nullptr;               // cells
  R_xlen_t cells = 0;
  bool failed = false;
  bool too_many = false;
};

// Everything one call holds outside R's memory, freed on every way out.
struct CallState {
  R_xlen_t nrow;
  int nkeys;
  // Per key, found before any thread runs: a character key's strings, or an
  // integer-coded key's values with their lowest and how many numbers they
  // take (NA's 0, then one per value from the lowest).
  const SEXP *cells[kMostKeys];
  const int *values[kMostKeys];
  int low[kMostKeys];
  R_xlen_t numbers[kMostKeys];
  SEXPTYPE key_types[kMostKeys];
  const PartialColumn *cols;
  int width;
  Unit *units;
  int unit_count;
  korvane::UnitStrings merged[kMostKeys];
};

void release_call(void *data) {
  CallState &state = *static_cast<CallState *>(data);
  for (int t = 0; t < state.unit_count; ++t) {
    Unit &u = state.units[t];
    korvane::release(u.strings, state.nkeys);
    std::free(u.states);
    std::free(u.counts);
    u.states = nullptr;
    u.counts = nullptr;
  }
  korvane::release(state.merged, state.nkeys);
}

// Cells for `rows` strings of the first key and 2^bits[c] of each other,
// the states moved to their new cells and new ones zeroed. False when out
// of memory (the unit keeps its cells) or past kMostCells or kMostStates
// (too_many).
bool lay_out(Unit &u, int keys, int width, R_xlen_t rows, const int *bits) {
  int inner_bits = 0;
  for (int c = 1; c < keys; ++c) inner_bits += bits[c];
  // Compared before the shift: three integer keys of 2^16 numbers take 48
  // bits, and a first key's 2^15 rows would then carry past the sign.
  if (inner_bits > 18 || rows > (kMostCells >> inner_bits)) {
    u.too_many = true;
    return false;
  }
  const R_xlen_t cells = rows << inner_bits;
  const std::size_t per_cell = width > 0 ? width : 1;
  if (static_cast<double>(cells) * per_cell > kMostStates) {
    u.too_many = true;
    return false;
  }
  Partial *states = static_cast<Partial *>(std::calloc(cells * per_cell, sizeof(Partial)));
  int *counts = static_cast<int *>(std::calloc(cells, sizeof(int)));
  if (!states || !counts) {
    std::free(states);
    std::free(counts);
    u.failed = true;
    return false;
  }
  for (R_xlen_t from = 0; from < u.cells; ++from) {
    if (!u.counts[from]) continue;
    // The old cell's numbers, placed by the new widths.
    R_xlen_t rest = from, to = 0, scale = 1;
    for (int c = keys - 1; c >= 1; --c) {
      to += (rest & ((R_xlen_t(1) << u.bits[c]) - 1)) * scale;
      rest >>= u.bits[c];
      scale <<= bits[c];
    }
    to += rest * scale;
    counts[to] = u.counts[from];
    std::memcpy(states + to * width, u.states + from * width, sizeof(Partial) * width);
  }
  std::free(u.states);
  std::free(u.counts);
  u.states = states;
  u.counts = counts;
  u.cells = cells;
  for (int c = 1; c < keys; ++c) u.bits[c] = bits[c];
  u.inner_bits = inner_bits;
  return true;
}

// Room for a row whose strings are numbered `id`: more rows of the first
// key, or wider later keys. False to stop (see lay_out()).
bool make_room(Unit &u, int keys, int width, const int *id) {
  int bits[kMostKeys];
  for (int c = 1; c < keys; ++c) {
    bits[c] = u.bits[c];
    while ((R_xlen_t(1) << bits[c]) <= id[c]) bits[c]++;
  }
  R_xlen_t rows = u.cells >> u.inner_bits;
  if (id[0] >= rows) rows = std::max<R_xlen_t>({rows * 2, id[0] + 1, 16});
  return lay_out(u, keys, width, rows, bits);
}

// One unit's rows: each row's cell found (its strings numbered in the
// unit's tables), counted, and its cells added to the cell's states, a
// block of rows at a time. Stops early when a table is full, the cells too
// many or memory runs out (marked in the tables or the unit). One instance
// per key count, so that the loops over keys unroll.
template <int Keys>
void add_unit(CallState &state, int t, R_xlen_t begin, R_xlen_t end) {
  Unit &u = state.units[t];
  const int width = state.width;
  for (int c = 0; c < Keys; ++c) {
    if (state.cells[c] && !korvane::grow_table(u.strings[c])) {
      u.failed = true;
      return;
    }
  }
  // Room for 8 strings before the first move; an integer key's numbers are
  // known.
  for (int c = 1; c < Keys; ++c) {
    u.bits[c] = 3;
    if (!state.cells[c])
      while ((R_xlen_t(1) << u.bits[c]) < state.numbers[c]) u.bits[c]++;
  }
  // Laid out before any row: integer keys' widths alone may be past the
  // cells, and a row's cell is only found within widths that fit.
  if (!lay_out(u, Keys, width, 16, u.bits)) return;
  // The cells as they stand: how many, and each key's width.
  R_xlen_t cell_end = u.cells;
  int bits[Keys];
  for (int c = 0; c < Keys; ++c) bits[c] = u.bits[c];
  int *counts = u.counts;
  // A block of rows at a time, each key numbered over the block in a loop
  // of its own (a tight loop whose rows overlap in the core; one loop over
  // rows and keys together stalled on each row's lookups in turn), then the
  // rows' cells found from the numbers.
  constexpr R_xlen_t kBlock = 1024;
  R_xlen_t at[kBlock];
  int ids[Keys][kBlock];
  for (R_xlen_t from = begin; from < end;) {
    const R_xlen_t rows = std::min(kBlock, end - from);
    for (int c = 0; c < Keys; ++c) {
      int *id = ids[c];
      if (!state.cells[c]) {
        const int *v = state.values[c] + from;
        const int low = state.low[c];
        for (R_xlen_t k = 0; k < rows; ++k) id[k] = v[k] == NA_INTEGER ? 0 : v[k] - low + 1;
        continue;
      }
      const SEXP *s = state.cells[c] + from;
      korvane::UnitStrings &strings = u.strings[c];
      korvane::TableView view(strings);
      for (R_xlen_t k = 0; k < rows; ++k) {
        int found = view.first_slot(s[k]);
        if (found < 0) {
          found = korvane::find_or_add(strings, s[k], kMostStrings);
          if (found < 0) return;  // too many strings, or out of memory
          view.refresh(strings);
        }
        id[k] = found;
      }
    }
    // The rows go to the cells they are found in; a row outside the cells
    // waits until they are laid out again with room for it.
    for (R_xlen_t k = 0; k < rows;) {
      const R_xlen_t first = k;
      bool outside = false;
      for (; k < rows; ++k) {
        R_xlen_t cell = ids[0][k];
        int beyond = 0;
        for (int c = 1; c < Keys; ++c) {
          beyond |= ids[c][k] >> bits[c];
          cell = (cell << bits[c]) + ids[c][k];
        }
        if (beyond || cell >= cell_end) {
          outside = true;
          break;
        }
        ++counts[cell];
        at[k] = cell * width;
      }
      for (int w = 0; w < width; ++w)
        add_rows(u.states + w, state.cols[w], from + first, from + k,
                 [&](R_xlen_t r) { return at[r - from]; });
      if (!outside) break;
      int id[Keys];
      for (int c = 0; c < Keys; ++c) id[c] = ids[c][k];
      if (!make_room(u, Keys, width, id)) return;
      cell_end = u.cells;
      for (int c = 0; c < Keys; ++c) bits[c] = u.bits[c];
      counts = u.counts;
    }
    from += rows;
  }
}

// Per key: the units' strings numbered across units, and each one's rank
// (0 for NA, then 1 on in byte order of their key forms), written to
// rank_of[unit][string number]. distinct[c] is the highest rank. False when
// the coded path must decide: strings marked as bytes have no text form to
// rank by, and strings whose forms are equal (one text in two encodings)
// would merge two strings' states out of row order.
bool rank_strings(CallState &state, int **rank_of, R_xlen_t *distinct) {
  for (int c = 0; c < state.nkeys; ++c) {
    if (!state.cells[c]) {  // an integer key's numbers are its ranks
      distinct[c] = state.numbers[c] - 1;
      continue;
    }
    korvane::UnitStrings &merged = state.merged[c];
    if (!korvane::grow_table(merged)) Rf_error("out of memory numbering the strings of a key");
    for (int t = 0; t < state.unit_count; ++t) {
      const korvane::UnitStrings &u = state.units[t].strings[c];
      rank_of[c * state.unit_count + t] =
          reinterpret_cast<int *>(R_alloc(u.count > 0 ? u.count : 1, sizeof(int)));
      for (R_xlen_t l = 0; l < u.count; ++l) {
        const int id = korvane::find_or_add(merged, u.distinct[l], R_xlen_t(kMostStrings) * state.unit_count);
        if (id < 0) Rf_error("out of memory numbering the strings of a key");
        rank_of[c * state.unit_count + t][l] = id;
      }
    }
    // NA ranks 0 and takes no part in the sort.
    const R_xlen_t count = merged.count;
    SEXP *texts = reinterpret_cast<SEXP *>(R_alloc(count > 0 ? count : 1, sizeof(SEXP)));
    R_xlen_t *text_of = reinterpret_cast<R_xlen_t *>(R_alloc(count > 0 ? count : 1, sizeof(R_xlen_t)));
    R_xlen_t ntexts = 0;
    for (R_xlen_t g = 0; g < count; ++g) {
      const SEXP s = merged.distinct[g];
      if (s == NA_STRING) {
        text_of[g] = -1;
        continue;
      }
      if (Rf_getCharCE(s) == CE_BYTES) return false;
      text_of[g] = ntexts;
      texts[ntexts++] = s;
    }
    if (ntexts > kMostStrings) return false;
    int *rank = reinterpret_cast<int *>(R_alloc(ntexts > 0 ? ntexts : 1, sizeof(int)));
    korvane::rank_by_bytes(texts, ntexts, rank);
    unsigned char *taken = reinterpret_cast<unsigned char *>(R_alloc(ntexts + 1, 1));
    std::memset(taken, 0, ntexts + 1);
    for (R_xlen_t g = 0; g < ntexts; ++g) {
      if (taken[rank[g]]) return false;
      taken[rank[g]] = 1;
    }
    distinct[c] = ntexts;
    for (int t = 0; t < state.unit_count; ++t) {
      int *of = rank_of[c * state.unit_count + t];
      for (R_xlen_t l = 0; l < state.units[t].strings[c].count; ++l) {
        const R_xlen_t g = text_of[of[l]];
        of[l] = g < 0 ? 0 : rank[g];
      }
    }
  }
  return true;
}

// An integer-coded key's lowest value and the numbers its rows take (NA's,
// then one per value from the lowest up), by a scan on threads; false when
// they are too many for this pass.
bool key_numbers(const int *x, R_xlen_t n, int unit_count, int &low, R_xlen_t &numbers) {
  int lo, hi;
  korvane::integer_range(x, n, unit_count, lo, hi);
  if (lo > hi) lo = hi = 0;  // only NA
  low = lo;
  numbers = static_cast<R_xlen_t>(hi) - lo + 2;
  return numbers <= kMostNumbers;
}

SEXP aggregate_in_one_pass(void *data) {
  CallState &state = *static_cast<CallState *>(data);
  const int nkeys = state.nkeys, width = state.width, unit_count = state.unit_count;
  korvane::for_row_units(state.nrow, unit_count, [&](int t, R_xlen_t begin, R_xlen_t end) {
    switch (nkeys) {
      case 1: add_unit<1>(state, t, begin, end); break;
      case 2: add_unit<2>(state, t, begin, end); break;
      case 3: add_unit<3>(state, t, begin, end); break;
      default: add_unit<4>(state, t, begin, end); break;
    }
  });
  bool failed = false, too_many = false;
  for (int t = 0; t < unit_count; ++t) {
    const Unit &u = state.units[t];
    failed = failed || u.failed;
    too_many = too_many || u.too_many;
    for (int c = 0; c < nkeys; ++c) {
      failed = failed || u.strings[c].failed;
      too_many = too_many || u.strings[c].too_many;
    }
  }
  if (failed) Rf_error("out of memory grouping the rows");
  if (too_many) return R_NilValue;
  int **rank_of = reinterpret_cast<int **>(R_alloc(static_cast<std::size_t>(nkeys) * unit_count, sizeof(int *)));
  R_xlen_t distinct[kMostKeys];
  if (!rank_strings(state, rank_of, distinct)) return R_NilValue;
  // Each unit group's place among all: its keys' ranks as one mixed-radix
  // number (the first key most significant, NA first), which orders groups
  // as the coded path's bins do. Groups are the numbers met, in order.
  std::uint64_t radix[kMostKeys];
  for (int c = 0; c < nkeys; ++c) radix[c] = static_cast<std::uint64_t>(distinct[c]) + 1;
  // The occupied cells of each unit, and their numbers.
  R_xlen_t total = 0;
  for (int t = 0; t < unit_count; ++t)
    for (R_xlen_t cell = 0; cell < state.units[t].cells; ++cell) total += state.units[t].counts[cell] > 0;
  R_xlen_t **occupied = reinterpret_cast<R_xlen_t **>(R_alloc(unit_count, sizeof(R_xlen_t *)));
  R_xlen_t *occupied_count = reinterpret_cast<R_xlen_t *>(R_alloc(unit_count, sizeof(R_xlen_t)));
  R_xlen_t *all_cells = reinterpret_cast<R_xlen_t *>(R_alloc(total > 0 ? total : 1, sizeof(R_xlen_t)));
  std::uint64_t **place = reinterpret_cast<std::uint64_t **>(R_alloc(unit_count, sizeof(std::uint64_t *)));
  std::uint64_t *all = reinterpret_cast<std::uint64_t *>(R_alloc(total > 0 ? total : 1, sizeof(std::uint64_t)));
  R_xlen_t filled = 0;
  for (int t = 0; t < unit_count; ++t) {
    const Unit &u = state.units[t];
    occupied[t] = all_cells + filled;
    place[t] = all + filled;
    R_xlen_t found = 0;
    for (R_xlen_t cell = 0; cell < u.cells; ++cell) {
      if (!u.counts[cell]) continue;
      // The cell's string numbers, last key in the lowest bits.
      R_xlen_t local[kMostKeys];
      R_xlen_t rest = cell;
      for (int c = nkeys - 1; c >= 1; --c) {
        local[c] = rest & ((R_xlen_t(1) << u.bits[c]) - 1);
        rest >>= u.bits[c];
      }
      local[0] = rest;
      std::uint64_t number = 0;
      for (int c = 0; c < nkeys; ++c) {
        const R_xlen_t rank = state.cells[c] ? rank_of[c * unit_count + t][local[c]] : local[c];
        number = number * radix[c] + static_cast<std::uint64_t>(rank);
      }
      occupied[t][found] = cell;
      place[t][found] = number;
      ++found;
    }
    occupied_count[t] = found;
    filled += found;
  }
  std::uint64_t *sorted = reinterpret_cast<std::uint64_t *>(R_alloc(total > 0 ? total : 1, sizeof(std::uint64_t)));
  std::memcpy(sorted, all, sizeof(std::uint64_t) * total);
  std::sort(sorted, sorted + total);
  const R_xlen_t ng = std::unique(sorted, sorted + total) - sorted;
  // The groups' key values, from the ranks their numbers hold.
  SEXP values = PROTECT(Rf_allocVector(VECSXP, nkeys));
  for (int c = 0; c < nkeys; ++c) {
    std::uint64_t below = 1;
    for (int d = c + 1; d < nkeys; ++d) below *= radix[d];
    auto rank_of_group = [&](R_xlen_t g) { return static_cast<R_xlen_t>(sorted[g] / below % radix[c]); };
    if (!state.cells[c]) {
      SEXP column = PROTECT(Rf_allocVector(state.key_types[c], ng));
      int *value = TYPEOF(column) == LGLSXP ? LOGICAL(column) : INTEGER(column);
      for (R_xlen_t g = 0; g < ng; ++g) {
        const R_xlen_t rank = rank_of_group(g);
        value[g] = rank == 0 ? NA_INTEGER : static_cast<int>(state.low[c] + (rank - 1));
      }
      SET_VECTOR_ELT(values, c, column);
      UNPROTECT(1);
      continue;
    }
    SEXP by_rank = PROTECT(Rf_allocVector(STRSXP, distinct[c] + 1));
    SET_STRING_ELT(by_rank, 0, NA_STRING);
    for (int t = 0; t < unit_count; ++t) {
      const korvane::UnitStrings &u = state.units[t].strings[c];
      for (R_xlen_t l = 0; l < u.count; ++l) SET_STRING_ELT(by_rank, rank_of[c * unit_count + t][l], u.distinct[l]);
    }
    SEXP column = PROTECT(Rf_allocVector(STRSXP, ng));
    for (R_xlen_t g = 0; g < ng; ++g) SET_STRING_ELT(column, g, STRING_ELT(by_rank, rank_of_group(g)));
    SET_VECTOR_ELT(values, c, column);
    UNPROTECT(2);
  }
  SEXP lens = PROTECT(Rf_allocVector(INTSXP, ng));
  int *len = INTEGER(lens);
  std::memset(len, 0, sizeof(int) * static_cast<std::size_t>(ng));
  // Each unit's states folded into its groups' in unit order, that is in
  // row order. One state per group and column: units that meet groups of
  // their own (sorted keys) would leave a state per unit nearly all empty.
  const std::size_t cells = static_cast<std::size_t>(ng > 0 ? ng : 1) * width;
  Partial *grouped = reinterpret_cast<Partial *>(R_alloc(cells > 0 ? cells : 1, sizeof(Partial)));
  std::memset(grouped, 0, sizeof(Partial) * cells);
  for (int t = 0; t < unit_count; ++t) {
    const Unit &u = state.units[t];
    for (R_xlen_t l = 0; l < occupied_count[t]; ++l) {
      const R_xlen_t g = std::lower_bound(sorted, sorted + ng, place[t][l]) - sorted;
      const R_xlen_t cell = occupied[t][l];
      len[g] += u.counts[cell];
      for (int k = 0; k < width; ++k)
        combine_partials(grouped[g * width + k], u.states[cell * width + k], state.cols[k]);
    }
  }
  SEXP answers = PROTECT(Rf_allocVector(VECSXP, width));
  for (int k = 0; k < width; ++k)
    SET_VECTOR_ELT(answers, k, finish_partials(grouped, 1, ng, width, k, state.cols[k]));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, lens);
  SET_VECTOR_ELT(out, 2, answers);
  UNPROTECT(4);
  return out;
}

}  // namespace

// onepassaggregates(keys, cols, codes, narm): the order-free aggregates of
// the columns (one aggregate code and na.rm flag per column, see
// partial_kernel()) grouped by the list of keys (character or
// integer-coded vectors), in one pass over the rows. Returns list(values,
// lens, answers): each key's values by group (bare integers for an
// integer-coded key), the groups in the coded path's order (by each key in
// turn: NA first, then by value, strings by the bytes of their key forms),
// their sizes, and each column's answer as aggregategroups gives it. NULL
// when the coded path must decide: more than 4096 distinct strings in a key
// or 2^16 numbers in an integer key's range, a row unit's values spanning
// more than 2^18 cells or 2^22 states (cells times columns), strings marked
// as bytes or equal in form, more rows than an int counts, no rows.
extern "C" SEXP onepassaggregates(SEXP keys, SEXP cols_arg, SEXP codes, SEXP narm) {
  if (TYPEOF(keys) != VECSXP || XLENGTH(keys) < 1 || XLENGTH(keys) > kMostKeys ||
      TYPEOF(cols_arg) != VECSXP || TYPEOF(codes) != INTSXP || TYPEOF(narm) != LGLSXP ||
      XLENGTH(codes) != XLENGTH(cols_arg) || XLENGTH(narm) != XLENGTH(cols_arg) ||
      XLENGTH(cols_arg) > INT_MAX)
    Rf_error("onepassaggregates: keys must be a list of 1 to %d keys, and cols, codes and narm "
             "give one column, code and flag per aggregate", kMostKeys);
  const int nkeys = static_cast<int>(XLENGTH(keys));
  const R_xlen_t n = XLENGTH(VECTOR_ELT(keys, 0));
  for (int c = 0; c < nkeys; ++c) {
    SEXP key = VECTOR_ELT(keys, c);
    if ((TYPEOF(key) != STRSXP && !korvane::is_integer_coded(key)) || XLENGTH(key) != n)
      Rf_error("onepassaggregates: key %d is not a character or integer-coded vector of %lld values",
               c + 1, static_cast<long long>(n));
  }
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
      Rf_error("onepassaggregates: column %d does not fit aggregate %d or the keys' length", k + 1, code);
    if (ALTREP(col)) {
      SET_VECTOR_ELT(ordinary, k, korvane::ordinary_copy(col));
      col = VECTOR_ELT(ordinary, k);
    }
    cols[k] = partial_column(col, code, LOGICAL(narm)[k] == TRUE);
  }
  CallState state{};
  state.nrow = n;
  state.nkeys = nkeys;
  state.cols = cols;
  state.width = width;
  state.unit_count = korvane::chunk_count(n, kMinRowsPerUnit);
  // Reading a key may materialise an ALTREP vector: before any thread.
  for (int c = 0; c < nkeys; ++c) {
    SEXP key = VECTOR_ELT(keys, c);
    state.key_types[c] = TYPEOF(key);
    if (TYPEOF(key) == STRSXP) {
      state.cells[c] = STRING_PTR_RO(key);
    } else {
      state.values[c] = TYPEOF(key) == LGLSXP ? LOGICAL(key) : INTEGER(key);
      if (!key_numbers(state.values[c], n, state.unit_count, state.low[c], state.numbers[c])) {
        UNPROTECT(1);
        return R_NilValue;
      }
    }
  }
  state.units = reinterpret_cast<Unit *>(R_alloc(state.unit_count, sizeof(Unit)));
  for (int t = 0; t < state.unit_count; ++t) new (&state.units[t]) Unit();
  SEXP answer = R_ExecWithCleanup(aggregate_in_one_pass, &state, release_call, &state);
  UNPROTECT(1);
  return answer;
}
