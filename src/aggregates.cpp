// Grouped aggregates computed without evaluating R per group: one pass per
// column over the grouped rows, threaded over blocks of whole groups, each
// function following the host's own arithmetic step for step (long double
// accumulation, mean's second pass, var's two-pass centring) so that the
// answer is identical to evaluating the call group by group. Also a counting
// sort that finds the groups of small-range integer-coded keys.
#include "korvane.h"
#include "parallel.h"
#include "row_numbers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

typedef long double ldouble;

// Scratch for n cells of T that the host reclaims even when the call ends in
// an error, aligned for T: R_alloc promises only a double's alignment, and a
// long double wants 16 bytes.
template <class T>
T *aligned_scratch(R_xlen_t n) {
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 1;
  char *raw = R_alloc(count * sizeof(T) + alignof(T) - 1, 1);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
  return reinterpret_cast<T *>((at + alignof(T) - 1) & ~(std::uintptr_t(alignof(T)) - 1));
}

// Scratch for n cells of T that the row layouts below write in scattered
// order, in huge pages where the host offers them (see page_advice.cpp), so
// that writes spread over many groups do not miss the address cache at
// every row. The host reclaims it as it does R_alloc's.
template <class T>
T *layout_scratch(R_xlen_t n) {
  const std::size_t bytes = static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(T);
  const std::size_t huge = std::size_t(1) << 21;
  if (bytes < 4 * huge) return reinterpret_cast<T *>(R_alloc(bytes, 1));
  // Room to start the block on a huge page boundary.
  char *raw = R_alloc(bytes + huge, 1);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
  char *aligned = reinterpret_cast<char *>((at + huge - 1) & ~(std::uintptr_t(huge) - 1));
  korvane::advise_large_pages(aligned, bytes);
  return reinterpret_cast<T *>(aligned);
}

// Codes shared with R/aggregates.R.
enum AggregateCode {
  kSum = 1, kMean, kMin, kMax, kProd, kAny, kAll, kMedian, kVar, kSd,
  kDistinct, kCor, kLargest, kSmallest
};

// What the R side must do after a kernel ran.
enum Verdict {
  kExact = 0,          // the values stand
  kSumOverflow = 1,    // an integer sum left the 32-bit range (R gives a double)
  kEmptyIntegerMinMax, // R gives a double Inf for that group only
  kMixedMedianTypes    // integer medians of odd and even groups differ in type
};

const int kRIntMin = 1 + INT_MIN;  // the host's smallest integer

// The rows of one group: positions start .. start + n - 1 of the order, or
// of the table itself when rows are already in group order.
struct GroupRows {
  const int *order;  // nullptr: consecutive rows
  R_xlen_t start;    // 0-based
  R_xlen_t n;
  R_xlen_t operator[](R_xlen_t k) const {
    return order ? static_cast<R_xlen_t>(order[start + k]) - 1 : start + k;
  }
};

struct Grouping {
  const int *order;
  const int *starts;
  const int *lens;
  R_xlen_t ngroups;
  R_xlen_t nrow;
  GroupRows rows(R_xlen_t g) const {
    GroupRows r = {order, 0, 0};
    if (starts[g] > 0) {  // a start of 0 marks a group without rows
      r.start = starts[g] - 1;
      r.n = lens[g];
    }
    return r;
  }
};

// Blocks of whole consecutive groups holding about equal numbers of rows, one
// chunk of blocks per thread; each thread owns its scratch. A group's answer
// never depends on which block or thread computed it. `team` is the one the
// caller sized the scratch for (group_team()): a new reading of the load
// could give more threads than there is scratch.
// No more threads than groups: each thread's scratch holds the largest
// group, which a thread without a group would hold for nothing.
inline int group_team(const Grouping &grouping) {
  const int team = korvane::chunk_count(grouping.nrow, 250000);
  return static_cast<int>(std::max<R_xlen_t>(1, std::min<R_xlen_t>(team, grouping.ngroups)));
}

template <class Body>
void for_groups_in_parallel(const Grouping &grouping, int team, R_xlen_t scratch_per_thread,
                            double *scratch, Body &&body) {
  if (team <= 1 || grouping.ngroups < 2) {
    for (R_xlen_t g = 0; g < grouping.ngroups; ++g) body(g, scratch);
    return;
  }
  // Cut points by rows: block t ends at the first group past t/team of rows.
  R_xlen_t *cuts = reinterpret_cast<R_xlen_t *>(R_alloc(team + 1, sizeof(R_xlen_t)));
  cuts[0] = 0;
  R_xlen_t seen = 0, g = 0;
  for (int t = 1; t < team; ++t) {
    const double target = static_cast<double>(grouping.nrow) * t / team;
    while (g < grouping.ngroups && seen < target) seen += grouping.rows(g++).n;
    cuts[t] = g;
  }
  cuts[team] = grouping.ngroups;
  korvane::parallel_chunks(team, 1, [&](R_xlen_t begin, R_xlen_t end, int thread) {
    double *mine = scratch ? scratch + thread * scratch_per_thread : nullptr;
    for (R_xlen_t b = begin; b < end; ++b)
      for (R_xlen_t k = cuts[b]; k < cuts[b + 1]; ++k) body(k, mine);
  });
}

// ---------------------------------------------------------------------------
// Kernels on one group. Integer kernels read logical cells too: the host
// stores both as int.

inline bool is_nan(double x) { return std::isnan(x); }
inline bool is_na_real(double x) { return R_IsNA(x); }

// sum() of integers accumulates in 64 bits; past the 32-bit range the host
// switches the answer to double, which the caller cannot mix into an integer
// column, so that group is reported.
int sum_int(const int *x, const GroupRows &r, bool narm, bool &overflow) {
  std::int64_t s = 0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const int v = x[r[k]];
    if (v != NA_INTEGER) s += v;
    else if (!narm) return NA_INTEGER;
  }
  if (s > INT_MAX || s < kRIntMin) {
    overflow = true;
    return NA_INTEGER;
  }
  return static_cast<int>(s);
}

double sum_real(const double *x, const GroupRows &r, bool narm) {
  ldouble s = 0.0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const double v = x[r[k]];
    if (!narm || !is_nan(v)) s += v;
  }
  double value;
  if (s > DBL_MAX) value = R_PosInf;
  else if (s < -DBL_MAX) value = R_NegInf;
  else value = static_cast<double>(s);
  return r.n > 0 ? 0.0 + value : 0.0;
}

double prod_int(const int *x, const GroupRows &r, bool narm) {
  ldouble s = 1.0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const int v = x[r[k]];
    if (v != NA_INTEGER) s *= v;
    else if (!narm) return 1.0 * NA_REAL;
    if (std::isnan(s)) return 1.0 * NA_REAL;
  }
  double value;
  if (s > DBL_MAX) value = R_PosInf;
  else if (s < -DBL_MAX) value = R_NegInf;
  else value = static_cast<double>(s);
  return 1.0 * value;
}

double prod_real(const double *x, const GroupRows &r, bool narm) {
  ldouble s = 1.0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const double v = x[r[k]];
    if (!narm || !is_nan(v)) s *= v;
  }
  double value;
  if (s > DBL_MAX) value = R_PosInf;
  else if (s < -DBL_MAX) value = R_NegInf;
  else value = static_cast<double>(s);
  return 1.0 * value;
}

// mean() of integers: one long double sum divided by the count.
double mean_int(const int *x, const GroupRows &r, bool narm) {
  ldouble s = 0.0;
  R_xlen_t n = 0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const int v = x[r[k]];
    if (v == NA_INTEGER) {
      if (!narm) return NA_REAL;
      continue;
    }
    s += v;
    ++n;
  }
  return static_cast<double>(s / n);
}

// mean() of doubles, with the host's second pass: the mean of the residuals
// is added back, and an overflowing sum is retried on scaled terms. With
// na.rm the host drops NA and NaN first and averages what is left.
template <class Values>
double mean_real_of(const Values &value, R_xlen_t count, bool narm, R_xlen_t n) {
  ldouble s = 0.0;
  for (R_xlen_t k = 0; k < count; ++k) {
    const double v = value(k);
    if (!narm || !is_nan(v)) s += v;
  }
  const bool finite_s = R_FINITE(static_cast<double>(s));
  if (finite_s) {
    s /= n;
  } else {
    s = 0.;
    for (R_xlen_t k = 0; k < count; ++k) {
      const double v = value(k);
      if (!narm || !is_nan(v)) s += v / n;
    }
  }
  if (finite_s && R_FINITE(static_cast<double>(s))) {
    ldouble t = 0.0;
    for (R_xlen_t k = 0; k < count; ++k) {
      const double v = value(k);
      if (!narm || !is_nan(v)) t += (v - s);
    }
    s += t / n;
  } else if (R_FINITE(static_cast<double>(s))) {
    ldouble t = 0.0;
    for (R_xlen_t k = 0; k < count; ++k) {
      const double v = value(k);
      if (!narm || !is_nan(v)) t += (v - s) / n;
    }
    s += t;
  }
  return static_cast<double>(s);
}

double mean_real(const double *x, const GroupRows &r, bool narm) {
  R_xlen_t n = r.n;
  if (narm) {
    n = 0;
    for (R_xlen_t k = 0; k < r.n; ++k) n += !is_nan(x[r[k]]);
  }
  return mean_real_of([&](R_xlen_t k) { return x[r[k]]; }, r.n, narm, n);
}

// min()/max() of integers; `found` is false when no value counted.
int extreme_int(const int *x, const GroupRows &r, bool narm, bool is_max, bool &found) {
  int s = 0;
  found = false;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const int v = x[r[k]];
    if (v != NA_INTEGER) {
      if (!found || (is_max ? s < v : s > v)) {
        s = v;
        found = true;
      }
    } else if (!narm) {
      found = true;
      return NA_INTEGER;
    }
  }
  return s;
}

// min()/max() of doubles: an NA met anywhere wins over NaN, a NaN over
// numbers; with nothing counted the host returns the empty extreme.
double extreme_real(const double *x, const GroupRows &r, bool narm, bool is_max, bool &found) {
  double s = 0.0;
  found = false;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const double v = x[r[k]];
    if (is_nan(v)) {
      if (!narm) {
        if (!is_na_real(s)) s = v;
        found = true;
      }
    } else if (!found || (is_max ? v > s : v < s)) {
      s = v;
      found = true;
    }
  }
  if (!found) return is_max ? R_NegInf : R_PosInf;
  return s;
}

