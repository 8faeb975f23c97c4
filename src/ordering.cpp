// Ordering and run detection: reorder permutes a table's rows in place,
// duplist reports where runs of equal rows begin, and countingcharacterorder
// orders strings by a level list with a counting sort that finds each
// string's level through its scratch slot.
#include "korvane.h"
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>

namespace {

// Row numbers crossing the boundary are 1-based. NA_INTEGER is the most
// negative int, so this one unsigned comparison rejects it along with 0,
// negatives and numbers past the last row.
inline bool is_row_number(int row, R_xlen_t nrow) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(row) - 1) <
         static_cast<std::uint64_t>(nrow);
}

// Raised only once nothing native is left to release.
[[noreturn]] void raise_bad_row_number(R_xlen_t position, int row,
                                       R_xlen_t nrow) {
  if (row == NA_INTEGER)
    Rf_error("order holds NA at position %lld; it must hold row numbers in "
             "1..%lld",
             static_cast<long long>(position + 1),
             static_cast<long long>(nrow));
  Rf_error("order holds %d at position %lld, outside the row numbers 1..%lld",
           row, static_cast<long long>(position + 1),
           static_cast<long long>(nrow));
}

// Least rows per thread for the row loops, measured on a 15-core machine:
// waking a sleeping worker costs 20-50 microseconds there, and the first
// column's gather also faults in the fresh buffer's pages, which threads do
// no faster than one; a table of 336,776 rows was slower on 5 threads than
// on one. A random gather moves a row in about 2.5 ns, the sequential copy
// back in well under 1 ns.
constexpr R_xlen_t kMinGatherRows = R_xlen_t(1) << 18;
constexpr R_xlen_t kMinCopyRows = R_xlen_t(1) << 18;

// ---------------------------------------------------------------------------
// reorder

// Cells of the types the library copies are 4 or 8 bytes wide.
constexpr std::size_t kWidestCell = 8;

// One column to permute: where its cells are and how wide they are.
struct ColumnCells {
  void *cells;
  int width;
};

// Gathers the column's cells into the buffer in the given order. With
// kCheckRows every element of order is tested on the way; the return value is
// the first position holding something that is not a row number, or nrow when
// all are good. The minimum makes the answer independent of the thread count.
template <typename Cell, bool kCheckRows>
R_xlen_t gather_rows(Cell *buffer, const Cell *column, const int *order,
                     R_xlen_t nrow) {
  std::atomic<R_xlen_t> first_bad{nrow};
  korvane::parallel_chunks(nrow, kMinGatherRows, [&](R_xlen_t begin, R_xlen_t end, int) {
    R_xlen_t chunk_bad = nrow;
    for (R_xlen_t i = begin; i < end; ++i) {
      const int row = order[i];
      if (kCheckRows && !is_row_number(row, nrow)) {
        if (i < chunk_bad) chunk_bad = i;
        continue;
      }
      buffer[i] = column[row - 1];
    }
    if (kCheckRows && chunk_bad < nrow) {
      R_xlen_t seen = first_bad.load();
      while (chunk_bad < seen && !first_bad.compare_exchange_weak(seen, chunk_bad)) {
      }
    }
  });
  return first_bad.load();
}

template <typename Cell>
void copy_rows_back(Cell *column, const Cell *buffer, R_xlen_t nrow) {
  korvane::parallel_chunks(nrow, kMinCopyRows, [&](R_xlen_t begin, R_xlen_t end, int) {
    for (R_xlen_t i = begin; i < end; ++i) column[i] = buffer[i];
  });
}

// Permutes one column through the buffer. Returns the first bad position of
// order when asked to check it (nothing is written back then), else nrow.
template <typename Cell>
R_xlen_t permute_column(const ColumnCells &column, void *buffer,
                        const int *order, R_xlen_t nrow, bool check_rows) {
  Cell *cells = static_cast<Cell *>(column.cells);
  Cell *scratch = static_cast<Cell *>(buffer);
  if (check_rows) {
    const R_xlen_t bad = gather_rows<Cell, true>(scratch, cells, order, nrow);
    if (bad < nrow) return bad;
  } else {
    gather_rows<Cell, false>(scratch, cells, order, nrow);
  }
  // Character and list cells are references this very vector already holds,
  // only moved among its own cells, so they need no write barrier (cell copy).
  copy_rows_back(cells, scratch, nrow);
  return nrow;
}

