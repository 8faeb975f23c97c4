// Row numbers as they cross the boundary from R: 1-based ints, NA the most
// negative one. Owns the one test of whether a number names a row, the scan
// that finds the first one that does not, and the message of an order vector
// that holds one (reorder and duplist share it). Callers keep messages of
// their own where their entry points always had them.
#ifndef KORVANE_ROW_NUMBERS_H
#define KORVANE_ROW_NUMBERS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

namespace korvane {

// Whether a 1-based row number names one of n rows. 0, NA (the most negative
// int), other negatives and anything past n do not: one unsigned comparison
// rejects them all.
inline bool names_a_row(int row, R_xlen_t n) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(row) - 1) <
         static_cast<std::uint64_t>(n);
}

// Which numbers a row list may hold besides row numbers.
enum class RowListHoles {
  none,        // every element must name a row
  missing_ok,  // NA and 0 ask for a missing cell and pass
};

// The first of the n elements of rows that names none of nrow rows (and is
// not a hole the list may have), or n when there is none. Callers raise
// their own message for it.
inline R_xlen_t first_stray_row(const int *rows, R_xlen_t n, R_xlen_t nrow,
                                RowListHoles holes = RowListHoles::none) {
  for (R_xlen_t k = 0; k < n; ++k) {
    const int row = rows[k];
    if (names_a_row(row, nrow)) continue;
    if (holes == RowListHoles::missing_ok && (row == NA_INTEGER || row == 0)) continue;
    return k;
  }
  return n;
}

// Raised only once nothing native is left to release: `position` (0-based)
// of an order vector over nrow rows holds `row`, which names none of them.
[[noreturn]] inline void raise_bad_order_element(R_xlen_t position, int row,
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

}  // namespace korvane

#endif
