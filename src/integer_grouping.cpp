// The groups of integer-coded key columns (integergroups()): a threaded
// counting sort when the key ranges give few enough bins, else a radix sort
// of each row's combined number, both answering in the shape the R side
// reads.
#include "aggregate_protocol.h"
#include "integer_range.h"
#include "korvane.h"
#include "parallel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

using namespace korvane::aggregates;

namespace {

using korvane::for_row_units;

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
        korvane::integer_range(cols[c], nrow, team, lo, hi);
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
