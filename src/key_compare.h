// The typed compare kernel shared by run detection (key_runs.cpp) and keyed
// search (key_search.cpp): how two cells of one key column compare, whether
// they are equal, whether a cell is missing, and how far apart two cells are.
// The order is that of order(..., na.last = FALSE, method = "radix"): missing
// values first (for doubles NA before NaN), -0 equal to 0, strings by their
// bytes (the R side hands over UTF-8 forms only). Pure memory work: safe on
// any thread.
#ifndef KORVANE_KEY_COMPARE_H
#define KORVANE_KEY_COMPARE_H

#include "korvane.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvane {

// Cell kinds as the R side codes them (key_kind_code() in R/tables.R).
enum KeyKind { kKind32 = 0, kKindReal = 1, kKindInt64 = 2, kKindString = 3 };

// logical, integer and factor cells: NA is the most negative int.
struct Key32 {
  using Cell = int;
  static int compare(int a, int b) { return (a > b) - (a < b); }
  static bool equal(int a, int b) { return a == b; }
  static bool missing(int a) { return a == NA_INTEGER; }
  static double distance(int from, int to) {
    return static_cast<double>(to) - static_cast<double>(from);
  }
};

// Doubles: NA ranks 0, NaN 1, numbers 2, as radix order sorts them; the
// host marks NA by 1954 in the low word of a NaN.
struct KeyReal {
  using Cell = double;
  static int missing_rank(double a) {
    if (!std::isnan(a)) return 2;
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    return (bits & 0xFFFFFFFFu) == 1954u ? 0 : 1;
  }
  static int compare(double a, double b) {
    if (!std::isnan(a) && !std::isnan(b)) return (a > b) - (a < b);
    const int ra = missing_rank(a), rb = missing_rank(b);
    return (ra > rb) - (ra < rb);
  }
  static bool equal(double a, double b) { return compare(a, b) == 0; }
  static bool missing(double a) { return std::isnan(a); }
  static double distance(double from, double to) { return to - from; }
};

// integer64 cells: 64-bit integers stored in double vectors, NA the most
// negative value.
struct KeyInt64 {
  using Cell = double;
  static std::int64_t bits(double a) {
    std::int64_t v;
    std::memcpy(&v, &a, sizeof v);
    return v;
  }
  static int compare(double a, double b) {
    const std::int64_t x = bits(a), y = bits(b);
    return (x > y) - (x < y);
  }
  static bool equal(double a, double b) { return bits(a) == bits(b); }
  static bool missing(double a) { return bits(a) == INT64_MIN; }
  // Taken in 64 bits before it becomes a double: the values themselves
  // (nanosecond times, large ids) are past a double's 53 bits, their
  // differences mostly are not. Callers pass from <= to, so the unsigned
  // difference is exact even across the whole range.
  static double distance(double from, double to) {
    const std::uint64_t gap = static_cast<std::uint64_t>(bits(to)) - static_cast<std::uint64_t>(bits(from));
    return bits(to) >= bits(from) ? static_cast<double>(gap)
                                  : -static_cast<double>(static_cast<std::uint64_t>(0) - gap);
  }
};

// Strings in UTF-8: the host caches one CHARSXP per bytes and encoding, so
// equal strings are one pointer; order is by unsigned bytes (strcmp), NA
// first.
struct KeyString {
  using Cell = SEXP;
  static int compare(SEXP a, SEXP b) {
    if (a == b) return 0;
    if (a == NA_STRING) return -1;
    if (b == NA_STRING) return 1;
    const int c = std::strcmp(CHAR(a), CHAR(b));
    return (c > 0) - (c < 0);
  }
  static bool equal(SEXP a, SEXP b) { return a == b; }
  static bool missing(SEXP a) { return a == NA_STRING; }
  static double distance(SEXP, SEXP) { return R_PosInf; }
};

// Whether enc2utf8() would leave the string as it is: marked UTF-8, or
// plain ASCII. Reads the string's bytes only, so safe on any thread.
inline bool is_utf8_form(SEXP s) {
  const cetype_t encoding = Rf_getCharCE(s);
  if (encoding == CE_UTF8) return true;
  if (encoding != CE_NATIVE) return false;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(CHAR(s)); *c; ++c)
    if (*c >= 0x80) return false;
  return true;
}

// Calls body(Kernel{}) with the kernel of the given kind.
template <class Body>
auto with_key_kernel(int kind, Body &&body) {
  switch (kind) {
    case kKindReal: return body(KeyReal{});
    case kKindInt64: return body(KeyInt64{});
    case kKindString: return body(KeyString{});
    default: return body(Key32{});
  }
}

// The cells of a key column of the given kind; the column is never ALTREP
// here (the callers test it), so this allocates nothing.
inline const void *key_cells(SEXP column, int kind) {
  if (kind == kKindString) return static_cast<const void *>(STRING_PTR_RO(column));
  return DATAPTR_RO(column);
}

// The storage type a kind's cells live in.
inline SEXPTYPE key_storage(int kind) {
  switch (kind) {
    case kKindReal:
    case kKindInt64: return REALSXP;
    case kKindString: return STRSXP;
    default: return INTSXP;
  }
}

inline bool key_storage_fits(SEXP column, int kind) {
  const SEXPTYPE want = key_storage(kind);
  return TYPEOF(column) == want || (want == INTSXP && TYPEOF(column) == LGLSXP);
}

}  // namespace korvane

#endif