int any_all(const int *x, const GroupRows &r, bool narm, bool is_all) {
  bool has_na = false;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const int v = x[r[k]];
    if (v == NA_LOGICAL) has_na = true;
    else if (is_all ? v == 0 : v != 0) return is_all ? 0 : 1;
  }
  if (has_na && !narm) return NA_LOGICAL;
  return is_all ? 1 : 0;
}

// var() as the host's cov code computes it for one column: NA when fewer than
// two values count or (without na.rm) any is missing; else the two-pass mean
// stored as double, then the long double sum of squared deviations over n - 1.
// Cells are read through value(k) as doubles.
template <class Values>
double variance_of(const Values &value, R_xlen_t count, bool narm) {
  // The first pass both sums and counts what is missing.
  R_xlen_t missing = 0;
  ldouble sum = 0., tmp;
  for (R_xlen_t k = 0; k < count; ++k) {
    if (is_nan(value(k))) ++missing;
    else sum += value(k);
  }
  if (!narm && missing > 0) return NA_REAL;
  const R_xlen_t n = count - missing;
  if (n <= 1) return NA_REAL;
  tmp = sum / n;
  if (R_FINITE(static_cast<double>(tmp))) {
    sum = 0.;
    for (R_xlen_t k = 0; k < count; ++k)
      if (!is_nan(value(k))) sum += (value(k) - tmp);
    tmp = tmp + sum / n;
  }
  const ldouble mean = static_cast<double>(tmp);
  sum = 0.;
  for (R_xlen_t k = 0; k < count; ++k)
    if (!is_nan(value(k))) sum += static_cast<ldouble>(value(k) - mean) * (value(k) - mean);
  return static_cast<double>(sum / (n - 1));
}

inline double int_as_real(int v) { return v == NA_INTEGER ? NA_REAL : static_cast<double>(v); }
inline double cell_as_real(int v) { return int_as_real(v); }
inline double cell_as_real(double v) { return v; }

// One group's cells as doubles, in group order, into `to`; true when one of
// them is missing (NA or NaN).
template <class Cell>
bool gather_as_real(const Cell *column, const GroupRows &r, double *to) {
  bool missing = false;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const double v = cell_as_real(column[r[k]]);
    to[k] = v;
    missing |= is_nan(v);
  }
  return missing;
}

// cor(x, y) with use = "everything": NA when a value is missing or fewer than
// two rows; the covariance over n - 1 is divided by the product of the two
// standard deviations (each a long double root) and clamped to [-1, 1]. A
// zero deviation gives NA and the host's warning, counted in sd_zero. The
// host's passes (two per mean, one for the covariance, one per deviation)
// are fused where they read the same rows: each accumulator still adds the
// same terms in the same order, and independent sums in one loop keep the
// long double unit busy instead of waiting on one chain at a time.
template <class X, class Y>
double correlation_of(const X &x, const Y &y, R_xlen_t n, bool &sd_zero, bool checked = false) {
  if (n <= 1) return NA_REAL;
  if (!checked)
    for (R_xlen_t k = 0; k < n; ++k)
      if (is_nan(x(k)) || is_nan(y(k))) return NA_REAL;
  ldouble sx = 0., sy = 0.;
  for (R_xlen_t k = 0; k < n; ++k) {
    sx += x(k);
    sy += y(k);
  }
  ldouble tx = sx / n, ty = sy / n;
  const bool fx = R_FINITE(static_cast<double>(tx)), fy = R_FINITE(static_cast<double>(ty));
  if (fx || fy) {
    ldouble rx = 0., ry = 0.;
    if (fx && fy) {
      for (R_xlen_t k = 0; k < n; ++k) {
        rx += (x(k) - tx);
        ry += (y(k) - ty);
      }
    } else if (fx) {
      for (R_xlen_t k = 0; k < n; ++k) rx += (x(k) - tx);
    } else {
      for (R_xlen_t k = 0; k < n; ++k) ry += (y(k) - ty);
    }
    if (fx) tx = tx + rx / n;
    if (fy) ty = ty + ry / n;
  }
  const ldouble xm = static_cast<double>(tx), ym = static_cast<double>(ty);
  const R_xlen_t n1 = n - 1;
  ldouble sum = 0., dx = 0., dy = 0.;
  for (R_xlen_t k = 0; k < n; ++k) {
    const ldouble ex = x(k) - xm, ey = y(k) - ym;
    sum += ex * ey;
    dx += ex * ex;
    dy += ey * ey;
  }
  double ans = static_cast<double>(sum / n1);
  dx /= n1;
  dy /= n1;
  const double xsd = static_cast<double>(sqrtl(dx)), ysd = static_cast<double>(sqrtl(dy));
  if (xsd == 0. || ysd == 0.) {
    sd_zero = true;
    return NA_REAL;
  }
  ans /= (xsd * ysd);
  return ans >= 1. ? 1. : (ans <= -1. ? -1. : ans);
}

// length(unique(x)) for doubles: the host's unique() holds 0 and -0 equal,
// every NaN equal, and NA apart from NaN, so each value is mapped to one bit
// pattern per class of equal values and the patterns are counted sorted.
inline std::uint64_t distinct_key(double v) {
  if (is_nan(v)) return is_na_real(v) ? ~std::uint64_t(0) : ~std::uint64_t(0) - 1;
  if (v == 0.) v = 0.;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

template <class Key>
int count_sorted_distinct(Key *keys, R_xlen_t n) {
  if (n == 0) return 0;
  std::sort(keys, keys + n);
  int distinct = 1;
  for (R_xlen_t k = 1; k < n; ++k) distinct += keys[k] != keys[k - 1];
  return distinct;
}

// median(): NA of the column's type when (without na.rm) anything is missing
// or nothing is left; the middle value for an odd count (keeping the type);
// the mean of the two middle values for an even count, as mean() computes it.
// `is_double` tells which type the host's answer has.
double median_int(const int *x, const GroupRows &r, bool narm, double *scratch, bool &is_double) {
  int *values = reinterpret_cast<int *>(scratch);
  R_xlen_t n = 0;
  is_double = false;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const int v = x[r[k]];
    if (v == NA_INTEGER) {
      if (!narm) return NA_REAL;
    } else {
      values[n++] = v;
    }
  }
  if (n == 0) return NA_REAL;
  const R_xlen_t half = (n + 1) / 2;
  std::nth_element(values, values + half - 1, values + n);
  const int lower = values[half - 1];
  if (n % 2 == 1) return lower;
  const int upper = *std::min_element(values + half, values + n);
  is_double = true;
  ldouble s = 0.0;
  s += lower;
  s += upper;
  return static_cast<double>(s / 2);
}

double median_real(const double *x, const GroupRows &r, bool narm, double *values) {
  R_xlen_t n = 0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const double v = x[r[k]];
    if (is_nan(v)) {
      if (!narm) return NA_REAL;
    } else {
      values[n++] = v;
    }
  }
  if (n == 0) return NA_REAL;
  const R_xlen_t half = (n + 1) / 2;
  std::nth_element(values, values + half - 1, values + n);
  const double lower = values[half - 1];
  if (n % 2 == 1) return lower;
  const double pair[2] = {lower, *std::min_element(values + half, values + n)};
  return mean_real_of([&](R_xlen_t k) { return pair[k]; }, 2, false, 2);
}

using korvane::for_row_units;

// The answer every aggregate kernel gives back to the R side: the values,
// whether they are exact (the verdict), and the groups that raise the host's
// warning or the per-group row counts. Returned unprotected; out and extra
// are the caller's.
SEXP aggregate_answer(SEXP out, int verdict, SEXP extra) {
  SEXP answer = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(answer, 0, out);
  SET_VECTOR_ELT(answer, 1, Rf_ScalarInteger(verdict));
  SET_VECTOR_ELT(answer, 2, extra);
  UNPROTECT(1);
  return answer;
}

// The groups (1-based, in group order) whose mark is set: the R side gives
// each one's warning in turn with the warnings of j's other elements, in the
// order the general path meets them group by group.
SEXP aggregate_answer(SEXP out, int verdict, const unsigned char *marks, R_xlen_t ng) {
  R_xlen_t count = 0;
  for (R_xlen_t g = 0; marks && g < ng; ++g) count += marks[g] != 0;
  SEXP groups = PROTECT(Rf_allocVector(INTSXP, count));
  int *at = INTEGER(groups);
  for (R_xlen_t g = 0; count && g < ng; ++g)
    if (marks[g]) *at++ = static_cast<int>(g + 1);
  SEXP answer = aggregate_answer(out, verdict, groups);
  UNPROTECT(1);
  return answer;
}

// The answer both groupers give back to the R side:
// the per-row bins and their map (NULL without them), the lowest key, each
// group's length and first and last rows, and the order with group starts.
SEXP grouping_answer(SEXP rowkey, SEXP map, int key_low, SEXP lens, SEXP first,
                     SEXP last, SEXP order, SEXP starts) {
  SEXP answer = PROTECT(Rf_allocVector(VECSXP, 8));
  SET_VECTOR_ELT(answer, 0, rowkey);
  SET_VECTOR_ELT(answer, 1, map);
  SET_VECTOR_ELT(answer, 2, Rf_ScalarInteger(key_low));
  SET_VECTOR_ELT(answer, 3, lens);
  SET_VECTOR_ELT(answer, 4, first);
  SET_VECTOR_ELT(answer, 5, last);
  SET_VECTOR_ELT(answer, 6, order);
  SET_VECTOR_ELT(answer, 7, starts);
  UNPROTECT(1);
  return answer;
}

