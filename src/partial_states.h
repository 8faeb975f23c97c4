// The order-free kernels over each row's group (integer sums and means,
// extremes, any and all): per-thread states that combine exactly, several
// columns in one pass over the rows. In a header: the row loops are
// instantiated for each way of finding a row's group.
#ifndef KORVANE_PARTIAL_STATES_H
#define KORVANE_PARTIAL_STATES_H

#include "aggregate_protocol.h"
#include "group_kernels.h"
#include "korvane.h"
#include "parallel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace korvane {
namespace aggregates {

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

// A sum needs no count of its values: one write a row fewer.
inline void add_sum_only(Partial &p, const int *x, R_xlen_t i) {
  const int v = x[i];
  if (v == NA_INTEGER) p.has_na = 1;
  else p.sum += v;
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
      for (R_xlen_t i = begin; i < end; ++i) add_sum_only(state[group_of(i)], c.xi, i);
      break;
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

// The state of later rows (q) folded into that of the rows before (p): an
// extreme keeps the earlier of equal values, as R's own loop does.
inline void combine_partials(Partial &p, const Partial &q, const PartialColumn &c) {
  const int code = c.code;
  const bool integer_cells = c.xi != nullptr, is_max = code == kMax;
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

// Column k's answer from the threads' states (state of thread t, group g at
// (t * ng + g) * width + k), combined in thread order.
inline SEXP finish_partials(const Partial *partials, int team, R_xlen_t ng, int width,
                            int k, const PartialColumn &c) {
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
    for (int t = 1; t < team; ++t)
      combine_partials(p, partials[(static_cast<R_xlen_t>(t) * ng + g) * width + k], c);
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

// A column's cells for the order-free kernels.
inline PartialColumn partial_column(SEXP x, int code, bool narm) {
  const bool integer_cells = TYPEOF(x) != REALSXP;
  return PartialColumn{integer_cells ? INTEGER(x) : nullptr, integer_cells ? nullptr : REAL(x), code, narm};
}

}  // namespace aggregates
}  // namespace korvane

#endif