R_xlen_t permute_cells(const ColumnCells &column, void *buffer,
                       const int *order, R_xlen_t nrow, bool check_rows) {
  if (column.width == 4)
    return permute_column<std::int32_t>(column, buffer, order, nrow,
                                        check_rows);
  return permute_column<std::int64_t>(column, buffer, order, nrow, check_rows);
}

// The same vector may sit in a table twice, and order may itself be one of
// the columns (or share its cells). Each distinct set of cells is permuted
// once, and the one that order reads is permuted last. Returns how many
// columns remain to be permuted.
R_xlen_t plan_column_pass(ColumnCells *columns, R_xlen_t ncol,
                          const void *order_cells) {
  std::sort(columns, columns + ncol,
            [](const ColumnCells &a, const ColumnCells &b) {
              return std::less<void *>()(a.cells, b.cells);
            });
  R_xlen_t distinct = 0;
  for (R_xlen_t j = 0; j < ncol; ++j)
    if (distinct == 0 || columns[distinct - 1].cells != columns[j].cells)
      columns[distinct++] = columns[j];
  for (R_xlen_t j = 0; j + 1 < distinct; ++j)
    if (columns[j].cells == order_cells) {
      std::swap(columns[j], columns[distinct - 1]);
      break;
    }
  return distinct;
}