// Keys too wide for one histogram but whose combined number fits in 64 bits
// (several keys that are nearly unique together): the numbers are sorted by
// a stable radix sort of 11-bit digits, least significant first, and groups
// are runs of equal numbers. Same answer shape as integergroups(), without
// the per-row bins (rowkey and map are NULL) and always with the order.
SEXP radix_groups(const int **cols, R_xlen_t ncol, const int *lows, const std::int64_t *widths,
                  R_xlen_t nrow) {
  std::uint64_t *code = reinterpret_cast<std::uint64_t *>(R_alloc(nrow, sizeof(std::uint64_t)));
  std::uint64_t *code_next = reinterpret_cast<std::uint64_t *>(R_alloc(nrow, sizeof(std::uint64_t)));
  int *row = reinterpret_cast<int *>(R_alloc(nrow, sizeof(int)));
  int *row_next = reinterpret_cast<int *>(R_alloc(nrow, sizeof(int)));
  // Digits of 11 bits: 2048 buckets keep the scatter's write positions in
  // cache, which wider digits would not.
  const int digit_bits = 11, buckets = 1 << digit_bits;
  R_xlen_t *count = reinterpret_cast<R_xlen_t *>(R_alloc(buckets, sizeof(R_xlen_t)));
  for (R_xlen_t c = 0; c < ncol; ++c) {
    const int *x = cols[c];
    const int lo = lows[c];
    const std::uint64_t w = static_cast<std::uint64_t>(widths[c]);
    for (R_xlen_t i = 0; i < nrow; ++i) {
      const int v = x[i];
      const std::uint64_t digit = v == NA_INTEGER ? 0
          : static_cast<std::uint64_t>(static_cast<std::int64_t>(v) - lo + 1);
      code[i] = c == 0 ? digit : code[i] * w + digit;
    }
  }
  std::uint64_t largest = 0;
  for (R_xlen_t i = 0; i < nrow; ++i) {
    row[i] = static_cast<int>(i + 1);
    largest = std::max(largest, code[i]);
  }
  const std::uint64_t mask = buckets - 1;
  for (int shift = 0; shift < 64 && (largest >> shift) != 0; shift += digit_bits) {
    std::memset(count, 0, buckets * sizeof(R_xlen_t));
    for (R_xlen_t i = 0; i < nrow; ++i) ++count[(code[i] >> shift) & mask];
    if (count[(code[0] >> shift) & mask] == nrow) continue;  // one digit: order unchanged
    R_xlen_t at = 0;
    for (int d = 0; d < buckets; ++d) {
      const R_xlen_t here = count[d];
      count[d] = at;
      at += here;
    }
    for (R_xlen_t i = 0; i < nrow; ++i) {
      const R_xlen_t to = count[(code[i] >> shift) & mask]++;
      code_next[to] = code[i];
      row_next[to] = row[i];
    }
    std::swap(code, code_next);
    std::swap(row, row_next);
  }
  R_xlen_t ngroups = nrow > 0;
  for (R_xlen_t i = 1; i < nrow; ++i) ngroups += code[i] != code[i - 1];
  SEXP order = PROTECT(korvane::alloc_to_fill(INTSXP, nrow));
  SEXP starts = PROTECT(Rf_allocVector(INTSXP, ngroups));
  SEXP lens = PROTECT(Rf_allocVector(INTSXP, ngroups));
  SEXP first = PROTECT(Rf_allocVector(INTSXP, ngroups));
  SEXP last = PROTECT(Rf_allocVector(INTSXP, ngroups));
  int *o = INTEGER(order), *st = INTEGER(starts), *len = INTEGER(lens);
  int *fst = INTEGER(first), *lst = INTEGER(last);
  R_xlen_t g = -1;
  for (R_xlen_t i = 0; i < nrow; ++i) {
    o[i] = row[i];
    if (i == 0 || code[i] != code[i - 1]) {
      ++g;
      st[g] = static_cast<int>(i + 1);
      len[g] = 0;
      fst[g] = row[i];
    }
    ++len[g];
    lst[g] = row[i];
  }
  SEXP answer = grouping_answer(R_NilValue, R_NilValue, NA_INTEGER, lens,
                                first, last, order, starts);
  UNPROTECT(5);
  return answer;
}

bool flag(SEXP x, const char *what) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("%s must be TRUE or FALSE", what);
  return LOGICAL(x)[0] != 0;
}

Grouping read_grouping(SEXP order, SEXP starts, SEXP lens, R_xlen_t nrow) {
  if (TYPEOF(order) != INTSXP || TYPEOF(starts) != INTSXP || TYPEOF(lens) != INTSXP ||
      XLENGTH(starts) != XLENGTH(lens))
    Rf_error("order, starts and lens must be integer vectors, starts and lens of one length");
  if (XLENGTH(order) != 0 && XLENGTH(order) != nrow)
    Rf_error("order has %lld rows but the column has %lld",
             static_cast<long long>(XLENGTH(order)), static_cast<long long>(nrow));
  Grouping grouping = {XLENGTH(order) ? INTEGER(order) : nullptr, INTEGER(starts), INTEGER(lens),
                       XLENGTH(starts), nrow};
  // Every row a group names must exist: the kernels read without checks.
  for (R_xlen_t g = 0; g < grouping.ngroups; ++g) {
    const int s = grouping.starts[g], n = grouping.lens[g];
    if (s == 0) continue;
    if (s < 0 || n < 0 || static_cast<R_xlen_t>(s) - 1 + n > nrow)
      Rf_error("group %lld (start %d, length %d) lies outside the %lld rows",
               static_cast<long long>(g + 1), s, n, static_cast<long long>(nrow));
  }
  if (grouping.order) {
    const int *o = grouping.order;
    const R_xlen_t i = korvane::first_stray_row(o, nrow, nrow);
    if (i < nrow)
      Rf_error("order holds %d at position %lld, not a row number", o[i],
               static_cast<long long>(i + 1));
  }
  return grouping;
}

}  // namespace

// A cell of one group with its place in the group, for ordering ties as
// they come.
template <class T>
struct Ranked {
  T value;
  R_xlen_t at;
};

inline bool is_missing_cell(int v) { return v == NA_INTEGER; }
inline bool is_missing_cell(double v) { return is_nan(v); }

// head(sort(x, decreasing = TRUE), n) and head(sort(x), n) for every group:
// sort() drops NA and NaN and keeps ties in the order they come (its radix
// sort is stable, which shows only for 0 and -0), so a group gives the
// first min(n, m) values of that order, m being its values not missing.
// Returns list(values, kExact, rows of each group).
template <class T>
SEXP leading_sorted(const T *x, SEXPTYPE type, const Grouping &grouping, R_xlen_t n,
                    bool decreasing) {
  const R_xlen_t ng = grouping.ngroups;
  const int team = group_team(grouping);
  SEXP counts = PROTECT(Rf_allocVector(INTSXP, ng));
  int *count = INTEGER(counts);
  R_xlen_t largest = 0;
  for (R_xlen_t g = 0; g < ng; ++g) largest = std::max(largest, grouping.rows(g).n);
  for_groups_in_parallel(grouping, team, 0, nullptr, [&](R_xlen_t g, double *) {
    const GroupRows r = grouping.rows(g);
    R_xlen_t m = 0;
    for (R_xlen_t k = 0; k < r.n; ++k) m += !is_missing_cell(x[r[k]]);
    count[g] = static_cast<int>(std::min(m, n));
  });
  R_xlen_t *offset = reinterpret_cast<R_xlen_t *>(R_alloc(ng + 1, sizeof(R_xlen_t)));
  offset[0] = 0;
  for (R_xlen_t g = 0; g < ng; ++g) offset[g + 1] = offset[g] + count[g];
  SEXP out = PROTECT(Rf_allocVector(type, offset[ng]));
  T *dst = reinterpret_cast<T *>(DATAPTR(out));
  // Scratch is counted in doubles; a ranked cell takes two.
  const R_xlen_t per_thread = 2 * largest;
  double *scratch = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(per_thread > 0 ? per_thread : 1) * team, sizeof(double)));
  for_groups_in_parallel(grouping, team, per_thread, scratch, [&](R_xlen_t g, double *mine) {
    const GroupRows r = grouping.rows(g);
    Ranked<T> *cells = reinterpret_cast<Ranked<T> *>(mine);
    R_xlen_t m = 0;
    for (R_xlen_t k = 0; k < r.n; ++k) {
      const T v = x[r[k]];
      if (!is_missing_cell(v)) cells[m++] = Ranked<T>{v, k};
    }
    const R_xlen_t take = count[g];
    auto before = [decreasing](const Ranked<T> &a, const Ranked<T> &b) {
      if (a.value != b.value) return decreasing ? a.value > b.value : a.value < b.value;
      return a.at < b.at;
    };
    std::partial_sort(cells, cells + take, cells + m, before);
    for (R_xlen_t k = 0; k < take; ++k) dst[offset[g] + k] = cells[k].value;
  });
  SEXP answer = aggregate_answer(out, kExact, counts);
  UNPROTECT(2);
  return answer;
}

