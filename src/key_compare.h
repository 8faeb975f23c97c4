// The typed compare kernel shared by run detection (key_runs.cpp) and keyed
// search (key_search.cpp): how two cells of one key column compare, whether
// they are equal, whether a cell is missing, and how far apart two cells are.
// The order is that of order(..., na.last = FALSE, method = "radix"): missing
// values first (for doubles NA before NaN), -0 equal to 0, strings by their
// bytes (the R side hands over key forms only, see below). Pure memory
// work: safe on any thread.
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

// Where a key form goes among forms with the same bytes: text (UTF-8, or
// ASCII) first, then a native string the session cannot read as text, then
// a string marked as bytes.
inline int form_mark(SEXP form) {
  switch (Rf_getCharCE(form)) {
    case CE_BYTES: return 2;
    case CE_NATIVE: return 1;
    default: return 0;
  }
}

// Strings in their key forms: the host caches one CHARSXP per bytes and
// encoding, so equal strings are one pointer; order is by unsigned bytes
// (strcmp), NA first, then by form_mark.
struct KeyString {
  using Cell = SEXP;
  static int compare(SEXP a, SEXP b) {
    if (a == b) return 0;
    if (a == NA_STRING) return -1;
    if (b == NA_STRING) return 1;
    const int c = std::strcmp(CHAR(a), CHAR(b));
    if (c != 0) return (c > 0) - (c < 0);
    // Two forms with the same bytes differ in their marks (see form_mark).
    // They are different keys, so they must not tie: a tie would let
    // set_key interleave their rows by the next key column, and a search
    // for one would land on the other.
    return form_mark(a) - form_mark(b);
  }
  static bool equal(SEXP a, SEXP b) { return a == b; }
  static bool missing(SEXP a) { return a == NA_STRING; }
  static double distance(SEXP, SEXP) { return R_PosInf; }
};

// Key forms. Strings compare by the bytes of their key forms: the string
// itself when marked UTF-8 or bytes, or plain ASCII; the UTF-8 translation
// of latin1 strings, and of native ones the session's encoding reads as
// text; in a UTF-8 session, a native string's own bytes marked UTF-8 when
// they are valid UTF-8. A native string that the session's encoding cannot
// read (invalid UTF-8 in a UTF-8 session, any byte past ASCII in a C
// locale) is its own form, equal only to itself, as match() has it: the
// host's translation writes its bytes as escapes ("<ff>"), which would make
// it equal the text of its escapes, and marking it as bytes would make it
// equal a string so marked. Pure memory work, safe on any thread, except
// where said.

// Whether the string is its own key form (the common case, decided without
// knowing the session's encoding).
inline bool is_own_key_form(SEXP s) {
  const cetype_t encoding = Rf_getCharCE(s);
  if (encoding == CE_UTF8 || encoding == CE_BYTES) return true;
  if (encoding != CE_NATIVE) return false;
  // Eight bytes at a time: this runs once per run of a key column, and the
  // host's own mark of ASCII strings is not part of its API.
  const char *text = CHAR(s);
  const std::size_t length = static_cast<std::size_t>(LENGTH(s));
  std::uint64_t seen = 0;
  std::size_t k = 0;
  for (; k + 8 <= length; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + k, sizeof word);
    seen |= word;
  }
  for (; k < length; ++k) seen |= static_cast<unsigned char>(text[k]);
  return (seen & 0x8080808080808080ull) == 0;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF), as the host's validUTF8() judges them.
inline bool is_valid_utf8(const unsigned char *c, std::size_t length) {
  const unsigned char *end = c + length;
  while (c < end) {
    const unsigned lead = *c++;
    if (lead < 0x80) continue;
    int more;
    unsigned low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) more = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - c < more || *c < low || *c > high) return false;
    ++c;
    for (int k = 1; k < more; ++k, ++c)
      if (*c < 0x80 || *c > 0xBF) return false;
  }
  return true;
}

// The session's native encoding, as far as key forms need it.
enum SessionEncoding { kSessionUTF8, kSessionLatin1, kSessionOther };

// What a string that is not its own key form becomes.
enum KeyFormChange { kFormTranslate, kFormMarkUTF8, kFormKeepNative };

// Whether the native string's bytes convert to UTF-8 from the session's
// encoding (neither UTF-8 nor latin1). Main thread only.
bool native_converts(SEXP s);

inline KeyFormChange key_form_change(SEXP s, SessionEncoding session) {
  if (Rf_getCharCE(s) != CE_NATIVE) return kFormTranslate;
  switch (session) {
    case kSessionUTF8: {
      const bool valid = is_valid_utf8(reinterpret_cast<const unsigned char *>(CHAR(s)), LENGTH(s));
      return valid ? kFormMarkUTF8 : kFormKeepNative;
    }
    case kSessionLatin1: return kFormTranslate;  // every byte is a latin1 character
    default: return native_converts(s) ? kFormTranslate : kFormKeepNative;
  }
}

// The key forms of a character vector (x itself when every string is its
// own form), as keyforms() gives them; with `marked`, also whether some form
// is marked as bytes or is a native string kept as it is (forms that tie in
// byte order with others). Main thread only; may raise (translation).
SEXP key_forms_noting(SEXP x, bool *marked);

// The session's native encoding, as l10n_info() says. Uses the R API: main
// thread only.
SessionEncoding session_encoding();
inline bool session_is_utf8() { return session_encoding() == kSessionUTF8; }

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
