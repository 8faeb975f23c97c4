// Keyed search and matching: the search of each row of one table in the
// sorted key of another (binarysearch), and the positions of values in sorted
// integer or character vectors (sortedintegermatch, sortedstringmatch). All
// three only read their inputs and write the caller's result vectors.
#include "batch_search.h"
#include "korvane.h"
#include "parallel.h"

#include <climits>
#include <cstdint>

namespace {

// Searches taken side by side (see integer_lower_bounds, KeySearch::rows).
constexpr int kBatch = 16;
// The least work (batches) each thread gets: a batch of searches in a large key takes a few microseconds, so 64
// of them are worth a thread.
constexpr R_xlen_t kMinBatchesPerThread = 64;

using korvane::is_integer_coded;
using korvane::kInterruptStride;

// Runs body(b) for every work item b below n, spread over threads, with an interrupt
// check between blocks. body must not touch the R API and must give each b
// results of its own, so the outcome is the same on any number of threads.
template <typename Body>
void for_each_independent(R_xlen_t n, const Body &body) {
  for (R_xlen_t start = 0; start < n; start += kInterruptStride) {
    const R_xlen_t end = n - start > kInterruptStride ? start + kInterruptStride : n;
    korvane::parallel_chunks(end - start, kMinBatchesPerThread,
                             [&](R_xlen_t first, R_xlen_t last, int) {
                               for (R_xlen_t b = start + first; b < start + last; ++b) body(b);
                             });
    if (end < n) R_CheckUserInterrupt();
  }
}

// The lower bounds of values[0, count), count <= Batch, in sorted[0, n), by
// signed 32-bit comparison, in pos.
template <int Batch>
void integer_lower_bounds(const int *sorted, int n, const int *values,
                          int *pos, int count) {
  korvane::Bisection<int> search[Batch];
  for (int g = 0; g < count; ++g) search[g] = {-1, n, -1};
  korvane::lower_bounds_side_by_side<Batch>(
      search, count, [sorted](int, int mid) { return sorted[mid]; },
      [values](int g, int cell) { return cell < values[g]; });
  for (int g = 0; g < count; ++g) pos[g] = search[g].upper;
}

void require_negative_na_integer() {
  if (NA_INTEGER > 0)
    Rf_error("expected internal value of NA_INTEGER %d to be negative",
             NA_INTEGER);
}

// Cells of a logical or integer vector; an ALTREP vector is materialised.
inline const int *integer_cells(SEXP x) {
  return static_cast<const int *>(DATAPTR_RO(x));
}

// Length of a vector that is searched with int bounds.
int searchable_length(SEXP x, const char *routine, const char *what) {
  const R_xlen_t n = Rf_xlength(x);
  if (n > INT_MAX)
    Rf_error("%s: %s has %lld cells; at most %d can be searched", routine,
             what, static_cast<long long>(n), INT_MAX);
  return static_cast<int>(n);
}

// A result vector the caller allocated: written in place, so it must be a
// plain integer vector with room for every cell to be written.
int *result_cells(SEXP x, R_xlen_t needed, const char *routine,
                  const char *what) {
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) < needed)
    Rf_error("%s: %s must be an integer vector with at least %lld cells",
             routine, what, static_cast<long long>(needed));
  if (ALTREP(x))
    Rf_error("%s: %s is written in place and must not be an ALTREP vector",
             routine, what);
  return INTEGER(x);
}

// A flag or no-match value: the first cell of a logical or integer vector.
const int *first_cell(SEXP x, const char *routine, const char *what) {
  if (!is_integer_coded(x) || Rf_xlength(x) < 1)
    Rf_error("%s: %s must be a logical or integer vector with at least one cell",
             routine, what);
  return integer_cells(x);
}

// ---------------------------------------------------------------------------
// binarysearch

// How a key column pair fares in the type tests, decided once per call; the
// error itself is raised only when a row's search reaches the column.
enum KeyState { kKeyValid, kKeyNotInteger, kKeyTypesDiffer };