// aggregategroups(x, y, code, narm, order, starts, lens): the value of one
// aggregate for every group, and a verdict (see Verdict) with the groups
// that must raise the host's warning (empty min/max, zero deviation).
// The leading values of sort() (codes kLargest and kSmallest, y the count
// asked for) give several rows per group: the third element is then each
// group's number of rows.
extern "C" SEXP aggregategroups(SEXP x, SEXP y, SEXP code_arg, SEXP narm_arg, SEXP order,
                                SEXP starts, SEXP lens) {
  const int code = Rf_asInteger(code_arg);
  const bool narm = flag(narm_arg, "narm");
  const int type = TYPEOF(x);
  if (type != LGLSXP && type != INTSXP && type != REALSXP)
    Rf_error("column of type '%s' has no native aggregate", Rf_type2char(type));
  if (ALTREP(x)) x = korvane::ordinary_copy(x);
  PROTECT(x);
  if (code == kCor) {
    if (TYPEOF(y) != LGLSXP && TYPEOF(y) != INTSXP && TYPEOF(y) != REALSXP)
      Rf_error("cor() needs a second numeric column");
    if (XLENGTH(y) != XLENGTH(x)) Rf_error("the two columns differ in length");
    if (ALTREP(y)) y = korvane::ordinary_copy(y);
  }
  PROTECT(y);
  const Grouping grouping = read_grouping(order, starts, lens, XLENGTH(x));
  const R_xlen_t ng = grouping.ngroups;
  const bool integer_cells = type != REALSXP;
  if (code == kLargest || code == kSmallest) {
    const double n = Rf_asReal(y);
    if (type == LGLSXP || !(n >= 1) || n > INT_MAX)
      Rf_error("the leading sorted values need an integer or double column and a count of at least 1");
    SEXP answer = integer_cells
        ? leading_sorted(INTEGER(x), INTSXP, grouping, static_cast<R_xlen_t>(n), code == kLargest)
        : leading_sorted(REAL(x), REALSXP, grouping, static_cast<R_xlen_t>(n), code == kLargest);
    UNPROTECT(2);
    return answer;
  }

  SEXPTYPE out_type = REALSXP;
  if ((code == kSum || code == kMin || code == kMax) && integer_cells) out_type = INTSXP;
  if (code == kAny || code == kAll) {
    if (type != LGLSXP) Rf_error("any() and all() are native for logical columns only");
    out_type = LGLSXP;
  }
  if (code == kDistinct) out_type = INTSXP;
  if (code < kSum || code > kCor) Rf_error("unknown aggregate code %d", code);

  // Median and distinct counts sort a copy of one group at a time. The
  // kernels that pass over a group several times read a copy too when rows
  // are gathered through the order (one scattered read instead of several),
  // unless the largest group would make the copy large.
  R_xlen_t largest = 0, scratch_cells = 0;
  for (R_xlen_t g = 0; g < ng; ++g) largest = std::max(largest, grouping.rows(g).n);
  const bool multi_pass = code == kVar || code == kSd || code == kCor ||
                          (code == kMean && type == REALSXP);
  const bool copy_first = multi_pass && grouping.order && largest <= (R_xlen_t(1) << 21);
  if (code == kMedian || code == kDistinct) scratch_cells = largest;
  if (copy_first) scratch_cells = code == kCor ? 2 * largest : largest;
  const int team = group_team(grouping);
  double *scratch = scratch_cells
      ? reinterpret_cast<double *>(R_alloc(static_cast<std::size_t>(scratch_cells) * team, sizeof(double)))
      : nullptr;
  // Per group: 1 where the group raises a warning or breaks the column type.
  unsigned char *marks = reinterpret_cast<unsigned char *>(R_alloc(ng > 0 ? ng : 1, 1));
  std::memset(marks, 0, ng > 0 ? ng : 1);
  // Median of integers: 1 where the answer is double.
  unsigned char *doubles = reinterpret_cast<unsigned char *>(R_alloc(ng > 0 ? ng : 1, 1));
  std::memset(doubles, 0, ng > 0 ? ng : 1);

  SEXP out = PROTECT(Rf_allocVector(out_type, ng));
  double *out_real = out_type == REALSXP ? REAL(out) : nullptr;
  int *out_int = out_type != REALSXP ? INTEGER(out) : nullptr;
  const int *xi = integer_cells ? INTEGER(x) : nullptr;
  const double *xd = integer_cells ? nullptr : REAL(x);
  const int *yi = code == kCor && TYPEOF(y) != REALSXP ? INTEGER(y) : nullptr;
  const double *yd = code == kCor && TYPEOF(y) == REALSXP ? REAL(y) : nullptr;

  for_groups_in_parallel(grouping, team, scratch_cells, scratch, [&](R_xlen_t g, double *mine) {
    const GroupRows r = grouping.rows(g);
    bool mark = false;
    switch (code) {
      case kSum:
        if (xi) out_int[g] = sum_int(xi, r, narm, mark);
        else out_real[g] = sum_real(xd, r, narm);
        break;
      case kProd:
        out_real[g] = xi ? prod_int(xi, r, narm) : prod_real(xd, r, narm);
        break;
      case kMean:
        if (xi) {
          out_real[g] = mean_int(xi, r, narm);
        } else if (copy_first) {
          R_xlen_t n = 0;
          for (R_xlen_t k = 0; k < r.n; ++k) {
            mine[k] = xd[r[k]];
            n += !is_nan(mine[k]);
          }
          out_real[g] = mean_real_of([&](R_xlen_t k) { return mine[k]; }, r.n, narm,
                                     narm ? n : r.n);
        } else {
          out_real[g] = mean_real(xd, r, narm);
        }
        break;
      case kMin:
      case kMax: {
        bool found;
        if (xi) out_int[g] = extreme_int(xi, r, narm, code == kMax, found);
        else out_real[g] = extreme_real(xd, r, narm, code == kMax, found);
        mark = !found;
        break;
      }
      case kAny:
      case kAll:
        out_int[g] = any_all(xi, r, narm, code == kAll);
        break;
      case kVar:
      case kSd: {
        double v;
        if (copy_first) {
          for (R_xlen_t k = 0; k < r.n; ++k) mine[k] = xi ? int_as_real(xi[r[k]]) : xd[r[k]];
          v = variance_of([&](R_xlen_t k) { return mine[k]; }, r.n, narm);
        } else {
          v = xi ? variance_of([&](R_xlen_t k) { return int_as_real(xi[r[k]]); }, r.n, narm)
                 : variance_of([&](R_xlen_t k) { return xd[r[k]]; }, r.n, narm);
        }
        out_real[g] = code == kSd ? std::sqrt(v) : v;
        break;
      }
      case kMedian:
        if (xi) {
          bool is_double;
          out_real[g] = median_int(xi, r, narm, mine, is_double);
          doubles[g] = is_double;
        } else {
          out_real[g] = median_real(xd, r, narm, mine);
        }
        break;
      case kDistinct:
        if (xi) {
          int *keys = reinterpret_cast<int *>(mine);
          for (R_xlen_t k = 0; k < r.n; ++k) keys[k] = xi[r[k]];
          out_int[g] = count_sorted_distinct(keys, r.n);
        } else {
          std::uint64_t *keys = reinterpret_cast<std::uint64_t *>(mine);
          for (R_xlen_t k = 0; k < r.n; ++k) keys[k] = distinct_key(xd[r[k]]);
          out_int[g] = count_sorted_distinct(keys, r.n);
        }
        break;
      case kCor: {
        auto xv = [&](R_xlen_t k) { return xi ? int_as_real(xi[r[k]]) : xd[r[k]]; };
        auto yv = [&](R_xlen_t k) { return yi ? int_as_real(yi[r[k]]) : yd[r[k]]; };
        if (copy_first) {
          double *xs = mine, *ys = mine + r.n;
          const bool x_missing = xi ? gather_as_real(xi, r, xs) : gather_as_real(xd, r, xs);
          const bool y_missing = yi ? gather_as_real(yi, r, ys) : gather_as_real(yd, r, ys);
          out_real[g] = x_missing || y_missing ? NA_REAL
              : correlation_of([&](R_xlen_t k) { return xs[k]; },
                               [&](R_xlen_t k) { return ys[k]; }, r.n, mark, true);
        } else {
          out_real[g] = correlation_of(xv, yv, r.n, mark);
        }
        break;
      }
    }
    marks[g] = mark;
  });

  int verdict = kExact;
  R_xlen_t warned = 0;
  for (R_xlen_t g = 0; g < ng; ++g) warned += marks[g];
  if (code == kSum && xi && warned > 0) verdict = kSumOverflow;
  if ((code == kMin || code == kMax) && xi && warned > 0) verdict = kEmptyIntegerMinMax;
  // A sum's marks are overflows, which raise no warning of their own.
  const unsigned char *warning_marks = code == kSum ? nullptr : marks;
  if (code == kMedian && xi) {
    // One type for the whole column, as the general path requires.
    bool any_double = false, any_integer = false;
    for (R_xlen_t g = 0; g < ng; ++g) {
      if (doubles[g]) any_double = true;
      else any_integer = true;
    }
    if (any_double && any_integer) verdict = kMixedMedianTypes;
    else if (!any_double) {
      SEXP as_int = PROTECT(Rf_allocVector(INTSXP, ng));
      int *dst = INTEGER(as_int);
      for (R_xlen_t g = 0; g < ng; ++g)
        dst[g] = ISNAN(out_real[g]) ? NA_INTEGER : static_cast<int>(out_real[g]);
      out = as_int;
      UNPROTECT(2);
      PROTECT(out);
    }
  }
  SEXP answer = aggregate_answer(out, verdict, warning_marks, ng);
  UNPROTECT(3);
  return answer;
}

namespace {

// The range of codes a key coder recorded (see code_range_symbol), if any.
bool recorded_code_range(SEXP codes, int &lo, int &hi) {
  SEXP range = Rf_getAttrib(codes, korvane::code_range_symbol());
  if (TYPEOF(range) != INTSXP || XLENGTH(range) != 2) return false;
  const int first = INTEGER(range)[0], last = INTEGER(range)[1];
  if (first == NA_INTEGER || last == NA_INTEGER || first > last) return false;
  lo = first;
  hi = last;
  return true;
}

}  // namespace

