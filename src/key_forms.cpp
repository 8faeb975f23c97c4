// keyforms: the key forms of a character vector (see key_compare.h), the
// cells every key path compares, orders and matches. The vector itself when
// every string is already its own form, which is one pass over its runs of
// equal strings and no allocation.
#include "errors.h"
#include "key_compare.h"

#include <R_ext/Riconv.h>

#include <cerrno>
#include <cstring>

namespace korvane {

SessionEncoding session_encoding() {
  SEXP call = PROTECT(Rf_lang1(Rf_install("l10n_info")));
  SEXP info = PROTECT(Rf_eval(call, R_BaseNamespace));
  SEXP names = Rf_getAttrib(info, R_NamesSymbol);
  bool utf8 = false, latin1 = false;
  if (TYPEOF(info) == VECSXP && TYPEOF(names) == STRSXP) {
    for (R_xlen_t k = 0; k < XLENGTH(info); ++k) {
      SEXP flag = VECTOR_ELT(info, k);
      if (TYPEOF(flag) != LGLSXP || XLENGTH(flag) != 1) continue;
      const char *name = CHAR(STRING_ELT(names, k));
      if (std::strcmp(name, "UTF-8") == 0) utf8 = LOGICAL(flag)[0] == TRUE;
      if (std::strcmp(name, "Latin-1") == 0) latin1 = LOGICAL(flag)[0] == TRUE;
    }
  }
  UNPROTECT(2);
  return utf8 ? kSessionUTF8 : latin1 ? kSessionLatin1 : kSessionOther;
}

// The conversion is tried whole, with nothing between open and close that
// can raise, so the descriptor is never left open.
bool native_converts(SEXP s) {
  void *cd = Riconv_open("UTF-8", "");
  if (cd == reinterpret_cast<void *>(-1)) return false;
  const char *in = CHAR(s);
  std::size_t in_left = static_cast<std::size_t>(LENGTH(s));
  char out[256];
  bool converts = true;
  while (in_left > 0 && converts) {
    char *to = out;
    std::size_t out_left = sizeof out;
    const std::size_t done = Riconv(cd, &in, &in_left, &to, &out_left);
    converts = done != static_cast<std::size_t>(-1) || errno == E2BIG;
  }
  Riconv_close(cd);
  return converts;
}

}  // namespace korvane

namespace {

// The key form of a string that is not its own.
SEXP changed_form(SEXP s, korvane::SessionEncoding session) {
  switch (korvane::key_form_change(s, session)) {
    case korvane::kFormMarkUTF8: return Rf_mkCharLenCE(CHAR(s), LENGTH(s), CE_UTF8);
    case korvane::kFormKeepNative: return s;
    default: {
      // The translation's scratch memory is given back string by string: a
      // long latin1 column would otherwise hold all of it until the call ends.
      const void *scratch = vmaxget();
      SEXP form = Rf_mkCharCE(Rf_translateCharUTF8(s), CE_UTF8);
      vmaxset(scratch);
      return form;
    }
  }
}

}  // namespace

// See key_compare.h. `marked`, when given, is set when some form is marked
// as bytes or is a native string kept as it is, judged in the same pass that
// finds the forms: the strings are scattered, and a second pass over them
// would cost as much again.
SEXP korvane::key_forms_noting(SEXP x, bool *marked) {
  const R_xlen_t n = XLENGTH(x);
  const SEXP *cells = STRING_PTR_RO(x);
  R_xlen_t first_changed = n;
  // The strings of a key are scattered over the heap and each is read here
  // from its header to its last byte: those of rows a little ahead are
  // fetched while this one is judged.
  constexpr R_xlen_t kAhead = 16;
  for (R_xlen_t r = 0; r < n; ++r) {
    if (r + kAhead < n) {
      const char *ahead = reinterpret_cast<const char *>(cells[r + kAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
    if (r > 0 && cells[r] == cells[r - 1]) continue;
    if (cells[r] == NA_STRING) continue;
    if (!korvane::is_own_key_form(cells[r])) {
      first_changed = r;
      break;
    }
    if (marked && !*marked) *marked = Rf_getCharCE(cells[r]) == CE_BYTES;
  }
  if (first_changed == n) return x;
  const korvane::SessionEncoding session = korvane::session_encoding();
  SEXP forms = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP last = nullptr, last_form = nullptr;
  for (R_xlen_t r = 0; r < n; ++r) {
    const SEXP s = cells[r];
    if (s != last) {
      last = s;
      last_form = r < first_changed || s == NA_STRING || korvane::is_own_key_form(s)
                      ? s
                      : changed_form(s, session);
      if (marked && !*marked && r >= first_changed && last_form != NA_STRING)
        *marked = Rf_getCharCE(last_form) == CE_BYTES || !korvane::is_own_key_form(last_form);
    }
    SET_STRING_ELT(forms, r, last_form);
  }
  UNPROTECT(1);
  return forms;
}

extern "C" SEXP keyforms(SEXP x) {
  if (TYPEOF(x) != STRSXP) KORVANE_INTERNAL_ERROR("keyforms: x must be a character vector");
  return korvane::key_forms_noting(x, nullptr);
}