struct KeyColumn {
  const int *icells;  // only set when the column of i is integer-coded
  const int *xcells;  // only set when the pair is valid
  KeyState state;
  int itype;
  int icol, xcol;  // 0-based positions as the caller passed them
  SEXP ivec, xvec;
};

[[noreturn]] void raise_key_error(const KeyColumn &key) {
  if (key.state == kKeyNotInteger)
    Rf_error("only types internally integer are allowed in key. Type %d found",
             key.itype);
  Rf_error("column %d of x has different type to column %d of i", key.xcol,
           key.icol);
}

// Where one row's search stands within the current key column.
enum Stage { kDone, kFinding, kFound, kMissed };

struct RowState {
  int lower, upper;            // exclusive bounds of the candidate rows
  int startlower, startupper;  // the range the current key column began with
  int value;                   // the row's value in the current key column
  int hit;                     // a row of x equal to value, once found
  Stage stage;
};

// The three-way search of one key column: a cell equal to the row's value
// stops the row's search there.
struct FindValue {
  static constexpr bool kMayHit = true;
  const int *xc;
  const RowState *row;
  int read(int, int mid) const { return xc[mid]; }
  korvane::Side side(int g, int xv) const {
    return xv == row[g].value ? korvane::Side::kHit
           : xv < row[g].value ? korvane::Side::kBelow
                               : korvane::Side::kAbove;
  }
};

// The rows of one batch as their search goes along, and where their
// answers go.
template <int Batch>
struct RowBatch {
  RowState row[Batch];
  int count;
  int searching;  // rows not yet done
  int *first, *last, *carried;

  void finish(RowState &s) {
    s.stage = kDone;
    --searching;
  }

  // Runs one bisection for every row at the given stage, from the bounds
  // start(row) gives, and hands each row its finished bisection through
  // keep(row, bisection). search(bisections) runs them; rows at other
  // stages take closed bounds, so they read nothing.
  template <class Start, class Search, class Keep>
  void bisect_rows_at(Stage stage, Start start, Search search, Keep keep) {
    korvane::Bisection<int> bisection[Batch];
    for (int g = 0; g < count; ++g)
      bisection[g] = row[g].stage == stage ? start(row[g])
                                           : korvane::Bisection<int>{0, 0, -1};
    search(bisection);
    for (int g = 0; g < count; ++g)
      if (row[g].stage == stage) keep(row[g], bisection[g]);
  }
};

struct KeySearch {
  const KeyColumn *keys;
  int k;
  int nx;
  // Read at every roll considered, so that a flag vector that is also a
  // result vector reads as the row order leaves it.
  const int *rollforward;
  const int *rollwithin;

  // Searches rows r0 to r0 + count - 1 of i (count <= Batch), row g from
  // the exclusive lower bound lower_start[g], the upper bound being nrow(x).
  // Each row reads exactly the cells that its own search reads; only the
  // order of the reads of different rows interleaves. A match or roll is
  // left in first[g]/last[g], which stay as given otherwise; the bound for
  // the next row goes into carried[g], which an empty start or k = 0 leave
  // alone. Returns the key column whose type test failed, or -1; a batch of
  // more than one row must only be searched once every key column is known
  // to pass, so that no row can fail.
  template <int Batch>
  int rows(R_xlen_t r0, int batch_rows, const int *lower_start, int *first,
           int *last, int *carried) const {
    RowBatch<Batch> batch;
    // A batch of one is the row-at-a-time search; a constant count lets the
    // compiler drop the batch loops there.
    batch.count = Batch == 1 ? 1 : batch_rows;
    batch.first = first;
    batch.last = last;
    batch.carried = carried;
    start_rows(batch, lower_start);
    for (int j = 0; j < k && batch.searching > 0; ++j) {
      const int failed = take_key_values(batch, r0, j);
      if (failed >= 0) return failed;
      const int *xc = keys[j].xcells;
      const bool last_column = j == k - 1;
      find_values(batch, xc);
      settle_misses(batch, last_column);
      find_run_ends(batch, xc);
      settle_hits(batch, last_column);
    }
    return -1;
  }