// integergroups(keys, maxbins, wantorder): the groups of integer-coded key
// columns by a threaded counting sort, in the order R's
// order(..., na.last = FALSE, method = "radix") gives (NA first, ties in row
// order). Every row falls in a bin: for one key its value's offset from the
// smallest (NA in bin 0), for several a mixed-radix number stored per row.
// Returns list(rowkey, map, low, lens, first, last, order, starts): row i is
// in bin (rowkey[i] is NA ? 0 : rowkey[i] - low + 1) and in group map[bin]
// (1-based); each group's size, first and last row; and, when asked for, the
// row order and where each group begins in it. NULL when the product of the
// key ranges exceeds maxbins.
extern "C" SEXP integergroups(SEXP keys, SEXP maxbins_arg, SEXP wantorder_arg) {
  if (TYPEOF(keys) != VECSXP || XLENGTH(keys) == 0) Rf_error("keys must be a non-empty list");
  const R_xlen_t ncol = XLENGTH(keys);
  const double maxbins = Rf_asReal(maxbins_arg);
  const bool want_order = flag(wantorder_arg, "wantorder");
  const R_xlen_t nrow = XLENGTH(VECTOR_ELT(keys, 0));
  const int **cols = reinterpret_cast<const int **>(R_alloc(ncol, sizeof(int *)));
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP col = VECTOR_ELT(keys, c);
    if (!korvane::is_integer_coded(col) || XLENGTH(col) != nrow)
      Rf_error("key %lld must be an integer-coded column of %lld rows",
               static_cast<long long>(c + 1), static_cast<long long>(nrow));
    cols[c] = INTEGER(col);  // may materialise an ALTREP column: before any thread
  }
  const int team = korvane::chunk_count(nrow, 200000);
  int *lows = reinterpret_cast<int *>(R_alloc(ncol, sizeof(int)));
  int *radix = reinterpret_cast<int *>(R_alloc(ncol, sizeof(int)));
  std::int64_t *widths = reinterpret_cast<std::int64_t *>(R_alloc(ncol, sizeof(std::int64_t)));
  int *low = reinterpret_cast<int *>(R_alloc(team, sizeof(int)));
  int *high = reinterpret_cast<int *>(R_alloc(team, sizeof(int)));
  // Each key's range, from the range its coder recorded when it has one (a
  // pass over the rows saved) or by a scan; the bins follow from the ranges.
  // A recorded range is checked by the counting pass below, and if some
  // value lies outside it every range is found again by scanning.
  bool recorded_ranges = false;
  auto find_ranges = [&](bool use_recorded) {
    double bins = 1;
    recorded_ranges = false;
    for (R_xlen_t c = 0; c < ncol; ++c) {
      int lo = INT_MAX, hi = INT_MIN;
      if (use_recorded && recorded_code_range(VECTOR_ELT(keys, c), lo, hi)) {
        recorded_ranges = true;
      } else {
        const int *x = cols[c];
        for (int t = 0; t < team; ++t) low[t] = INT_MAX, high[t] = INT_MIN;
        for_row_units(nrow, team, [&](int t, R_xlen_t begin, R_xlen_t end) {
          int lo = INT_MAX, hi = INT_MIN;
          for (R_xlen_t i = begin; i < end; ++i) {
            const int v = x[i];
            if (v == NA_INTEGER) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
          low[t] = lo;
          high[t] = hi;
        });
        for (int t = 0; t < team; ++t) lo = std::min(lo, low[t]), hi = std::max(hi, high[t]);
      }
      if (lo > hi) lo = hi = 0;  // only NA
      // Code 0 holds NA, which sorts first; values follow from 1.
      const double width = static_cast<double>(hi) - lo + 2;
      bins *= width;
      lows[c] = lo;
      widths[c] = static_cast<std::int64_t>(width);
      radix[c] = bins <= maxbins ? static_cast<int>(width) : 0;
    }
    return bins;
  };
  double bins = find_ranges(true);
  if (bins > maxbins && recorded_ranges) bins = find_ranges(false);
  if (bins > maxbins)
    return bins < 0x1p61 ? radix_groups(cols, ncol, lows, widths, nrow) : R_NilValue;
  R_xlen_t nbins = static_cast<R_xlen_t>(bins);
  // One key is read in place; several are combined into one number per row.
  SEXP rowkey = VECTOR_ELT(keys, 0);
  int key_low = lows[0];
  if (ncol > 1) {
    rowkey = korvane::alloc_to_fill(INTSXP, nrow);
    key_low = 1;
  }
  PROTECT(rowkey);
  int *combined = ncol > 1 ? INTEGER(rowkey) : nullptr;
  const int *bin_key = ncol > 1 ? combined : cols[0];
  unsigned char *outside = reinterpret_cast<unsigned char *>(R_alloc(team, 1));
  int *counts = nullptr;
  // Counts each unit's rows per bin; false when some value lies outside its
  // key's range (which only a wrong recorded range allows).
  auto count_bins = [&]() {
    const std::size_t cells = static_cast<std::size_t>(nbins) * team;
    counts = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    std::memset(counts, 0, sizeof(int) * cells);
    std::memset(outside, 0, team);
    for_row_units(nrow, team, [&](int t, R_xlen_t begin, R_xlen_t end) {
      int *count = counts + static_cast<R_xlen_t>(t) * nbins;
      bool out = false;
      // A value's place among its key's codes: 0 for NA, from 1 for values;
      // 0 or past the width when the value lies outside the key's range.
      auto offset = [&](int v, int lo, bool &out) {
        if (v == NA_INTEGER) return 0u;
        const unsigned at = static_cast<unsigned>(v) - static_cast<unsigned>(lo) + 1u;
        out |= at == 0u;
        return at;
      };
      if (combined) {
        const int *x0 = cols[0];
        const int lo0 = lows[0];
        const unsigned width0 = static_cast<unsigned>(widths[0]);
        for (R_xlen_t i = begin; i < end; ++i) {
          const unsigned at = offset(x0[i], lo0, out);
          out |= at >= width0;
          combined[i] = static_cast<int>(at);
        }
        for (R_xlen_t c = 1; c < ncol; ++c) {
          const int *x = cols[c];
          const int lo = lows[c], r = radix[c];
          const unsigned width = static_cast<unsigned>(widths[c]);
          for (R_xlen_t i = begin; i < end; ++i) {
            const unsigned at = offset(x[i], lo, out);
            out |= at >= width;
            combined[i] = static_cast<int>(static_cast<unsigned>(combined[i]) * static_cast<unsigned>(r) + at);
          }
        }
        if (!out)
          for (R_xlen_t i = begin; i < end; ++i) ++count[combined[i]];
      } else {
        const int *x = cols[0];
        const int lo = lows[0];
        for (R_xlen_t i = begin; i < end; ++i) {
          const unsigned at = offset(x[i], lo, out);
          if (out || at >= static_cast<unsigned>(nbins)) {
            out = true;
            break;
          }
          ++count[at];
        }
      }
      outside[t] = out;
    });
    for (int t = 0; t < team; ++t)
      if (outside[t]) return false;
    return true;
  };
  if (!count_bins()) {
    bins = find_ranges(false);
    if (bins > maxbins) {
      UNPROTECT(1);
      return bins < 0x1p61 ? radix_groups(cols, ncol, lows, widths, nrow) : R_NilValue;
    }
    nbins = static_cast<R_xlen_t>(bins);
    key_low = ncol > 1 ? 1 : lows[0];
    count_bins();
  }
  // Groups are the bins with rows, in bin order; each thread's first slot
  // within a group follows the threads before it, which keeps ties stable.
  SEXP map = PROTECT(Rf_allocVector(INTSXP, nbins));
  int *group_of = INTEGER(map);
  R_xlen_t ngroups = 0;
  for (R_xlen_t b = 0; b < nbins; ++b) {
    R_xlen_t total = 0;
    for (int t = 0; t < team; ++t) total += counts[static_cast<R_xlen_t>(t) * nbins + b];
    group_of[b] = total ? static_cast<int>(++ngroups) : 0;
  }
  SEXP lens = PROTECT(Rf_allocVector(INTSXP, ngroups));
  SEXP first = PROTECT(Rf_allocVector(INTSXP, ngroups));
  SEXP last = PROTECT(Rf_allocVector(INTSXP, ngroups));
  int *len = INTEGER(lens), *fst = INTEGER(first), *lst = INTEGER(last);
  R_xlen_t running = 0;
  for (R_xlen_t b = 0; b < nbins; ++b) {
    const int g = group_of[b] - 1;
    if (g < 0) continue;
    const R_xlen_t before = running;
    for (int t = 0; t < team; ++t) {
      const R_xlen_t cell = static_cast<R_xlen_t>(t) * nbins + b;
      const int count = counts[cell];
      counts[cell] = static_cast<int>(running);
      running += count;
    }
    len[g] = static_cast<int>(running - before);
  }
  // First and last rows: scans from each end that stop once every group is
  // met, which is soon unless some group is rare.
  const int lo_key = key_low;
  auto bin_at = [&](R_xlen_t i) {
    const int v = bin_key[i];
    return v == NA_INTEGER ? 0 : v - lo_key + 1;
  };
  std::memset(fst, 0, sizeof(int) * static_cast<std::size_t>(ngroups));
  std::memset(lst, 0, sizeof(int) * static_cast<std::size_t>(ngroups));
  R_xlen_t met = 0;
  for (R_xlen_t i = 0; i < nrow && met < ngroups; ++i) {
    int &f = fst[group_of[bin_at(i)] - 1];
    if (!f) f = static_cast<int>(i + 1), ++met;
  }
  met = 0;
  for (R_xlen_t i = nrow - 1; i >= 0 && met < ngroups; --i) {
    int &l = lst[group_of[bin_at(i)] - 1];
    if (!l) l = static_cast<int>(i + 1), ++met;
  }
  SEXP order = R_NilValue, starts = R_NilValue;
  if (want_order) {
    order = korvane::alloc_to_fill(INTSXP, nrow);
    PROTECT(order);
    starts = PROTECT(Rf_allocVector(INTSXP, ngroups));
    int *o = INTEGER(order), *st = INTEGER(starts);
    int at = 1;
    for (R_xlen_t g = 0; g < ngroups; ++g) st[g] = at, at += len[g];
    const int lo = key_low;
    for_row_units(nrow, team, [&](int t, R_xlen_t begin, R_xlen_t end) {
      int *slot = counts + static_cast<R_xlen_t>(t) * nbins;
      for (R_xlen_t i = begin; i < end; ++i) {
        const int v = bin_key[i];
        o[slot[v == NA_INTEGER ? 0 : v - lo + 1]++] = static_cast<int>(i + 1);
      }
    });
  } else {
    PROTECT(order);
    PROTECT(starts);
  }
  SEXP answer = grouping_answer(rowkey, map, key_low, lens, first, last,
                                order, starts);
  UNPROTECT(7);
  return answer;
}