// ---------------------------------------------------------------------------
// duplist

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
    if (!is_row_number(row, nrow)) return;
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
  if (!kStoredOrder && kCheck && !is_row_number(order[from - 1], nrow)) {
    *first_bad = from - 1;
    return 0;
  }
  R_xlen_t count = 0;
  R_xlen_t previous = row_at<kStoredOrder>(order, from - 1);
  for (R_xlen_t p = from; p < to; ++p) {
    if (!kStoredOrder) {
      if (p + kPrefetchDistance < to)
        keys.prefetch_row(order[p + kPrefetchDistance], nrow);
      if (kCheck && !is_row_number(order[p], nrow)) {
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
    if (first_bad < nrow) raise_bad_row_number(first_bad, order[first_bad], nrow);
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
  if (first_bad < nrow) raise_bad_row_number(first_bad, order[first_bad], nrow);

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

// ---------------------------------------------------------------------------
// countingcharacterorder

// While a call runs, each level string's scratch slot holds the level's
// index as an offset from the most negative slot value. The host keeps small
// non-negative hash values there and other code small marks, so a slot
// outside this band belongs to a string that is not a level of this call.
// The counters sit in native arrays indexed by level rather than in the
// slots themselves: x is read through the slots once, into level indices,
// and the counting and placing passes run on those after the restore, on
// several threads when x is long.
constexpr R_xlen_t kLevelBase = std::numeric_limits<R_xlen_t>::min();

// The level index of a string, if its slot holds one below `limit`.
inline bool level_of(SEXP string, R_xlen_t limit, R_xlen_t *level) {
  const std::uint64_t offset =
      static_cast<std::uint64_t>(korvane::scratch_slot(string)) -
      static_cast<std::uint64_t>(kLevelBase);
  if (offset >= static_cast<std::uint64_t>(limit)) return false;
  *level = static_cast<R_xlen_t>(offset);
  return true;
}

// What broke the caller's guarantees while the slots were in use; reported
// only after the restore.
enum class CountingFault { none, repeated_level, string_not_in_levels };

struct CountingOutcome {
  CountingFault fault;
  R_xlen_t where;  // 0-based index into charlevels or x
};

// Runs while the slots hold level indices: nothing here allocates, raises or
// calls into the host beyond reading and writing scratch slots. Each string
// of x is turned into its level's index once, so the placing passes after
// the restore never touch the strings again.
CountingOutcome number_by_level(const SEXP *strings, R_xlen_t n,
                                const SEXP *levels, R_xlen_t nlev, int *keys) {
  for (R_xlen_t j = 0; j < nlev; ++j) {
    R_xlen_t earlier;
    if (level_of(levels[j], j, &earlier))
      return {CountingFault::repeated_level, j};
    korvane::set_scratch_slot(levels[j], kLevelBase + j);
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    R_xlen_t level;
    if (!level_of(strings[i], nlev, &level))
      return {CountingFault::string_not_in_levels, i};
    keys[i] = static_cast<int>(level);
  }
  return {CountingFault::none, 0};
}

// Strings per thread below which placing runs on one thread: both passes
// are random writes bound by memory, and two threads barely beat one before
// this.
constexpr R_xlen_t kPlacingChunk = R_xlen_t(1) << 18;

// Stable counting placement of 1-based positions by level. x is cut into
// contiguous chunks, one per thread; each chunk counts its own levels, the
// counts are laid out level by level and chunk by chunk, and each chunk then
// hands out its places in its own order. That is the one-pass stable order
// whatever the number of chunks. Pure memory work: the counts come from
// R_alloc before the threads start.
void place_by_level(const int *keys, R_xlen_t n, R_xlen_t nlev, int *result) {
  // Fixed once: the two passes must cut x the same way.
  const int chunks = korvane::chunk_count(n, kPlacingChunk);
  const std::size_t cells = static_cast<std::size_t>(chunks) * nlev;
  R_xlen_t *next = reinterpret_cast<R_xlen_t *>(R_alloc(cells, sizeof(R_xlen_t)));
  std::fill(next, next + cells, 0);
  const R_xlen_t step = n / chunks;
  auto chunk_end = [=](int c) { return c + 1 == chunks ? n : step * (c + 1); };

  korvane::parallel_items(chunks, 1, [&](R_xlen_t item) {
    const int c = static_cast<int>(item);
    // Bounds in locals: the counts are R_xlen_t too, so the compiler would
    // otherwise reread captured bounds after every increment.
    R_xlen_t *counts = next + static_cast<std::size_t>(c) * nlev;
    const R_xlen_t from = step * c, to = chunk_end(c);
    for (R_xlen_t i = from; i < to; ++i) ++counts[keys[i]];
  });
  R_xlen_t running = 0;
  for (R_xlen_t j = 0; j < nlev; ++j)
    for (int c = 0; c < chunks; ++c) {
      R_xlen_t &slot = next[static_cast<std::size_t>(c) * nlev + j];
      const R_xlen_t count = slot;
      slot = running;
      running += count;
    }
  // A forward walk writes each level's block upwards, which the memory
  // system takes better than the mirror-image backward walk.
  korvane::parallel_items(chunks, 1, [&](R_xlen_t item) {
    const int c = static_cast<int>(item);
    R_xlen_t *places = next + static_cast<std::size_t>(c) * nlev;
    const R_xlen_t from = step * c, to = chunk_end(c);
    for (R_xlen_t i = from; i < to; ++i)
      result[places[keys[i]]++] = static_cast<int>(i + 1);
  });
}

}  // namespace

extern "C" {

SEXP reorder(SEXP kv, SEXP order) {
  korvane::ensure_type_tables();
  if (TYPEOF(kv) != VECSXP || XLENGTH(kv) == 0)
    Rf_error("kv is not a list of one or more columns");
  const R_xlen_t ncol = XLENGTH(kv);
  const R_xlen_t nrow = Rf_xlength(VECTOR_ELT(kv, 0));
  if (Rf_xlength(order) != nrow)
    Rf_error("logical error nrow(kv)!=length(order)");
  if (TYPEOF(order) != INTSXP)
    Rf_error("order is a %s vector; it must be integer row numbers",
             Rf_type2char(TYPEOF(order)));

  R_xlen_t first_untyped = -1;
  for (R_xlen_t j = 0; j < ncol && first_untyped < 0; ++j)
    if (korvane::cell_width(VECTOR_ELT(kv, j)) == 0) first_untyped = j;

  // Everything that can allocate or raise on the host's side happens before
  // the buffer exists.
  ColumnCells *columns = nullptr;
  const void *order_cells = nullptr;
  if (first_untyped < 0) {
    for (R_xlen_t j = 1; j < ncol; ++j)
      if (XLENGTH(VECTOR_ELT(kv, j)) != nrow)
        Rf_error("column %lld has %lld rows but column 1 has %lld",
                 static_cast<long long>(j + 1),
                 static_cast<long long>(XLENGTH(VECTOR_ELT(kv, j))),
                 static_cast<long long>(nrow));
    if (nrow > 0) {
      columns = reinterpret_cast<ColumnCells *>(
          R_alloc(ncol, sizeof(ColumnCells)));
      for (R_xlen_t j = 0; j < ncol; ++j) {
        // Columns shared with another object, ALTREP columns and session
        // constants are swapped for copies of the table's own before
        // anything moves; owned columns are permuted where they are.
        SEXP column = korvane::owned_column(kv, j);
        columns[j] = {DATAPTR(column), korvane::cell_width(column)};
      }
      order_cells = DATAPTR_RO(order);
    }
  }

  // One buffer of the widest cell serves every column in turn.
  void *buffer = nullptr;
  if (nrow > 0) {
    buffer = std::calloc(static_cast<std::size_t>(nrow), kWidestCell);
    if (!buffer)
      Rf_error("unable to allocate temporary working memory for reordering "
               "korvane");
  }
  if (first_untyped >= 0) {
    std::free(buffer);
    Rf_error("don't know how to reorder type %d of column %d. Please send "
             "this message to maintainer('korvane')",
             TYPEOF(VECTOR_ELT(kv, first_untyped)),
             static_cast<int>(first_untyped + 1));
  }
  if (nrow == 0) return R_NilValue;

  const int *rows = static_cast<const int *>(order_cells);
  const R_xlen_t distinct = plan_column_pass(columns, ncol, order_cells);
  // The first column's gather reads every element of order before any cell
  // is written back, so a bad element leaves the whole table as it was.
  const R_xlen_t bad = permute_cells(columns[0], buffer, rows, nrow, true);
  if (bad < nrow) {
    const int row = rows[bad];
    std::free(buffer);
    raise_bad_row_number(bad, row, nrow);
  }
  for (R_xlen_t j = 1; j < distinct; ++j)
    permute_cells(columns[j], buffer, rows, nrow, false);
  std::free(buffer);
  return R_NilValue;
}

SEXP duplist(SEXP keycols, SEXP runstarts, SEXP runcount, SEXP order) {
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

SEXP countingcharacterorder(SEXP x, SEXP charlevels) {
  if (TYPEOF(x) != STRSXP) Rf_error("x is not character");
  if (TYPEOF(charlevels) != STRSXP) Rf_error("charlevels is not character");
  const R_xlen_t n = XLENGTH(x);
  const R_xlen_t nlev = XLENGTH(charlevels);
  if (n > INT_MAX)
    Rf_error("x has %lld strings; the order is integer positions",
             static_cast<long long>(n));
  SEXP result = PROTECT(Rf_allocVector(INTSXP, n));
  if (n == 0) {
    UNPROTECT(1);
    return result;
  }
  if (nlev > INT_MAX)
    Rf_error("charlevels has %lld strings, more than %d",
             static_cast<long long>(nlev), INT_MAX);
  // Reaching the strings of an ALTREP vector can allocate, so it happens
  // before the first slot is written; so does every other allocation.
  const SEXP *strings = STRING_PTR_RO(x);
  const SEXP *levels = nlev > 0 ? STRING_PTR_RO(charlevels) : nullptr;
  int *keys = reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
  const korvane::ScratchSlotRecord saved =
      korvane::record_scratch_slots(levels, nlev);

  const CountingOutcome outcome =
      number_by_level(strings, n, levels, nlev, keys);

  // Clear every level's slot (some held 0 before), then put back the values
  // the host kept in the others.
  for (R_xlen_t j = 0; j < nlev; ++j) korvane::set_scratch_slot(levels[j], 0);
  korvane::restore_scratch_slots(saved);

  switch (outcome.fault) {
    case CountingFault::none:
      break;
    case CountingFault::repeated_level:
      Rf_error("charlevels repeats a string (at %lld); levels must be distinct",
               static_cast<long long>(outcome.where + 1));
    case CountingFault::string_not_in_levels:
      Rf_error("string %lld of x is not in charlevels",
               static_cast<long long>(outcome.where + 1));
  }
  place_by_level(keys, n, nlev, INTEGER(result));
  UNPROTECT(1);
  return result;
}

}  // extern "C"
