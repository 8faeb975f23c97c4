// Grouped aggregates over an order of rows with each group's start and
// length (aggregategroups()), computed without evaluating R per group: one
// pass per column over the grouped rows, threaded over blocks of whole
// groups, each group by the one-group kernels of group_kernels.h.
#include "aggregate_protocol.h"
#include "group_kernels.h"
#include "korvane.h"
#include "parallel.h"
#include "row_numbers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

using namespace korvane::aggregates;

namespace {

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

constexpr int kStepLanes = 4;

// var() or sd() of the groups first .. first + 3 (those that exist) of a
// column laid out group by group: four groups of at least two cells with
// none missing go in step (variances_in_step); any other block, group by
// group as before. A group without missing cells gives what it gives with
// na.rm, so the flag only matters to the others.
void variances_of_block(const double *x, const Grouping &grouping, R_xlen_t first, bool sd,
                        bool narm, double *out) {
  const int lanes = static_cast<int>(std::min<R_xlen_t>(kStepLanes, grouping.ngroups - first));
  const double *cells[kStepLanes];
  R_xlen_t n[kStepLanes];
  bool plain = lanes == kStepLanes;
  for (int j = 0; j < lanes; ++j) {
    const GroupRows r = grouping.rows(first + j);
    cells[j] = x + r.start;
    n[j] = r.n;
    bool missing = false;
    for (R_xlen_t k = 0; k < r.n; ++k) missing |= is_nan(cells[j][k]);
    plain = plain && !missing && r.n >= 2;
  }
  if (plain) {
    variances_in_step<kStepLanes>(cells, n, out + first);
  } else {
    for (int j = 0; j < lanes; ++j)
      out[first + j] = variance_of([&](R_xlen_t k) { return cells[j][k]; }, n[j], narm);
  }
  if (sd)
    for (int j = 0; j < lanes; ++j) out[first + j] = std::sqrt(out[first + j]);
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

  // Variances of doubles laid out group by group run a block of groups in
  // step (see variances_of_block): the call for a block's first group
  // answers the whole block, whichever thread's share the others fall in.
  const bool in_step = (code == kVar || code == kSd) && xd && !grouping.order;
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
        if (in_step) {
          if (g % kStepLanes == 0) variances_of_block(xd, grouping, g, code == kSd, narm, out_real);
          break;
        }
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

// Whether a double column holds zeros of both signs: only then can a median
// that falls on a zero differ from the host's, whose partial sort may leave
// the other zero in the middle. One pass that stops once both are seen.
extern "C" SEXP zerosofbothsigns(SEXP x) {
  if (TYPEOF(x) != REALSXP) return Rf_ScalarLogical(FALSE);
  const double *v = REAL(x);
  const R_xlen_t n = XLENGTH(x);
  bool positive = false, negative = false;
  for (R_xlen_t i = 0; i < n && !(positive && negative); ++i) {
    if (v[i] != 0.0) continue;
    if (std::signbit(v[i])) negative = true;
    else positive = true;
  }
  return Rf_ScalarLogical(positive && negative);
}
