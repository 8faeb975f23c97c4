// The range of an integer-coded column's values, for the groupers that
// size their bins or cells by it.
#ifndef KORVANE_INTEGER_RANGE_H
#define KORVANE_INTEGER_RANGE_H

#include "korvane.h"
#include "parallel.h"

#include <algorithm>
#include <climits>

namespace korvane {

// The lowest and highest value other than NA of x[0, n), by a scan over
// `units` row units on threads; lo > hi when every value is NA. Scratch
// comes from R_alloc: call it outside any parallel region.
inline void integer_range(const int *x, R_xlen_t n, int units, int &lo, int &hi) {
  int *lows = reinterpret_cast<int *>(R_alloc(units, sizeof(int)));
  int *highs = reinterpret_cast<int *>(R_alloc(units, sizeof(int)));
  for_row_units(n, units, [&](int t, R_xlen_t begin, R_xlen_t end) {
    int unit_lo = INT_MAX, unit_hi = INT_MIN;
    for (R_xlen_t i = begin; i < end; ++i) {
      const int v = x[i];
      if (v == NA_INTEGER) continue;
      unit_lo = std::min(unit_lo, v);
      unit_hi = std::max(unit_hi, v);
    }
    lows[t] = unit_lo;
    highs[t] = unit_hi;
  });
  lo = INT_MAX;
  hi = INT_MIN;
  for (int t = 0; t < units; ++t) lo = std::min(lo, lows[t]), hi = std::max(hi, highs[t]);
}

}  // namespace korvane

#endif
