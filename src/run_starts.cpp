// Run starts: `duplist` reports the 1-based positions where runs of equal
// key rows begin, walking the rows in stored order or through an order
// vector, on several threads for long walks with the same answer as one.
#include "korvane.h"
#include "parallel.h"
#include "row_numbers.h"

#include <algorithm>
#include <climits>

namespace {

// Key columns compared from the last one. The pointers of the last few are
// kept at hand; wider keys reach the rest through the list, which costs a
// call per cell but only once the cached columns have all compared equal.
constexpr R_xlen_t kCachedKeyColumns = 64;

// How many positions of the walk ahead a row is asked for.
constexpr R_xlen_t kPrefetchDistance = 32;

struct KeyColumns {
  SEXP list;
  R_xlen_t ncol;
  R_xlen_t ncached;
  const int *cached[kCachedKeyColumns];  // cached[k] is column ncol - 1 - k

  // Rows reached through an order are scattered over the columns; asking
  // for them a little ahead lets the memory fetches overlap instead of
  // waiting on each in turn. Only the columns compared first are fetched.
  void prefetch_row(int row, R_xlen_t nrow) const {
#if defined(__GNUC__)
    if (!korvane::names_a_row(row, nrow)) return;
    for (R_xlen_t k = 0; k < ncached && k < 2; ++k)
      __builtin_prefetch(cached[k] + (row - 1));
#else
    (void)row;
    (void)nrow;
#endif
  }

  bool rows_equal(R_xlen_t a, R_xlen_t b) const {
    for (R_xlen_t k = 0; k < ncached; ++k)
      if (cached[k][a] != cached[k][b]) return false;
    for (R_xlen_t j = ncol - 1 - ncached; j >= 0; --j) {
      // Every column's cells were reached once before the walk, so this
      // allocates nothing even for an ALTREP column.
      const int *cells = INTEGER_RO(VECTOR_ELT(list, j));
      if (cells[a] != cells[b]) return false;
    }
    return true;
  }
};

// Row of walk position p (0-based): p itself in stored order, else the row
// that order names there.
template <bool kStoredOrder>
inline R_xlen_t row_at(const int *order, R_xlen_t p) {
  return kStoredOrder ? p : static_cast<R_xlen_t>(order[p]) - 1;
}

// Scans walk positions [from, to), from >= 1, for rows that differ from the
// row before them. With kWrite the 1-based positions go to starts[0], [1], ...;
// otherwise they are only counted. With kCheck every element of order that
// the scan reads is tested first; the first bad position, if any, is put in
// *first_bad and the scan stops. Returns the number of starts found.
template <bool kStoredOrder, bool kWrite, bool kCheck>
R_xlen_t scan_run_starts(const KeyColumns &keys, const int *order,
                         R_xlen_t nrow, R_xlen_t from, R_xlen_t to,
                         int *starts, R_xlen_t *first_bad) {
  if (!kStoredOrder && kCheck && !korvane::names_a_row(order[from - 1], nrow)) {
    *first_bad = from - 1;
    return 0;
  }
  R_xlen_t count = 0;
  R_xlen_t previous = row_at<kStoredOrder>(order, from - 1);
  for (R_xlen_t p = from; p < to; ++p) {
    if (!kStoredOrder) {
      if (p + kPrefetchDistance < to)
        keys.prefetch_row(order[p + kPrefetchDistance], nrow);
      if (kCheck && !korvane::names_a_row(order[p], nrow)) {
        *first_bad = p;
        return count;
      }
    }
    const R_xlen_t row = row_at<kStoredOrder>(order, p);
    if (!keys.rows_equal(row, previous)) {
      if (kWrite) starts[count] = static_cast<int>(p + 1);
      ++count;
    }
    previous = row;
  }
  return count;
}

// Most chunks one walk is split into for the threads, and the least walk
// positions each gets: a walk through an order waits on scattered reads, a
// walk in stored order streams and needs far more positions to be worth a
// thread. Split, the walk is read twice (count, then write), so fewer than
// kMinWalkChunks threads lose to the one-pass walk on one thread.
constexpr int kMaxWalkChunks = 256;
constexpr int kMinWalkChunks = 4;
constexpr R_xlen_t kMinWalkPositions = R_xlen_t(1) << 15;
constexpr R_xlen_t kMinStoredWalkPositions = R_xlen_t(1) << 18;

// Fills starts with the 1-based run start positions and returns their count,
// or raises for an element of order that is not a row number. Long walks are
// split into chunks: the threads first count the starts of their chunks
// (testing order on the way), then, knowing where each chunk's starts begin,
// write them; so no cell beyond the count is ever written, and the answer is
// the same for any number of threads.
template <bool kStoredOrder>
R_xlen_t find_run_starts(const KeyColumns &keys, const int *order,
                         R_xlen_t nrow, int *starts) {
  starts[0] = 1;
  if (nrow == 0) return 1;
  R_xlen_t first_bad = nrow;
  // The columns past the cached ones are reached through the host, which no
  // thread but the host's may call. The chunks are fixed here, once, because
  // both passes must cut the walk the same way.
  int chunks = 1;
  if (keys.ncol <= kCachedKeyColumns)
    chunks = std::min(
        korvane::chunk_count(nrow - 1, kStoredOrder ? kMinStoredWalkPositions
                                                    : kMinWalkPositions),
        kMaxWalkChunks);
  if (chunks < kMinWalkChunks) chunks = 1;
  if (chunks == 1) {
    const R_xlen_t found = scan_run_starts<kStoredOrder, true, true>(
        keys, order, nrow, 1, nrow, starts + 1, &first_bad);
    if (first_bad < nrow) korvane::raise_bad_order_element(first_bad, order[first_bad], nrow);
    return 1 + found;
  }

  R_xlen_t chunk_found[kMaxWalkChunks];
  R_xlen_t chunk_bad[kMaxWalkChunks];
  const R_xlen_t positions = nrow - 1;
  auto chunk_from = [&](int c) { return 1 + positions * c / chunks; };
  korvane::parallel_items(chunks, 1, [&](R_xlen_t item) {
    const int c = static_cast<int>(item);
    chunk_bad[c] = nrow;
    chunk_found[c] = scan_run_starts<kStoredOrder, false, true>(
        keys, order, nrow, chunk_from(c), chunk_from(c + 1), nullptr,
        &chunk_bad[c]);
  });
  for (int c = 0; c < chunks; ++c) first_bad = std::min(first_bad, chunk_bad[c]);
  if (first_bad < nrow) korvane::raise_bad_order_element(first_bad, order[first_bad], nrow);

  R_xlen_t chunk_offset[kMaxWalkChunks];
  R_xlen_t total = 1;
  for (int c = 0; c < chunks; ++c) {
    chunk_offset[c] = total;
    total += chunk_found[c];
  }
  korvane::parallel_items(chunks, 1, [&](R_xlen_t item) {
    const int c = static_cast<int>(item);
    R_xlen_t unused = nrow;
    scan_run_starts<kStoredOrder, true, false>(
        keys, order, nrow, chunk_from(c), chunk_from(c + 1),
        starts + chunk_offset[c], &unused);
  });
  return total;
}

}  // namespace

