// The aggregates of one group, each following the host's own arithmetic step
// for step (long double accumulation, mean's second pass, var's two-pass
// centring) so that the answer is identical to evaluating the call group by
// group. In a header: the callers instantiate them inside their hot loops.
#ifndef KORVANE_GROUP_KERNELS_H
#define KORVANE_GROUP_KERNELS_H

#include "korvane.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvane {
namespace aggregates {

typedef long double ldouble;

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

// Integer kernels read logical cells too: the host stores both as int.

inline bool is_nan(double x) { return std::isnan(x); }
inline bool is_na_real(double x) { return R_IsNA(x); }

// sum() of integers accumulates in 64 bits; past the 32-bit range the host
// switches the answer to double, which the caller cannot mix into an integer
// column, so that group is reported.
inline int sum_int(const int *x, const GroupRows &r, bool narm, bool &overflow) {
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

// A long double sum or product as the host hands it back: past the largest
// double it is an infinity, not the overflow of a narrowing conversion.
inline double rounded_to_double(ldouble s) {
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return static_cast<double>(s);
}

// A cell widened to long double in a register before it is added. On x87
// an add that reads a double straight from memory returns the other
// operand when that cell is R's NA (a signalling NaN) and the running sum
// is already NaN, where the host's loop, which loads each cell first, keeps
// NA: sum(c(NaN, NA)) would be NaN by one path and NA by the other.
inline ldouble loaded_cell(double v) {
  ldouble w = v;
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
  __asm__("" : "+t"(w));
#endif
  return w;
}

inline double sum_real(const double *x, const GroupRows &r, bool narm) {
  ldouble s = 0.0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const double v = x[r[k]];
    if (!narm || !is_nan(v)) s += v;
  }
  const double value = rounded_to_double(s);
  return r.n > 0 ? 0.0 + value : 0.0;
}

inline double prod_int(const int *x, const GroupRows &r, bool narm) {
  ldouble s = 1.0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const int v = x[r[k]];
    if (v != NA_INTEGER) s *= v;
    else if (!narm) return 1.0 * NA_REAL;
    if (std::isnan(s)) return 1.0 * NA_REAL;
  }
  const double value = rounded_to_double(s);
  return 1.0 * value;
}

inline double prod_real(const double *x, const GroupRows &r, bool narm) {
  ldouble s = 1.0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const double v = x[r[k]];
    if (!narm || !is_nan(v)) s *= v;
  }
  const double value = rounded_to_double(s);
  return 1.0 * value;
}