  // Every row starts on the whole of x above its lower bound; with no key
  // columns that range is the answer.
  template <int Batch>
  void start_rows(RowBatch<Batch> &batch, const int *lower_start) const {
    batch.searching = 0;
    for (int g = 0; g < batch.count; ++g) {
      RowState &s = batch.row[g];
      s.lower = lower_start[g];
      s.upper = nx;
      s.stage = kDone;
      if (k == 0) {
        if (s.lower < nx - 1) {
          batch.first[g] = s.lower + 2;
          batch.last[g] = nx;
        }
      } else if (s.lower < nx - 1) {  // else an empty start: nothing is read
        s.stage = kFinding;
        ++batch.searching;
      }
    }
  }

  // Each row still searching takes its value in key column j; a missing
  // value ends the row's search. Returns j if the column fails its type
  // test when a row reaches it, else -1.
  template <int Batch>
  int take_key_values(RowBatch<Batch> &batch, R_xlen_t r0, int j) const {
    const KeyColumn &key = keys[j];
    for (int g = 0; g < batch.count; ++g) {
      RowState &s = batch.row[g];
      if (s.stage == kDone) continue;
      s.startlower = s.lower;
      s.startupper = s.upper;
      if (key.state == kKeyNotInteger) return j;
      s.value = key.icells[r0 + g];
      if (s.value == NA_INTEGER) {
        batch.carried[g] = s.startlower;
        batch.finish(s);
        continue;
      }
      if (key.state != kKeyValid) return j;
    }
    return -1;
  }

  // A three-way bisection of every row's range: it ends on a cell equal to
  // the value (found) or with the bounds either side of it (missed).
  template <int Batch>
  static void find_values(RowBatch<Batch> &batch, const int *xc) {
    batch.bisect_rows_at(
        kFinding,
        [](const RowState &s) { return korvane::Bisection<int>{s.lower, s.upper, -1}; },
        [&batch, xc](korvane::Bisection<int> *search) {
          korvane::bisect_side_by_side<Batch, korvane::Reads::kInline>(
              search, batch.count, FindValue{xc, batch.row});
        },
        [](RowState &s, const korvane::Bisection<int> &found) {
          s.lower = found.lower;
          s.upper = found.upper;
          s.hit = found.hit;
          s.stage = s.hit >= 0 ? kFound : kMissed;
        });
  }

  // A miss: lower and upper now sit just below and just above the value.
  // On the last key column the row may roll to the row below.
  template <int Batch>
  void settle_misses(RowBatch<Batch> &batch, bool last_column) const {
    for (int g = 0; g < batch.count; ++g) {
      RowState &s = batch.row[g];
      if (s.stage != kMissed) continue;
      batch.finish(s);
      if (!last_column) {
        batch.carried[g] = s.lower;
        continue;
      }
      if (rolls(s)) {
        batch.first[g] = batch.last[g] = s.lower + 1;
        batch.carried[g] = s.lower - 1;
      } else {
        batch.carried[g] = s.lower;
      }
    }
  }

  bool rolls(const RowState &s) const {
    return s.lower > s.startlower &&
           (*rollforward != 0 || (s.upper < s.startupper && *rollwithin != 0));
  }

  // A hit: the range is sorted, so inside it every cell above the run is
  // greater than the value and every cell below is less, and equality
  // alone finds the run's two ends, each searched from the hit.
  template <int Batch>
  static void find_run_ends(RowBatch<Batch> &batch, const int *xc) {
    const auto read = [xc](int, int mid) { return xc[mid]; };
    const RowState *row = batch.row;
    batch.bisect_rows_at(
        kFound,
        [](const RowState &s) { return korvane::Bisection<int>{s.hit, s.upper, -1}; },
        [&](korvane::Bisection<int> *search) {
          korvane::lower_bounds_side_by_side<Batch>(
              search, batch.count, read, [row](int g, int xv) { return xv == row[g].value; });
        },
        [](RowState &s, const korvane::Bisection<int> &end) { s.upper = end.upper; });
    batch.bisect_rows_at(
        kFound,
        [](const RowState &s) { return korvane::Bisection<int>{s.lower, s.hit, -1}; },
        [&](korvane::Bisection<int> *search) {
          korvane::lower_bounds_side_by_side<Batch>(
              search, batch.count, read, [row](int g, int xv) { return xv != row[g].value; });
        },
        [](RowState &s, const korvane::Bisection<int> &start) { s.lower = start.lower; });
  }