extern "C" SEXP duplist(SEXP keycols, SEXP runstarts, SEXP runcount, SEXP order) {
  if (TYPEOF(keycols) != VECSXP || XLENGTH(keycols) == 0)
    Rf_error("keycols is not a list of one or more columns");
  KeyColumns keys;
  keys.list = keycols;
  keys.ncol = XLENGTH(keycols);
  keys.ncached = std::min(keys.ncol, kCachedKeyColumns);
  const R_xlen_t nrow = Rf_xlength(VECTOR_ELT(keycols, 0));
  for (R_xlen_t j = 0; j < keys.ncol; ++j) {
    SEXP column = VECTOR_ELT(keycols, j);
    if (!korvane::is_integer_coded(column))
      Rf_error("column %lld of keycols is %s; it must hold 4-byte integers "
               "(integer, logical or factor)",
               static_cast<long long>(j + 1), Rf_type2char(TYPEOF(column)));
    if (XLENGTH(column) != nrow)
      Rf_error("column %lld of keycols has %lld rows but column 1 has %lld",
               static_cast<long long>(j + 1),
               static_cast<long long>(XLENGTH(column)),
               static_cast<long long>(nrow));
    // Reaching the cells now means the walk itself never allocates.
    const int *cells = INTEGER_RO(column);
    const R_xlen_t from_last = keys.ncol - 1 - j;
    if (from_last < keys.ncached) keys.cached[from_last] = cells;
  }
  if (nrow > INT_MAX)
    Rf_error("keycols has %lld rows; run starts are integer positions",
             static_cast<long long>(nrow));
  const R_xlen_t room = nrow > 0 ? nrow : 1;
  // The results are written in place, which an ALTREP vector (such as 1:n)
  // would not show consistently afterwards.
  if (TYPEOF(runstarts) != INTSXP || ALTREP(runstarts) ||
      XLENGTH(runstarts) < room)
    Rf_error("runstarts must be an ordinary integer vector with room for %lld "
             "cells",
             static_cast<long long>(room));
  if (TYPEOF(runcount) != INTSXP || ALTREP(runcount) || XLENGTH(runcount) < 1)
    Rf_error("runcount must be an ordinary integer vector of at least one "
             "cell");
  if (TYPEOF(order) != INTSXP || XLENGTH(order) < 1)
    Rf_error("order must be -1 or an integer vector of row numbers");
  const int *rows = INTEGER_RO(order);
  const bool stored_order = rows[0] == -1;
  if (!stored_order && XLENGTH(order) < nrow)
    Rf_error("order has %lld elements but keycols has %lld rows",
             static_cast<long long>(XLENGTH(order)),
             static_cast<long long>(nrow));

  int *starts = INTEGER(runstarts);
  int *count = INTEGER(runcount);
  const R_xlen_t runs =
      stored_order ? find_run_starts<true>(keys, rows, nrow, starts)
                   : find_run_starts<false>(keys, rows, nrow, starts);
  count[0] = static_cast<int>(runs);
  return R_NilValue;
}