// mean() of integers: one long double sum divided by the count.
inline double mean_int(const int *x, const GroupRows &r, bool narm) {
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

inline double mean_real(const double *x, const GroupRows &r, bool narm) {
  R_xlen_t n = r.n;
  if (narm) {
    n = 0;
    for (R_xlen_t k = 0; k < r.n; ++k) n += !is_nan(x[r[k]]);
  }
  return mean_real_of([&](R_xlen_t k) { return x[r[k]]; }, r.n, narm, n);
}

// min()/max() of integers; `found` is false when no value counted.
inline int extreme_int(const int *x, const GroupRows &r, bool narm, bool is_max, bool &found) {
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
inline double extreme_real(const double *x, const GroupRows &r, bool narm, bool is_max,
                           bool &found) {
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

inline int any_all(const int *x, const GroupRows &r, bool narm, bool is_all) {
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

// Sums over L groups at once, each lane adding term(lane, cell) over its own
// group's cells in their order, as the one-group kernels do. One group's
// long double adds wait on each other; L groups' adds do not, so the unit
// works on L chains at once (the accumulators stay in its registers).
// Lanes run in step over the shortest group, then each finishes alone.
template <int L, class Term>
inline void sums_in_step(const double *const *cells, const R_xlen_t *n, ldouble *acc,
                         const Term &term) {
  R_xlen_t shortest = n[0];
  for (int j = 1; j < L; ++j) shortest = std::min(shortest, n[j]);
  ldouble a[L];
  for (int j = 0; j < L; ++j) a[j] = acc[j];
  for (R_xlen_t k = 0; k < shortest; ++k) {
#pragma GCC unroll 8
    for (int j = 0; j < L; ++j) a[j] += term(j, cells[j][k]);
  }
  for (int j = 0; j < L; ++j) {
    ldouble b = a[j];
    for (R_xlen_t k = shortest; k < n[j]; ++k) b += term(j, cells[j][k]);
    acc[j] = b;
  }
}

// variance_of() for L groups of at least two cells, none missing, in step:
// every lane makes the same passes with the same terms in the same order.
template <int L>
inline void variances_in_step(const double *const *cells, const R_xlen_t *n, double *out) {
  ldouble sum[L] = {};
  sums_in_step<L>(cells, n, sum, [](int, double v) { return static_cast<ldouble>(v); });
  ldouble tmp[L];
  bool finite[L];
  for (int j = 0; j < L; ++j) {
    tmp[j] = sum[j] / n[j];
    finite[j] = R_FINITE(static_cast<double>(tmp[j]));
  }
  bool all_finite = true;
  for (int j = 0; j < L; ++j) all_finite = all_finite && finite[j];
  ldouble residual[L] = {};
  if (all_finite) {
    sums_in_step<L>(cells, n, residual, [&](int j, double v) { return v - tmp[j]; });
  } else {
    for (int j = 0; j < L; ++j)
      if (finite[j])
        sums_in_step<1>(cells + j, n + j, residual + j, [&](int, double v) { return v - tmp[j]; });
  }
  ldouble mean[L];
  for (int j = 0; j < L; ++j) {
    if (finite[j]) tmp[j] = tmp[j] + residual[j] / n[j];
    mean[j] = static_cast<double>(tmp[j]);
  }
  ldouble squares[L] = {};
  sums_in_step<L>(cells, n, squares, [&](int j, double v) {
    return static_cast<ldouble>(v - mean[j]) * (v - mean[j]);
  });
  for (int j = 0; j < L; ++j) out[j] = static_cast<double>(squares[j] / (n[j] - 1));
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

inline bool is_missing_cell(int v) { return v == NA_INTEGER; }
inline bool is_missing_cell(double v) { return is_nan(v); }

// The group's cells that are not missing, into `values`, in group order;
// -1 when a cell is missing and na.rm is not set (the median is then NA).
template <class T>
R_xlen_t present_cells(const T *x, const GroupRows &r, bool narm, T *values) {
  R_xlen_t n = 0;
  for (R_xlen_t k = 0; k < r.n; ++k) {
    const T v = x[r[k]];
    if (!is_missing_cell(v)) values[n++] = v;
    else if (!narm) return -1;
  }
  return n;
}

// The lower of the middle values of n > 0 cells (the median of an odd
// count), the cells above it left after it.
template <class T>
T lower_middle(T *values, R_xlen_t n) {
  const R_xlen_t half = (n + 1) / 2;
  std::nth_element(values, values + half - 1, values + n);
  return values[half - 1];
}

// median(): NA of the column's type when (without na.rm) anything is missing
// or nothing is left; the middle value for an odd count (keeping the type);
// the mean of the two middle values for an even count, as mean() computes it.
// `is_double` tells which type the host's answer has.
inline double median_int(const int *x, const GroupRows &r, bool narm, double *scratch,
                         bool &is_double) {
  int *values = reinterpret_cast<int *>(scratch);
  is_double = false;
  const R_xlen_t n = present_cells(x, r, narm, values);
  if (n <= 0) return NA_REAL;
  const int lower = lower_middle(values, n);
  if (n % 2 == 1) return lower;
  const int upper = *std::min_element(values + (n + 1) / 2, values + n);
  is_double = true;
  ldouble s = 0.0;
  s += lower;
  s += upper;
  return static_cast<double>(s / 2);
}

// The lower middle value of n > 1 doubles (none missing) and, for an even
// count, the value ranked next above it, found by bucketing rather than by
// partitioning: each value's bucket is (v - min) * scale, truncated, and
// every step of that is monotone, so a lower bucket holds only smaller
// values. One branch-free pass counts the buckets, the bucket (or two) that
// holds the middle ranks is gathered to the front of `values`, and only
// those few are partitioned. The middle values are the same whichever way
// they are found. False (nothing moved) when the values span no finite
// range, for the caller to partition as before.
inline bool middle_values_by_buckets(double *values, R_xlen_t n, double &lower, double &upper) {
  constexpr int kBuckets = 256;
  constexpr R_xlen_t kStoredBuckets = 4096;  // groups up to this keep each value's bucket
  double lo0 = values[0], hi0 = values[0], lo1 = values[0], hi1 = values[0];
  R_xlen_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const double a = values[k], b = values[k + 1];
    lo0 = a < lo0 ? a : lo0;
    hi0 = a > hi0 ? a : hi0;
    lo1 = b < lo1 ? b : lo1;
    hi1 = b > hi1 ? b : hi1;
  }
  for (; k < n; ++k) {
    lo0 = values[k] < lo0 ? values[k] : lo0;
    hi0 = values[k] > hi0 ? values[k] : hi0;
  }
  const double low = std::min(lo0, lo1), high = std::max(hi0, hi1);
  const double scale = (kBuckets - 1) / (high - low);
  if (!(high > low) || !std::isfinite(high - low) || !std::isfinite(scale)) return false;
  auto bucket_of = [=](double v) {
    return std::min(static_cast<int>((v - low) * scale), kBuckets - 1);
  };
  R_xlen_t count[kBuckets] = {0};
  unsigned char stored[kStoredBuckets];
  const bool keep = n <= kStoredBuckets;
  for (k = 0; k < n; ++k) {
    const int b = bucket_of(values[k]);
    if (keep) stored[k] = static_cast<unsigned char>(b);
    ++count[b];
  }
  const R_xlen_t half = (n + 1) / 2;  // the lower middle's rank, from 1
  R_xlen_t below = 0;
  int first = 0;
  while (below + count[first] < half) below += count[first++];
  // For an even count the next rank lies in the next bucket that holds a
  // value when the lower middle is its own bucket's last.
  int second = first;
  if (n % 2 == 0 && below + count[first] == half) {
    second = first + 1;
    while (count[second] == 0) ++second;
  }
  R_xlen_t m = 0;
  for (k = 0; k < n; ++k) {
    const int b = keep ? stored[k] : bucket_of(values[k]);
    const double v = values[k];
    values[m] = v;  // m <= k: the gather never overtakes the reading
    m += (b == first) | (b == second);
  }
  const R_xlen_t rank = half - 1 - below;
  std::nth_element(values, values + rank, values + m);
  lower = values[rank];
  upper = n % 2 == 0 ? *std::min_element(values + rank + 1, values + m) : lower;
  return true;
}

inline double median_real(const double *x, const GroupRows &r, bool narm, double *values) {
  const R_xlen_t n = present_cells(x, r, narm, values);
  if (n <= 0) return NA_REAL;
  double lower, upper;
  if (n < 64 || !middle_values_by_buckets(values, n, lower, upper)) {
    lower = lower_middle(values, n);
    if (n % 2 == 1) return lower;
    upper = *std::min_element(values + (n + 1) / 2, values + n);
  }
  if (n % 2 == 1) return lower;
  const double pair[2] = {lower, upper};
  return mean_real_of([&](R_xlen_t k) { return pair[k]; }, 2, false, 2);
}

}  // namespace aggregates
}  // namespace korvane

#endif