  // The run is the answer on the last key column, else the range the next
  // column is searched in.
  template <int Batch>
  static void settle_hits(RowBatch<Batch> &batch, bool last_column) {
    for (int g = 0; g < batch.count; ++g) {
      RowState &s = batch.row[g];
      if (s.stage != kFound) continue;
      if (!last_column) {
        s.stage = kFinding;
        continue;
      }
      batch.first[g] = s.lower + 2;
      batch.last[g] = s.upper;
      batch.carried[g] = s.lower;
      batch.finish(s);
    }
  }
};

int table_rows(SEXP table, const char *what) {
  if (TYPEOF(table) != VECSXP || Rf_xlength(table) < 1)
    Rf_error("binarysearch: %s must be a list with at least one column", what);
  return searchable_length(VECTOR_ELT(table, 0), "binarysearch", what);
}

SEXP key_column(SEXP table, SEXP positions, R_xlen_t j, int rows,
                const char *what) {
  const int pos = INTEGER_ELT(positions, j);
  if (pos == NA_INTEGER || pos < 0 || pos >= Rf_xlength(table))
    Rf_error("binarysearch: %scols[%lld] is %d, which is not a 0-based column "
             "position of %s",
             what, static_cast<long long>(j + 1), pos, what);
  SEXP column = VECTOR_ELT(table, pos);
  if (Rf_xlength(column) < rows)
    Rf_error("binarysearch: column %d of %s has fewer cells than the %d rows "
             "of its first column",
             pos, what, rows);
  return column;
}

// The arguments of one binarysearch call, checked in the order the errors
// have always come in.
struct SearchCall {
  int ni, nx, k;
  const int *ordered_flag, *forward_flag, *within_flag;
  int *first, *last;
};

SearchCall checked_search_call(SEXP i, SEXP x, SEXP icols, SEXP xcols,
                               SEXP iordered, SEXP rollforward,
                               SEXP rollwithin, SEXP firstrow, SEXP lastrow) {
  const char *routine = "binarysearch";
  SearchCall call;
  call.ni = table_rows(i, "i");
  call.nx = table_rows(x, "x");
  if (TYPEOF(icols) != INTSXP || TYPEOF(xcols) != INTSXP ||
      Rf_xlength(icols) != Rf_xlength(xcols))
    Rf_error("binarysearch: icols and xcols must be integer vectors of equal "
             "length");
  call.k = searchable_length(icols, routine, "icols");
  call.ordered_flag = first_cell(iordered, routine, "iordered");
  call.forward_flag = first_cell(rollforward, routine, "rollforward");
  call.within_flag = first_cell(rollwithin, routine, "rollwithin");
  call.first = result_cells(firstrow, call.ni, routine, "firstrow");
  call.last = result_cells(lastrow, call.ni, routine, "lastrow");
  return call;
}

// Key column pair j: its two columns, checked for length, and how the pair
// fares in the type tests.
KeyColumn key_column_pair(SEXP i, SEXP x, SEXP icols, SEXP xcols, int j,
                          const SearchCall &call) {
  KeyColumn key;
  key.icol = INTEGER_ELT(icols, j);
  key.xcol = INTEGER_ELT(xcols, j);
  key.ivec = key_column(i, icols, j, call.ni, "i");
  key.xvec = key_column(x, xcols, j, call.nx, "x");
  key.itype = TYPEOF(key.ivec);
  key.icells = nullptr;
  key.xcells = nullptr;
  if (!is_integer_coded(key.ivec)) {
    key.state = kKeyNotInteger;
  } else {
    key.icells = integer_cells(key.ivec);
    key.state = TYPEOF(key.xvec) == key.itype ? kKeyValid : kKeyTypesDiffer;
    if (key.state == kKeyValid) key.xcells = integer_cells(key.xvec);
  }
  return key;
}

