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
    // A batch of one is the row-at-a-time search; a constant count lets the
    // compiler drop the batch loops there.
    const int count = Batch == 1 ? 1 : batch_rows;
    RowState row[Batch];
    int searching = 0;
    for (int g = 0; g < count; ++g) {
      RowState &s = row[g];
      s.lower = lower_start[g];
      s.upper = nx;
      s.stage = kDone;
      if (k == 0) {
        if (s.lower < nx - 1) {
          first[g] = s.lower + 2;
          last[g] = nx;
        }
      } else if (s.lower < nx - 1) {  // else an empty start: nothing is read
        s.stage = kFinding;
        ++searching;
      }
    }
    for (int j = 0; j < k && searching > 0; ++j) {
      const KeyColumn &key = keys[j];
      const int *xc = key.xcells;
      for (int g = 0; g < count; ++g) {
        RowState &s = row[g];
        if (s.stage == kDone) continue;
        s.startlower = s.lower;
        s.startupper = s.upper;
        if (key.state == kKeyNotInteger) return j;
        s.value = key.icells[r0 + g];
        if (s.value == NA_INTEGER) {
          carried[g] = s.startlower;
          s.stage = kDone;
          --searching;
          continue;
        }
        if (key.state != kKeyValid) return j;
      }

      korvane::Bisection<int> search[Batch];
      for (int g = 0; g < count; ++g)
        search[g] = row[g].stage == kFinding
                        ? korvane::Bisection<int>{row[g].lower, row[g].upper, -1}
                        : korvane::Bisection<int>{0, 0, -1};
      korvane::bisect_side_by_side<Batch, korvane::Reads::kInline>(search, count, FindValue{xc, row});
      for (int g = 0; g < count; ++g) {
        RowState &s = row[g];
        if (s.stage != kFinding) continue;
        s.lower = search[g].lower;
        s.upper = search[g].upper;
        s.hit = search[g].hit;
        s.stage = s.hit >= 0 ? kFound : kMissed;
      }

      // A miss: lower and upper now sit just below and just above the value.
      for (int g = 0; g < count; ++g) {
        RowState &s = row[g];
        if (s.stage != kMissed) continue;
        s.stage = kDone;
        --searching;
        if (j < k - 1) {
          carried[g] = s.lower;
          continue;
        }
        const bool rolls =
            s.lower > s.startlower &&
            (*rollforward != 0 || (s.upper < s.startupper && *rollwithin != 0));
        if (rolls) {
          first[g] = last[g] = s.lower + 1;
          carried[g] = s.lower - 1;
        } else {
          carried[g] = s.lower;
        }
      }

      // A hit: the range is sorted, so inside it every cell above the run is
      // greater than the value and every cell below is less, and equality
      // alone finds the run's two ends.
      const auto read = [xc](int, int mid) { return xc[mid]; };
      for (int g = 0; g < count; ++g)
        search[g] = row[g].stage == kFound
                        ? korvane::Bisection<int>{row[g].hit, row[g].upper, -1}
                        : korvane::Bisection<int>{0, 0, -1};
      korvane::lower_bounds_side_by_side<Batch>(
          search, count, read, [&row](int g, int xv) { return xv == row[g].value; });
      for (int g = 0; g < count; ++g)
        if (row[g].stage == kFound) row[g].upper = search[g].upper;
      for (int g = 0; g < count; ++g)
        search[g] = row[g].stage == kFound
                        ? korvane::Bisection<int>{row[g].lower, row[g].hit, -1}
                        : korvane::Bisection<int>{0, 0, -1};
      korvane::lower_bounds_side_by_side<Batch>(
          search, count, read, [&row](int g, int xv) { return xv != row[g].value; });
      for (int g = 0; g < count; ++g)
        if (row[g].stage == kFound) row[g].lower = search[g].lower;
      for (int g = 0; g < count; ++g) {
        RowState &s = row[g];
        if (s.stage != kFound) continue;
        if (j < k - 1) {
          s.stage = kFinding;
          continue;
        }
        first[g] = s.lower + 2;
        last[g] = s.upper;
        carried[g] = s.lower;
        s.stage = kDone;
        --searching;
      }
    }
    return -1;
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

}  // namespace

extern "C" SEXP binarysearch(SEXP i, SEXP x, SEXP icols, SEXP xcols,
                             SEXP iordered, SEXP rollforward, SEXP rollwithin,
                             SEXP firstrow, SEXP lastrow) {
  require_negative_na_integer();
  const char *routine = "binarysearch";
  const int ni = table_rows(i, "i");
  const int nx = table_rows(x, "x");
  if (TYPEOF(icols) != INTSXP || TYPEOF(xcols) != INTSXP ||
      Rf_xlength(icols) != Rf_xlength(xcols))
    Rf_error("binarysearch: icols and xcols must be integer vectors of equal "
             "length");
  const int k = searchable_length(icols, routine, "icols");
  const int *ordered_flag = first_cell(iordered, routine, "iordered");
  const int *forward_flag = first_cell(rollforward, routine, "rollforward");
  const int *within_flag = first_cell(rollwithin, routine, "rollwithin");
  int *first = result_cells(firstrow, ni, routine, "firstrow");
  int *last = result_cells(lastrow, ni, routine, "lastrow");

  KeyColumn *keys =
      reinterpret_cast<KeyColumn *>(R_alloc(k > 0 ? k : 1, sizeof(KeyColumn)));
  bool all_valid = true;
  const auto is_output = [&](SEXP v) { return v == firstrow || v == lastrow; };
  bool outputs_alias_inputs =
      is_output(iordered) || is_output(rollforward) || is_output(rollwithin);
  for (int j = 0; j < k; ++j) {
    KeyColumn &key = keys[j];
    key.icol = INTEGER_ELT(icols, j);
    key.xcol = INTEGER_ELT(xcols, j);
    key.ivec = key_column(i, icols, j, ni, "i");
    key.xvec = key_column(x, xcols, j, nx, "x");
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
    all_valid = all_valid && key.state == kKeyValid;
    outputs_alias_inputs =
        outputs_alias_inputs || is_output(key.ivec) || is_output(key.xvec);
  }

  // Rows of an unordered i are independent, and once every key pair has
  // passed its type tests no row can fail, so they may be searched in any
  // order and on any thread with the same result.
  const bool independent_rows = *ordered_flag == 0 && all_valid &&
                                !outputs_alias_inputs && nx > 0 && k > 0;
  if (independent_rows) {
    const int forward = *forward_flag, within = *within_flag;
    const KeySearch search = {keys, k, nx, &forward, &within};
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
        first[r0 + g] = f[g];
        last[r0 + g] = l[g];
      }
    });
    return R_NilValue;
  }

  // In row order, writing each row's zeros before its columns are read: a
  // result vector that is also an input then reads as that order leaves it.
  const KeySearch search = {keys, k, nx, forward_flag, within_flag};
  int carried = -1;
  for (R_xlen_t r = 0; r < ni; ++r) {
    if ((r + 1) % kInterruptStride == 0) R_CheckUserInterrupt();
    first[r] = 0;
    last[r] = 0;
    const int lower = *ordered_flag != 0 ? carried : -1;
    int f = 0, l = 0;
    const int failed = search.rows<1>(r, 1, &lower, &f, &l, &carried);
    if (failed >= 0) raise_key_error(keys[failed]);
    first[r] = f;
    last[r] = l;
  }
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