namespace {

// sum() and mean() of doubles for all groups at once: the steps of
// sum_real() and mean_real_of() with one accumulator per group, each pass
// reading the rows in order, so every group adds its values in the order
// the host would.
template <class GroupOf>
void sequential_real(const double *x, R_xlen_t nrow, const GroupOf &group_of, R_xlen_t ng,
                     bool mean, bool narm, double *out) {
  ldouble *s = aligned_scratch<ldouble>(ng);
  R_xlen_t *n = reinterpret_cast<R_xlen_t *>(R_alloc(ng > 0 ? ng : 1, sizeof(R_xlen_t)));
  for (R_xlen_t g = 0; g < ng; ++g) s[g] = 0.0, n[g] = 0;
  for (R_xlen_t i = 0; i < nrow; ++i) {
    const double v = x[i];
    if (!narm || !is_nan(v)) {
      const int g = group_of(i);
      s[g] += v;
      ++n[g];
    }
  }
  if (!mean) {
    for (R_xlen_t g = 0; g < ng; ++g) {
      double value;
      if (s[g] > DBL_MAX) value = R_PosInf;
      else if (s[g] < -DBL_MAX) value = R_NegInf;
      else value = static_cast<double>(s[g]);
      out[g] = 0.0 + value;
    }
    return;
  }
  // Per group: 1 = the sum was finite, 2 = retried on scaled terms; then the
  // second pass adds the residuals' mean (1) or their scaled sum (2).
  unsigned char *mode = reinterpret_cast<unsigned char *>(R_alloc(ng > 0 ? ng : 1, 1));
  bool retry = false, residuals = false;
  for (R_xlen_t g = 0; g < ng; ++g) {
    if (R_FINITE(static_cast<double>(s[g]))) {
      s[g] /= n[g];
      mode[g] = 1;
    } else {
      s[g] = 0.;
      mode[g] = 2;
      retry = true;
    }
  }
  if (retry) {
    for (R_xlen_t i = 0; i < nrow; ++i) {
      const double v = x[i];
      if (narm && is_nan(v)) continue;
      const int g = group_of(i);
      if (mode[g] == 2) s[g] += v / n[g];
    }
  }
  for (R_xlen_t g = 0; g < ng; ++g) {
    if (!R_FINITE(static_cast<double>(s[g]))) mode[g] = 0;
    residuals = residuals || mode[g] != 0;
  }
  if (residuals) {
    ldouble *t = aligned_scratch<ldouble>(ng);
    for (R_xlen_t g = 0; g < ng; ++g) t[g] = 0.0;
    for (R_xlen_t i = 0; i < nrow; ++i) {
      const double v = x[i];
      if (narm && is_nan(v)) continue;
      const int g = group_of(i);
      if (mode[g] == 1) t[g] += (v - s[g]);
      else if (mode[g] == 2) t[g] += (v - s[g]) / n[g];
    }
    for (R_xlen_t g = 0; g < ng; ++g) {
      if (mode[g] == 1) s[g] += t[g] / n[g];
      else if (mode[g] == 2) s[g] += t[g];
    }
  }
  for (R_xlen_t g = 0; g < ng; ++g) out[g] = static_cast<double>(s[g]);
}

// Rows laid out group by group, each group's rows still in row order: a
// stable counting sort over `units` fixed row ranges (earlier ranges first
// within a group). Rows for which keep(i) is false are left out. Fills
// starts[0 .. ng] (group g's rows are positions starts[g] .. starts[g + 1]
// - 1) and returns each range's next position per group, for the caller's
// scatter over the same ranges.
template <class GroupOf, class Keep>
R_xlen_t *group_layout(R_xlen_t nrow, const GroupOf &group_of, R_xlen_t ng, int units,
                       const Keep &keep, R_xlen_t *starts) {
  const std::size_t cells = static_cast<std::size_t>(ng > 0 ? ng : 1) * units;
  R_xlen_t *slots = reinterpret_cast<R_xlen_t *>(R_alloc(cells, sizeof(R_xlen_t)));
  std::memset(slots, 0, cells * sizeof(R_xlen_t));
  for_row_units(nrow, units, [&](int u, R_xlen_t begin, R_xlen_t end) {
    R_xlen_t *count = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t i = begin; i < end; ++i)
      if (keep(i)) ++count[group_of(i)];
  });
  // Each range's counts are swept whole, in memory order, however many
  // groups there are.
  R_xlen_t *next = reinterpret_cast<R_xlen_t *>(R_alloc(ng > 0 ? ng : 1, sizeof(R_xlen_t)));
  std::memset(next, 0, static_cast<std::size_t>(ng > 0 ? ng : 1) * sizeof(R_xlen_t));
  for (int u = 0; u < units; ++u) {
    const R_xlen_t *count = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t g = 0; g < ng; ++g) next[g] += count[g];
  }
  R_xlen_t at = 0;
  for (R_xlen_t g = 0; g < ng; ++g) {
    starts[g] = at;
    at += next[g];
    next[g] = starts[g];
  }
  starts[ng] = at;
  for (int u = 0; u < units; ++u) {
    R_xlen_t *slot = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t g = 0; g < ng; ++g) {
      const R_xlen_t here = slot[g];
      slot[g] = next[g];
      next[g] += here;
    }
  }
  return slots;
}

// mean() of doubles on threads, when enough of them are free and there are
// groups for each: each group's values are laid out together in row order
// (NaN already left out under na.rm, which the host's kernel skips in every
// pass), and each group's passes then run on its own, sequentially, in the
// one-group kernel. Every group adds exactly what it adds in
// sequential_real, in the same order, on any number of threads. A sum makes
// one pass only, which the layout costs more than: it stays on one thread,
// as does everything when the team would be small.
template <class GroupOf>
bool mean_real_on_threads(const double *x, R_xlen_t nrow, const GroupOf &group_of,
                          R_xlen_t ng, bool narm, double *out) {
  const int units = korvane::chunk_count(nrow, 500000);
  if (units < 4 || ng < units) return false;
  auto keep = [=](R_xlen_t i) { return !narm || !is_nan(x[i]); };
  R_xlen_t *starts = reinterpret_cast<R_xlen_t *>(R_alloc(ng + 1, sizeof(R_xlen_t)));
  R_xlen_t *slots = group_layout(nrow, group_of, ng, units, keep, starts);
  double *laid = layout_scratch<double>(starts[ng]);
  for_row_units(nrow, units, [&](int u, R_xlen_t begin, R_xlen_t end) {
    R_xlen_t *slot = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t i = begin; i < end; ++i)
      if (keep(i)) laid[slot[group_of(i)]++] = x[i];
  });
  korvane::parallel_items(ng, 1, [&](R_xlen_t g) {
    const GroupRows r = {nullptr, starts[g], starts[g + 1] - starts[g]};
    out[g] = mean_real(laid, r, false);
  });
  return true;
}

// One row's cells of cor()'s two columns, side by side: one stream of
// writes per group when the rows are laid out.
template <class X, class Y>
struct CellPair {
  X x;
  Y y;
};

// cor() for every group from each row's group: both columns are laid out
// group by group in their own cell type (streaming the rows once, rather
// than reading them through an order, one cache miss a cell), then each
// group is computed on its own. Returns what aggregategroups returns.
template <class X, class Y, class GroupOf>
SEXP correlation_by_rows(const X *x, const Y *y, R_xlen_t nrow, R_xlen_t ng,
                         const GroupOf &group_of) {
  const int units = korvane::chunk_count(nrow, 500000);
  R_xlen_t *starts = reinterpret_cast<R_xlen_t *>(R_alloc(ng + 1, sizeof(R_xlen_t)));
  R_xlen_t *slots = group_layout(nrow, group_of, ng, units, [](R_xlen_t) { return true; }, starts);
  CellPair<X, Y> *laid = layout_scratch<CellPair<X, Y>>(nrow);
  for_row_units(nrow, units, [&](int u, R_xlen_t begin, R_xlen_t end) {
    R_xlen_t *slot = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t i = begin; i < end; ++i) {
      CellPair<X, Y> &to = laid[slot[group_of(i)]++];
      to.x = x[i];
      to.y = y[i];
    }
  });
  SEXP out = PROTECT(Rf_allocVector(REALSXP, ng));
  double *value = REAL(out);
  unsigned char *marks = reinterpret_cast<unsigned char *>(R_alloc(ng > 0 ? ng : 1, 1));
  korvane::parallel_items(ng, 64, [&](R_xlen_t g) {
    const CellPair<X, Y> *cells = laid + starts[g];
    const R_xlen_t n = starts[g + 1] - starts[g];
    bool missing = false;
    for (R_xlen_t k = 0; k < n; ++k) missing |= is_missing_cell(cells[k].x) | is_missing_cell(cells[k].y);
    bool mark = false;
    // Past the check an integer cell is a number, read as the host reads it.
    value[g] = missing ? NA_REAL
        : correlation_of([=](R_xlen_t k) { return static_cast<double>(cells[k].x); },
                         [=](R_xlen_t k) { return static_cast<double>(cells[k].y); }, n, mark, true);
    marks[g] = mark;
  });
  SEXP answer = aggregate_answer(out, kExact, marks, ng);
  UNPROTECT(1);
  return answer;
}

// Per-thread state of the kernels whose partial results combine exactly:
// integer sums (64-bit, exact), counts, extremes and logical tests. Threads
// take fixed ranges of rows and combine in range order.
// Sixteen bytes, so that many groups' states stay in cache.
struct Partial {
  union {
    std::int64_t sum;  // sum and mean
    double real;       // extreme of doubles
    int integer;       // extreme of integers
  };
  int count;
  unsigned char found, has_na, has_nan, hit;
};

// One column of a batch of those kernels (integer or logical cells, or
// doubles for min and max).
struct PartialColumn {
  const int *xi;
  const double *xd;
  int code;
  bool narm;
};

inline bool partial_kernel(int type, int code) {
  const bool integer_cells = type == LGLSXP || type == INTSXP;
  return (integer_cells && (code == kSum || code == kMean || code == kMin || code == kMax)) ||
         (type == REALSXP && (code == kMin || code == kMax)) ||
         (type == LGLSXP && (code == kAny || code == kAll));
}

inline void add_sum(Partial &p, const int *x, R_xlen_t i) {
  const int v = x[i];
  if (v == NA_INTEGER) p.has_na = 1;
  else p.sum += v, ++p.count;
}

inline void add_extreme(Partial &p, const int *x, R_xlen_t i, bool is_max) {
  const int v = x[i];
  if (v == NA_INTEGER) p.has_na = 1;
  else if (!p.found || (is_max ? v > p.integer : v < p.integer)) p.integer = v, p.found = 1;
}

inline void add_extreme(Partial &p, const double *x, R_xlen_t i, bool is_max) {
  const double v = x[i];
  if (is_nan(v)) {
    if (is_na_real(v)) p.has_na = 1;
    else p.has_nan = 1;
  } else if (!p.found || (is_max ? v > p.real : v < p.real)) {
    p.real = v;
    p.found = 1;
  }
}