// Whether a result vector is also one of the vectors the search reads.
bool results_alias_inputs(const KeyColumn *keys, int k, SEXP firstrow,
                          SEXP lastrow, SEXP iordered, SEXP rollforward,
                          SEXP rollwithin) {
  const auto is_result = [&](SEXP v) { return v == firstrow || v == lastrow; };
  bool alias = is_result(iordered) || is_result(rollforward) || is_result(rollwithin);
  for (int j = 0; j < k; ++j)
    alias = alias || is_result(keys[j].ivec) || is_result(keys[j].xvec);
  return alias;
}

bool all_pairs_valid(const KeyColumn *keys, int k) {
  for (int j = 0; j < k; ++j)
    if (keys[j].state != kKeyValid) return false;
  return true;
}

// Rows in batches on any thread, each from the whole of x: the flags are
// read once, since no result vector can change them.
void search_independent_rows(const SearchCall &call, const KeyColumn *keys) {
  const int forward = *call.forward_flag, within = *call.within_flag;
  const KeySearch search = {keys, call.k, call.nx, &forward, &within};
  const int ni = call.ni;
  for_each_independent((ni + kBatch - 1) / kBatch, [&](R_xlen_t batch) {
    const R_xlen_t r0 = batch * kBatch;
    const int count = ni - r0 < kBatch ? static_cast<int>(ni - r0) : kBatch;
    int lower[kBatch], f[kBatch], l[kBatch], carried[kBatch];
    for (int g = 0; g < count; ++g) {
      lower[g] = -1;
      f[g] = l[g] = 0;
    }
    search.rows<kBatch>(r0, count, lower, f, l, carried);
    for (int g = 0; g < count; ++g) {
      call.first[r0 + g] = f[g];
      call.last[r0 + g] = l[g];
    }
  });
}

// In row order, writing each row's zeros before its columns are read: a
// result vector that is also an input then reads as that order leaves it.
// An ordered i starts each row where the one before left off.
void search_in_row_order(const SearchCall &call, const KeyColumn *keys) {
  const KeySearch search = {keys, call.k, call.nx, call.forward_flag,
                            call.within_flag};
  int carried = -1;
  for (R_xlen_t r = 0; r < call.ni; ++r) {
    if ((r + 1) % kInterruptStride == 0) R_CheckUserInterrupt();
    call.first[r] = 0;
    call.last[r] = 0;
    const int lower = *call.ordered_flag != 0 ? carried : -1;
    int f = 0, l = 0;
    const int failed = search.rows<1>(r, 1, &lower, &f, &l, &carried);
    if (failed >= 0) raise_key_error(keys[failed]);
    call.first[r] = f;
    call.last[r] = l;
  }
}

}  // namespace

extern "C" SEXP binarysearch(SEXP i, SEXP x, SEXP icols, SEXP xcols,
                             SEXP iordered, SEXP rollforward, SEXP rollwithin,
                             SEXP firstrow, SEXP lastrow) {
  require_negative_na_integer();
  const SearchCall call =
      checked_search_call(i, x, icols, xcols, iordered, rollforward,
                          rollwithin, firstrow, lastrow);
  KeyColumn *keys = reinterpret_cast<KeyColumn *>(
      R_alloc(call.k > 0 ? call.k : 1, sizeof(KeyColumn)));
  for (int j = 0; j < call.k; ++j)
    keys[j] = key_column_pair(i, x, icols, xcols, j, call);

  // Rows of an unordered i are independent, and once every key pair has
  // passed its type tests no row can fail, so they may be searched in any
  // order and on any thread with the same result.
  const bool independent_rows =
      *call.ordered_flag == 0 && all_pairs_valid(keys, call.k) &&
      !results_alias_inputs(keys, call.k, firstrow, lastrow, iordered,
                            rollforward, rollwithin) &&
      call.nx > 0 && call.k > 0;
  if (independent_rows)
    search_independent_rows(call, keys);
  else
    search_in_row_order(call, keys);
  return R_NilValue;
}

