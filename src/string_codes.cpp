// stringcodes: a character key as integer codes that sort and compare as its
// strings do (by the bytes of their UTF-8 forms; NA stays NA and sorts
// first), so that the counting-sort grouping of integer keys can group it.
// Each distinct string is numbered once through its scratch slot, and only
// the distinct strings are sorted, where ordering the rows themselves would
// compare strings row by row.
#include "errors.h"
#include "key_compare.h"
#include "korvane.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" SEXP stringcodes(SEXP x, SEXP maxdistinct) {
  if (TYPEOF(x) != STRSXP || TYPEOF(maxdistinct) != INTSXP || XLENGTH(maxdistinct) != 1 ||
      INTEGER(maxdistinct)[0] < 1)
    KORVANE_INTERNAL_ERROR("stringcodes: x must be a character vector and maxdistinct a "
                           "positive count");
  const R_xlen_t n = XLENGTH(x);
  if (n > INT_MAX) return R_NilValue;
  const SEXP *cells = STRING_PTR_RO(x);
  const R_xlen_t cap = std::min<R_xlen_t>(INTEGER(maxdistinct)[0], n > 0 ? n : 1);
  // Everything is allocated before the first slot is written: nothing that
  // can jump runs while a slot holds a number of ours.
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
  int *code = INTEGER(codes);
  SEXP *distinct = reinterpret_cast<SEXP *>(R_alloc(cap, sizeof(SEXP)));
  R_xlen_t *saved = reinterpret_cast<R_xlen_t *>(R_alloc(cap, sizeof(R_xlen_t)));
  // The host keeps its own non-negative values in the slots; a string we
  // numbered holds -(id + 1) until it is given its value back.
  R_xlen_t count = 0;
  bool too_many = false;
  for (R_xlen_t r = 0; r < n; ++r) {
    const SEXP s = cells[r];
    if (s == NA_STRING) {
      code[r] = NA_INTEGER;
      continue;
    }
    const R_xlen_t slot = korvane::scratch_slot(s);
    if (slot < 0) {
      code[r] = static_cast<int>(-slot - 1);
      continue;
    }
    if (count == cap) {
      too_many = true;
      break;
    }
    distinct[count] = s;
    saved[count] = slot;
    korvane::set_scratch_slot(s, -(count + 1));
    code[r] = static_cast<int>(count++);
  }
  for (R_xlen_t u = 0; u < count; ++u) korvane::set_scratch_slot(distinct[u], saved[u]);
  if (too_many) {
    UNPROTECT(1);
    return R_NilValue;
  }
  // The distinct strings in byte order of their UTF-8 forms; strings whose
  // forms are equal (the same text in two encodings) share a rank.
  const char **text = reinterpret_cast<const char **>(R_alloc(count > 0 ? count : 1, sizeof(char *)));
  int *by_text = reinterpret_cast<int *>(R_alloc(count > 0 ? count : 1, sizeof(int)));
  int *rank = reinterpret_cast<int *>(R_alloc(count > 0 ? count : 1, sizeof(int)));
  for (R_xlen_t u = 0; u < count; ++u) {
    text[u] = korvane::is_utf8_form(distinct[u]) ? CHAR(distinct[u])
                                                 : Rf_translateCharUTF8(distinct[u]);
    by_text[u] = static_cast<int>(u);
  }
  std::sort(by_text, by_text + count,
            [text](int a, int b) { return std::strcmp(text[a], text[b]) < 0; });
  int next_rank = 0;
  for (R_xlen_t k = 0; k < count; ++k) {
    if (k == 0 || std::strcmp(text[by_text[k - 1]], text[by_text[k]]) != 0) ++next_rank;
    rank[by_text[k]] = next_rank;
  }
  for (R_xlen_t r = 0; r < n; ++r)
    if (code[r] != NA_INTEGER) code[r] = rank[code[r]];
  UNPROTECT(1);
  return codes;
}