inline void add_test(Partial &p, const int *x, R_xlen_t i, bool is_all) {
  const int v = x[i];
  if (v == NA_LOGICAL) p.has_na = 1;
  else if (is_all ? v == 0 : v != 0) p.hit = 1;
}

// One column's rows into its states, with the kernel chosen once.
template <class GroupOf>
void add_rows(Partial *state, const PartialColumn &c, R_xlen_t begin, R_xlen_t end,
              const GroupOf &group_of) {
  const bool flag = c.code == kMax || c.code == kAll;
  switch (c.code) {
    case kSum:
    case kMean:
      for (R_xlen_t i = begin; i < end; ++i) add_sum(state[group_of(i)], c.xi, i);
      break;
    case kMin:
    case kMax:
      if (c.xi) for (R_xlen_t i = begin; i < end; ++i) add_extreme(state[group_of(i)], c.xi, i, flag);
      else for (R_xlen_t i = begin; i < end; ++i) add_extreme(state[group_of(i)], c.xd, i, flag);
      break;
    case kAny:
    case kAll:
      for (R_xlen_t i = begin; i < end; ++i) add_test(state[group_of(i)], c.xi, i, flag);
      break;
  }
}

// Column k's answer from the threads' states (state of thread t, group g at
// (t * ng + g) * width + k), combined in thread order.
SEXP finish_partials(const Partial *partials, int team, R_xlen_t ng, int width, int k,
                     const PartialColumn &c) {
  const int code = c.code;
  const bool integer_cells = c.xi != nullptr, is_max = code == kMax, narm = c.narm;
  SEXPTYPE out_type = code == kAny || code == kAll ? LGLSXP
      : (code == kMean || !integer_cells) ? REALSXP : INTSXP;
  SEXP out = PROTECT(Rf_allocVector(out_type, ng));
  int verdict = kExact;
  // Per group: 1 where an empty extreme of doubles raises the warning.
  unsigned char *marks = reinterpret_cast<unsigned char *>(R_alloc(ng > 0 ? ng : 1, 1));
  std::memset(marks, 0, ng > 0 ? ng : 1);
  for (R_xlen_t g = 0; g < ng; ++g) {
    Partial p = partials[g * width + k];
    for (int t = 1; t < team; ++t) {
      const Partial &q = partials[(static_cast<R_xlen_t>(t) * ng + g) * width + k];
      p.count += q.count;
      p.has_na |= q.has_na;
      p.has_nan |= q.has_nan;
      p.hit |= q.hit;
      if (code == kSum || code == kMean) {
        p.sum += q.sum;
      } else if (q.found) {
        if (integer_cells) {
          if (!p.found || (is_max ? q.integer > p.integer : q.integer < p.integer)) p.integer = q.integer;
        } else if (!p.found || (is_max ? q.real > p.real : q.real < p.real)) {
          p.real = q.real;
        }
        p.found = 1;
      }
    }
    const bool missing = p.has_na && !narm;
    switch (code) {
      case kSum:
        if (missing) INTEGER(out)[g] = NA_INTEGER;
        else if (p.sum > INT_MAX || p.sum < kRIntMin) verdict = kSumOverflow, INTEGER(out)[g] = NA_INTEGER;
        else INTEGER(out)[g] = static_cast<int>(p.sum);
        break;
      case kMean:
        // The host's long double sum of integers is exact, so it equals
        // the 64-bit sum whatever the order.
        REAL(out)[g] = missing ? NA_REAL : static_cast<double>(static_cast<ldouble>(p.sum) / p.count);
        break;
      case kMin:
      case kMax:
        if (integer_cells) {
          if (missing) INTEGER(out)[g] = NA_INTEGER;
          else if (!p.found) verdict = kEmptyIntegerMinMax, INTEGER(out)[g] = NA_INTEGER;
          else INTEGER(out)[g] = p.integer;
        } else if (!narm && p.has_na) {
          REAL(out)[g] = NA_REAL;
        } else if (!narm && p.has_nan) {
          REAL(out)[g] = R_NaN;
        } else if (!p.found) {
          REAL(out)[g] = is_max ? R_NegInf : R_PosInf;
          marks[g] = 1;
        } else {
          REAL(out)[g] = p.real;
        }
        break;
      case kAny:
      case kAll:
        LOGICAL(out)[g] = p.hit ? (code == kAny) : (missing ? NA_LOGICAL : code == kAll);
        break;
    }
  }
  SEXP answer = aggregate_answer(out, verdict, marks, ng);
  UNPROTECT(1);
  return answer;
}

// The order-free kernels of several columns in one pass over the rows:
// each group's states for all of them sit side by side, so a row reads its
// group once and touches one cache line however many columns there are.
// Returns the list of their answers.
template <class GroupOf>
SEXP partial_aggregates(const PartialColumn *cols, int width, R_xlen_t nrow, R_xlen_t ng,
                        const GroupOf &group_of) {
  // Few groups per row range: one state per group and thread. Each
  // thread's states are read at random: beyond the cache the threads wait
  // on memory, so many groups mean fewer threads (a column's states beside
  // the others' cost little more than the first's).
  int team = korvane::chunk_count(nrow, 500000);
  const double state_bytes = static_cast<double>(ng) * sizeof(Partial);
  while (team > 1 && team * state_bytes > 4e6) --team;
  const std::size_t cells = static_cast<std::size_t>(ng > 0 ? ng : 1) * width * team;
  Partial *partials = reinterpret_cast<Partial *>(R_alloc(cells, sizeof(Partial)));
  std::memset(partials, 0, sizeof(Partial) * cells);
  for_row_units(nrow, team, [&](int t, R_xlen_t begin, R_xlen_t end) {
    Partial *mine = partials + static_cast<R_xlen_t>(t) * ng * width;
    if (width == 1) {
      add_rows(mine, cols[0], begin, end, group_of);
      return;
    }
    // A block of rows' groups is found once; each column then runs its own
    // kernel over the block, and finds its state in the line the first
    // column brought in.
    constexpr R_xlen_t kBlock = 2048;
    R_xlen_t at[kBlock];
    for (R_xlen_t from = begin; from < end; from += kBlock) {
      const R_xlen_t to = std::min(from + kBlock, end);
      for (R_xlen_t i = from; i < to; ++i) at[i - from] = static_cast<R_xlen_t>(group_of(i)) * width;
      for (int k = 0; k < width; ++k)
        add_rows(mine + k, cols[k], from, to, [&](R_xlen_t i) { return at[i - from]; });
    }
  });
  SEXP answers = PROTECT(Rf_allocVector(VECSXP, width));
  for (int k = 0; k < width; ++k)
    SET_VECTOR_ELT(answers, k, finish_partials(partials, team, ng, width, k, cols[k]));
  UNPROTECT(1);
  return answers;
}

}  // namespace

namespace {

// A column's cells for the order-free kernels.
PartialColumn partial_column(SEXP x, int code, bool narm) {
  const bool integer_cells = TYPEOF(x) != REALSXP;
  return PartialColumn{integer_cells ? INTEGER(x) : nullptr, integer_cells ? nullptr : REAL(x), code, narm};
}

// The kernels of aggregateids() for one column (x, and y for cor) and one
// way of finding a row's group. The caller keeps x protected; the answer
// comes back unprotected.
template <class GroupOf>
SEXP aggregate_by_rows(SEXP x, SEXP y, int code, bool narm, R_xlen_t nrow, R_xlen_t ng,
                       const GroupOf &group_of) {
  const int type = TYPEOF(x);
  if (code == kCor) {
    const bool x_real = type == REALSXP, y_real = TYPEOF(y) == REALSXP;
    if (x_real && y_real) return correlation_by_rows(REAL(x), REAL(y), nrow, ng, group_of);
    if (x_real) return correlation_by_rows(REAL(x), INTEGER(y), nrow, ng, group_of);
    if (y_real) return correlation_by_rows(INTEGER(x), REAL(y), nrow, ng, group_of);
    return correlation_by_rows(INTEGER(x), INTEGER(y), nrow, ng, group_of);
  }
  if (type == REALSXP && (code == kSum || code == kMean)) {
    SEXP out = PROTECT(Rf_allocVector(REALSXP, ng));
    if (code != kMean || !mean_real_on_threads(REAL(x), nrow, group_of, ng, narm, REAL(out)))
      sequential_real(REAL(x), nrow, group_of, ng, code == kMean, narm, REAL(out));
    SEXP answer = aggregate_answer(out, kExact, nullptr, ng);
    UNPROTECT(1);
    return answer;
  }
  const PartialColumn col = partial_column(x, code, narm);
  return VECTOR_ELT(partial_aggregates(&col, 1, nrow, ng, group_of), 0);
}

// Raises the error for the first row whose key no group holds.
// Whether a row's key falls in a bin that holds a group.
inline bool key_has_group(int v, const int *map, R_xlen_t nbins, int key_low) {
  const std::int64_t b = v == NA_INTEGER ? 0 : static_cast<std::int64_t>(v) - key_low + 1;
  return b >= 0 && b < nbins && map[b] >= 1;
}

void report_groupless_row(const int *keyv, R_xlen_t nrow, const int *map, R_xlen_t nbins,
                          int key_low) {
  for (R_xlen_t i = 0; i < nrow; ++i) {
    const int v = keyv[i];
    if (key_has_group(v, map, nbins, key_low)) continue;
    if (v == NA_INTEGER)
      Rf_error("row %lld has key NA, which no group holds", static_cast<long long>(i + 1));
    Rf_error("row %lld has key %d, which no group holds", static_cast<long long>(i + 1), v);
  }
}

// Calls run(group_of, ng) with each row's 0-based group as integergroups()
// describes it (rowkey, map, low) and the number of groups; returns what run
// returns. Kernels only ever see groups below ng. Every row's group is
// checked, either by a pass over the rows before the kernel (on the
// threads; the first bad row is reported once they are done), or, with
// check_as_read, as the kernel reads it: a row whose key no group holds is
// then counted in group 0 and marks the call, which fails once the kernel is
// done, its answer unused. Reading as it checks saves kernels that read each
// row once a pass; kernels that scatter rows run faster on rows checked
// beforehand.
template <class Run>
SEXP with_row_groups(SEXP rowkey, SEXP map_arg, SEXP low_arg, R_xlen_t nrow, bool check_as_read,
                     const Run &run) {
  if (!korvane::is_integer_coded(rowkey) || XLENGTH(rowkey) != nrow ||
      TYPEOF(map_arg) != INTSXP || XLENGTH(map_arg) < 1)
    Rf_error("rowkey and map must give a group for every row");
  const int key_low = Rf_asInteger(low_arg);
  const R_xlen_t nbins = XLENGTH(map_arg);
  const int *map = INTEGER(map_arg);
  R_xlen_t ng = 0;
  for (R_xlen_t b = 0; b < nbins; ++b) ng = std::max<R_xlen_t>(ng, map[b]);
  const int *keyv = INTEGER(rowkey);
  if (nrow > 0 && ng == 0) report_groupless_row(keyv, nrow, map, nbins, key_low);
  if (!check_as_read) {
    const int check_team = korvane::chunk_count(nrow, 500000);
    unsigned char *bad = reinterpret_cast<unsigned char *>(R_alloc(check_team, 1));
    for_row_units(nrow, check_team, [&](int t, R_xlen_t begin, R_xlen_t end) {
      bad[t] = 0;
      for (R_xlen_t i = begin; i < end; ++i) {
        if (!key_has_group(keyv[i], map, nbins, key_low)) {
          bad[t] = 1;
          break;
        }
      }
    });
    for (int t = 0; t < check_team; ++t)
      if (bad[t]) report_groupless_row(keyv, nrow, map, nbins, key_low);
  }
  // Keys whose every bin but NA's holds a group (a factor with every level
  // seen, say) need no lookup: the group is the key's offset.
  bool shifted = map[0] == 0;
  for (R_xlen_t b = 1; shifted && b < nbins; ++b) shifted = map[b] == b;
  if (!check_as_read) {
    if (shifted) return run([=](R_xlen_t i) { return keyv[i] - key_low; }, ng);
    return run([=](R_xlen_t i) {
      const int v = keyv[i];
      return map[v == NA_INTEGER ? 0 : v - key_low + 1] - 1;
    }, ng);
  }
  std::atomic<bool> groupless{false};
  SEXP answer;
  const std::uint64_t groups = static_cast<std::uint64_t>(ng);
  const std::uint64_t bins = static_cast<std::uint64_t>(nbins);
  if (shifted) {
    answer = run([=, &groupless](R_xlen_t i) {
      const int v = keyv[i];
      const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(v) - key_low);
      if (v != NA_INTEGER && at < groups) return static_cast<int>(at);
      groupless.store(true, std::memory_order_relaxed);
      return 0;
    }, ng);
  } else {
    answer = run([=, &groupless](R_xlen_t i) {
      const int v = keyv[i];
      const std::uint64_t b =
          v == NA_INTEGER ? 0u : static_cast<std::uint64_t>(static_cast<std::int64_t>(v) - key_low + 1);
      const int g = b < bins ? map[b] : 0;
      if (g >= 1) return g - 1;
      groupless.store(true, std::memory_order_relaxed);
      return 0;
    }, ng);
  }
  if (groupless.load()) report_groupless_row(keyv, nrow, map, nbins, key_low);
  return answer;
}

