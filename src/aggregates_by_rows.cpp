// Grouped aggregates straight from each row's group (aggregateids()), with
// no order and no gathering: order-free kernels on threads over rows (see
// partial_states.h), sums and means of doubles in each group's row order,
// and cor() on rows laid out group by group.
#include "aggregate_protocol.h"
#include "group_kernels.h"
#include "group_layout.h"
#include "korvane.h"
#include "parallel.h"
#include "partial_states.h"
#include "row_group_lookup.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

using namespace korvane::aggregates;

namespace {

using korvane::for_row_units;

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

// Calls body(i, g) for every row i in order with its group g. When the
// groups' state lies past the core's own cache (many groups), each row's
// state is fetched a few rows ahead, so the misses overlap rather than
// stall every row's long double add in turn; the groups are worked out once
// a row, through a small ring. With few groups that would only add work.
template <class GroupOf, class Fetch, class Body>
inline void rows_in_order(R_xlen_t nrow, const GroupOf &group_of, bool far_state,
                          const Fetch &fetch, const Body &body) {
  if (!far_state) {
    for (R_xlen_t i = 0; i < nrow; ++i) body(i, group_of(i));
    return;
  }
  const int kAhead = 16;  // a power of two
  int ring[kAhead];
  const R_xlen_t lead = std::min<R_xlen_t>(nrow, kAhead);
  for (R_xlen_t i = 0; i < lead; ++i) {
    ring[i] = group_of(i);
    fetch(ring[i]);
  }
  for (R_xlen_t i = 0; i < nrow; ++i) {
    const int g = ring[i & (kAhead - 1)];
    if (i + kAhead < nrow) {
      const int ahead = group_of(i + kAhead);
      ring[i & (kAhead - 1)] = ahead;
      fetch(ahead);
    }
    body(i, g);
  }
}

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
  // Past about half the core's second-level cache.
  const bool far_state = ng * static_cast<R_xlen_t>(sizeof(ldouble) + sizeof(R_xlen_t)) > (R_xlen_t(1) << 18);
  if (narm) {
    for (R_xlen_t i = 0; i < nrow; ++i) {
      const double v = x[i];
      if (!is_nan(v)) {
        const int g = group_of(i);
        s[g] += v;
        ++n[g];
      }
    }
  } else {
    rows_in_order(nrow, group_of, far_state,
                  [=](int g) {
                    __builtin_prefetch(s + g, 1);
                    __builtin_prefetch(n + g, 1);
                  },
                  [=](R_xlen_t i, int g) {
                    s[g] += loaded_cell(x[i]);
                    ++n[g];
                  });
  }
  if (!mean) {
    for (R_xlen_t g = 0; g < ng; ++g) {
      out[g] = 0.0 + rounded_to_double(s[g]);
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
    auto add_residual = [=](R_xlen_t i, int g) {
      const double v = x[i];
      if (mode[g] == 1) t[g] += (v - s[g]);
      else if (mode[g] == 2) t[g] += (v - s[g]) / n[g];
    };
    if (narm) {
      for (R_xlen_t i = 0; i < nrow; ++i)
        if (!is_nan(x[i])) add_residual(i, group_of(i));
    } else {
      rows_in_order(nrow, group_of, far_state,
                    [=](int g) {
                      __builtin_prefetch(s + g, 0);
                      __builtin_prefetch(t + g, 1);
                    },
                    add_residual);
    }
    for (R_xlen_t g = 0; g < ng; ++g) {
      if (mode[g] == 1) s[g] += t[g] / n[g];
      else if (mode[g] == 2) s[g] += t[g];
    }
  }
  for (R_xlen_t g = 0; g < ng; ++g) out[g] = static_cast<double>(s[g]);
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