// ---------------------------------------------------------------------------
// sortedintegermatch, sortedstringmatch

namespace {

// The no-match value, read afresh at every miss so that a result vector that
// is also nomatch reads as the writes before it left it.
inline int nomatch_value(SEXP nomatch, const char *routine) {
  return *first_cell(nomatch, routine, "nomatch");
}

}  // namespace

extern "C" SEXP sortedintegermatch(SEXP ans, SEXP probes, SEXP sortedvec,
                                   SEXP nomatch) {
  require_negative_na_integer();
  const char *routine = "sortedintegermatch";
  if (!is_integer_coded(probes) || !is_integer_coded(sortedvec))
    Rf_error("sortedintegermatch: probes and sortedvec must be integer or "
             "logical vectors");
  const R_xlen_t m = Rf_xlength(probes);
  const int n = searchable_length(sortedvec, routine, "sortedvec");
  int *out = result_cells(ans, m, routine, "ans");
  if (m == 0) return R_NilValue;
  const int *values = integer_cells(probes);
  const int *sorted = integer_cells(sortedvec);

  const bool nomatch_usable =
      is_integer_coded(nomatch) && Rf_xlength(nomatch) >= 1;
  if (nomatch_usable && ans != sortedvec && ans != nomatch) {
    // Nothing written is read again, so the values are independent.
    const int missing = *integer_cells(nomatch);
    for_each_independent((m + kBatch - 1) / kBatch, [&](R_xlen_t batch) {
      const R_xlen_t start = batch * kBatch;
      const int count = m - start < kBatch ? static_cast<int>(m - start) : kBatch;
      int pos[kBatch];
      integer_lower_bounds<kBatch>(sorted, n, values + start, pos, count);
      for (int g = 0; g < count; ++g) {
        const int p = pos[g];
        out[start + g] = p < n && sorted[p] == values[start + g] ? p + 1 : missing;
      }
    });
    return R_NilValue;
  }

  for (R_xlen_t r = 0; r < m; ++r) {
    if ((r + 1) % kInterruptStride == 0) R_CheckUserInterrupt();
    const int value = values[r];
    int pos;
    integer_lower_bounds<1>(sorted, n, &value, &pos, 1);
    out[r] = pos < n && sorted[pos] == value ? pos + 1
                                             : nomatch_value(nomatch, routine);
  }
  return R_NilValue;
}

extern "C" SEXP sortedstringmatch(SEXP ans, SEXP probes, SEXP sortedvec,
                                  SEXP nomatch) {
  const char *routine = "sortedstringmatch";
  if (TYPEOF(probes) != STRSXP || TYPEOF(sortedvec) != STRSXP)
    Rf_error("sortedstringmatch: probes and sortedvec must be character "
             "vectors");
  const R_xlen_t m = Rf_xlength(probes);
  const int n = searchable_length(sortedvec, routine, "sortedvec");
  result_cells(ans, m, routine, "ans");
  if (m == 0) return R_NilValue;
  int *upper = reinterpret_cast<int *>(R_alloc(m, sizeof(int)));
  korvane::collation_lower_bounds(probes, sortedvec, upper);
  // A hit is the very same cached string, whatever the collation says.
  int *out = INTEGER(ans);
  for (R_xlen_t r = 0; r < m; ++r) {
    const int pos = upper[r];
    out[r] = pos < n && STRING_ELT(sortedvec, pos) == STRING_ELT(probes, r)
                 ? pos + 1
                 : nomatch_value(nomatch, routine);
  }
  return R_NilValue;
}