// The cells of x laid out group by group, each group's cells in row order:
// what x[order] gives for the order integergroups() would have made, but
// read in row order (one stream) and written into one stream per group.
template <class T, class GroupOf>
void lay_out_cells(const T *x, T *laid, R_xlen_t nrow, R_xlen_t ng, const GroupOf &group_of) {
  const int units = korvane::chunk_count(nrow, 500000);
  R_xlen_t *starts = reinterpret_cast<R_xlen_t *>(R_alloc(ng + 1, sizeof(R_xlen_t)));
  R_xlen_t *slots = group_layout(nrow, group_of, ng, units, [](R_xlen_t) { return true; }, starts);
  for_row_units(nrow, units, [&](int u, R_xlen_t begin, R_xlen_t end) {
    R_xlen_t *slot = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t i = begin; i < end; ++i) laid[slot[group_of(i)]++] = x[i];
  });
}

}  // namespace

// aggregateids(x, code, narm, rowkey, map, low): aggregates straight from each
// row's group as integergroups() describes it, with no order and no
// gathering; for cor() x is the list of its two columns, laid out group by
// group first (see correlation_by_rows). Those that do not depend on the
// order rows are met in (integer sum and mean, min and max, any and all) run
// on threads over rows with O(groups) state each; sums and means of doubles
// follow the host's algorithm in each group's row order: on one thread with
// one pass over the rows per step, or (means, with threads to spare) on
// threads over groups whose values were laid out together. Returns what
// aggregategroups returns.
// With several codes, x is the list of one column per code (each of those
// order-free kernels, narm one flag per code): one pass serves them all,
// and the answer is the list of each one's answer.
extern "C" SEXP aggregateids(SEXP x, SEXP code_arg, SEXP narm_arg, SEXP rowkey, SEXP map_arg,
                             SEXP low_arg) {
  const bool batch = TYPEOF(code_arg) == INTSXP && XLENGTH(code_arg) > 1;
  const int code = batch ? 0 : Rf_asInteger(code_arg);
  const bool narm = batch ? false : flag(narm_arg, "narm");
  SEXP y = R_NilValue;
  PartialColumn *cols = nullptr;
  int width = 0;
  if (batch) {
    width = static_cast<int>(std::min<R_xlen_t>(XLENGTH(code_arg), INT_MAX));
    if (TYPEOF(x) != VECSXP || XLENGTH(x) != width || TYPEOF(narm_arg) != LGLSXP ||
        XLENGTH(narm_arg) != width)
      Rf_error("several codes take a list of one column and one na.rm flag per code");
    SEXP ordinary = PROTECT(Rf_allocVector(VECSXP, width));
    cols = reinterpret_cast<PartialColumn *>(R_alloc(width, sizeof(PartialColumn)));
    for (int k = 0; k < width; ++k) {
      SEXP col = VECTOR_ELT(x, k);
      if (!partial_kernel(TYPEOF(col), INTEGER(code_arg)[k]))
        Rf_error("aggregate %d of a '%s' column cannot share a pass", INTEGER(code_arg)[k],
                 Rf_type2char(TYPEOF(col)));
      if (XLENGTH(col) != XLENGTH(VECTOR_ELT(x, 0))) Rf_error("the columns differ in length");
      if (LOGICAL(narm_arg)[k] == NA_LOGICAL) Rf_error("narm must be TRUE or FALSE");
      // The list protects copies only: holding the table's own columns would
      // leave them counted as shared once it is dropped.
      if (ALTREP(col)) {
        SET_VECTOR_ELT(ordinary, k, korvane::ordinary_copy(col));
        col = VECTOR_ELT(ordinary, k);
      }
      cols[k] = partial_column(col, INTEGER(code_arg)[k], LOGICAL(narm_arg)[k] == TRUE);
    }
    // x stays the caller's list: its columns give the row count.
  } else {
    if (code == kCor) {
      if (TYPEOF(x) != VECSXP || XLENGTH(x) != 2)
        Rf_error("cor() takes the list of its two columns");
      y = VECTOR_ELT(x, 1);
      x = VECTOR_ELT(x, 0);
      const bool numeric = (TYPEOF(x) == LGLSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP) &&
                           (TYPEOF(y) == LGLSXP || TYPEOF(y) == INTSXP || TYPEOF(y) == REALSXP);
      if (!numeric) Rf_error("cor() needs two numeric columns");
      if (XLENGTH(y) != XLENGTH(x)) Rf_error("the two columns differ in length");
    }
    const int type = TYPEOF(x);
    const bool known = partial_kernel(type, code) || (type == REALSXP && (code == kSum || code == kMean)) ||
                       code == kCor;
    if (!known) Rf_error("aggregate %d of a '%s' column depends on row order", code, Rf_type2char(type));
    if (ALTREP(x)) x = korvane::ordinary_copy(x);
    PROTECT(x);
  }
  const R_xlen_t nrow = XLENGTH(batch ? VECTOR_ELT(x, 0) : x);
  if (y != R_NilValue && ALTREP(y)) y = korvane::ordinary_copy(y);
  PROTECT(y);
  // The kernels that may lay rows out (cor, and means of doubles on threads)
  // read rows checked beforehand; so do kernels that pass over missing
  // values without reading their rows' groups (na.rm). The others check as
  // they read.
  bool any_narm = narm;
  for (int k = 0; batch && k < width; ++k) any_narm = any_narm || LOGICAL(narm_arg)[k] == TRUE;
  const bool check_as_read =
      !any_narm && (batch || (code != kCor && (code != kMean || TYPEOF(x) != REALSXP)));
  SEXP answer = with_row_groups(rowkey, map_arg, low_arg, nrow, check_as_read,
                                [&](const auto &group_of, R_xlen_t ng) {
    return batch ? partial_aggregates(cols, width, nrow, ng, group_of)
                 : aggregate_by_rows(x, y, code, narm, nrow, ng, group_of);
  });
  UNPROTECT(2);
  return answer;
}

// layoutcolumn(x, rowkey, map, low): an integer, logical or double column
// laid out group by group as integergroups() describes its rows (see
// lay_out_cells), with no attributes; group g's cells follow those of the
// groups before it. The kernels that need each group's cells together read
// this instead of gathering them through a row order.
extern "C" SEXP layoutcolumn(SEXP x, SEXP rowkey, SEXP map_arg, SEXP low_arg) {
  const int type = TYPEOF(x);
  if (type != LGLSXP && type != INTSXP && type != REALSXP)
    Rf_error("column of type '%s' cannot be laid out", Rf_type2char(type));
  const R_xlen_t nrow = XLENGTH(x);
  if (ALTREP(x)) x = korvane::ordinary_copy(x);
  PROTECT(x);
  SEXP laid = PROTECT(korvane::alloc_to_fill(type, nrow));
  with_row_groups(rowkey, map_arg, low_arg, nrow, false, [&](const auto &group_of, R_xlen_t ng) {
    if (type == REALSXP) lay_out_cells(REAL(x), REAL(laid), nrow, ng, group_of);
    else lay_out_cells(INTEGER(x), INTEGER(laid), nrow, ng, group_of);
    return R_NilValue;
  });
  UNPROTECT(2);
  return laid;
}
