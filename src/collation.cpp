// The host's string collation order, for the sorted string search. The host
// keeps its collation routine private, so the order is reached in one of two
// exact ways: when the host itself compares bytes (a C or POSIX collation
// locale with no ICU collator, or ICU set to "ASCII"), a byte comparison of
// the strings as the host translates them; otherwise the host's own `<`,
// evaluated once per halving step over every probe still searching, so the
// cost is about log2(n) host calls whatever the number of probes.
#include "batch_search.h"
#include "errors.h"
#include "korvane.h"

#include <clocale>
#include <cstdint>
#include <cstring>

namespace {

using korvane::midpoint;

// The host collates with an ICU collator when one is open, else with the C
// library's strcoll, except that ICU set to "ASCII" means strcmp. strcoll is
// a byte comparison only in the C and POSIX locales.
bool host_collates_by_bytes() {
  SEXP type = PROTECT(Rf_mkString("actual"));
  SEXP call = PROTECT(Rf_lang2(Rf_install("icuGetCollate"), type));
  SEXP collator = PROTECT(Rf_eval(call, R_BaseEnv));
  bool bytes = false;
  if (TYPEOF(collator) == STRSXP && Rf_xlength(collator) == 1) {
    const char *name = CHAR(STRING_ELT(collator, 0));
    const char *locale = std::setlocale(LC_COLLATE, nullptr);
    const bool c_locale = locale != nullptr && (std::strcmp(locale, "C") == 0 ||
                                                std::strcmp(locale, "POSIX") == 0);
    bytes = std::strcmp(name, "ASCII") == 0 ||
            (c_locale && std::strcmp(name, "ICU not in use") == 0);
  }
  UNPROTECT(3);
  return bytes;
}

// The bytes the host's collation sees: the string translated to the native
// encoding (a no-op for native and ASCII strings); NA_STRING reads "NA".
inline const char *collation_bytes(SEXP s) {
  return Rf_getCharCE(s) == CE_NATIVE ? CHAR(s) : Rf_translateChar(s);
}

// Does element s collate before the probe, in bytes?
inline bool bytes_before(SEXP s, SEXP probe, const char *probe_bytes) {
  if (s == probe) return false;  // a string never collates before itself
  if (Rf_getCharCE(s) == CE_NATIVE) return std::strcmp(CHAR(s), probe_bytes) < 0;
  void *mark = vmaxget();  // frees the translation straight away
  const bool before = std::strcmp(Rf_translateChar(s), probe_bytes) < 0;
  vmaxset(mark);
  return before;
}

// Probes whose halving steps are interleaved.
constexpr int kByteBatch = 16;

// The midpoint cells of a batch are read, and the strings they name asked
// for, before any comparison (see batch_search.h).
void lower_bounds_by_bytes(SEXP probes, SEXP sortedvec, R_xlen_t m, int n,
                           int *upper) {
  // Direct cell reads where the vector has plain cells; ALTREP goes through
  // STRING_ELT.
  const SEXP *sorted = ALTREP(sortedvec) ? nullptr : STRING_PTR_RO(sortedvec);
  const auto read = [sorted, sortedvec](int, int mid) {
    const SEXP element = sorted ? sorted[mid] : STRING_ELT(sortedvec, mid);
    __builtin_prefetch(element);  // a hint: the string's header and bytes
    return element;
  };
  for (R_xlen_t start = 0; start < m; start += kByteBatch) {
    if (start % korvane::kInterruptStride == 0) R_CheckUserInterrupt();
    const int count = m - start < kByteBatch ? static_cast<int>(m - start) : kByteBatch;
    SEXP probe[kByteBatch];
    const char *probe_bytes[kByteBatch];
    korvane::Bisection<int> search[kByteBatch];
    for (int g = 0; g < count; ++g) {
      probe[g] = STRING_ELT(probes, start + g);
      probe_bytes[g] = collation_bytes(probe[g]);
      search[g] = {-1, n, -1};
    }
    korvane::lower_bounds_side_by_side<kByteBatch, korvane::Reads::kStaged>(
        search, count, read, [&probe, &probe_bytes](int g, SEXP element) {
          return bytes_before(element, probe[g], probe_bytes[g]);
        });
    for (int g = 0; g < count; ++g) upper[start + g] = search[g].upper;
  }
}

// All probes halve in lock step. At each step the pairs (midpoint element,
// probe) that are not the very same string go into two character vectors and
// one call of the host's `<` says which midpoints collate before their probe.
// `<` gives NA for NA_STRING, which the collation itself reads as the text
// "NA", so that text stands in for it; an NA answer (the collation failed)
// counts as "not before".
void lower_bounds_by_host_less(SEXP probes, SEXP sortedvec, R_xlen_t m, int n,
                               int *upper) {
  int *lower = reinterpret_cast<int *>(R_alloc(m, sizeof(int)));
  R_xlen_t *searching = reinterpret_cast<R_xlen_t *>(R_alloc(m, sizeof(R_xlen_t)));
  int *asked_mid = reinterpret_cast<int *>(R_alloc(m, sizeof(int)));
  R_xlen_t nsearching = 0;
  for (R_xlen_t r = 0; r < m; ++r) {
    lower[r] = -1;
    upper[r] = n;
    if (n > 0) searching[nsearching++] = r;
  }
  if (nsearching == 0) return;
  SEXP na_text = PROTECT(Rf_mkChar("NA"));
  SEXP mids = PROTECT(korvane::alloc_resizable(STRSXP, nsearching, nsearching));
  SEXP values = PROTECT(korvane::alloc_resizable(STRSXP, nsearching, nsearching));
  SEXP call = PROTECT(Rf_lang3(Rf_install("<"), mids, values));
  while (nsearching > 0) {
    // Compacted in place: the count asked never exceeds the count searching,
    // so the two vectors only ever shorten.
    R_xlen_t nasked = 0;
    for (R_xlen_t w = 0; w < nsearching; ++w) {
      const R_xlen_t r = searching[w];
      SEXP probe = STRING_ELT(probes, r);
      int lo = lower[r], up = upper[r], mid = 0;
      SEXP s = R_NilValue;
      while (lo < up - 1) {
        mid = midpoint(lo, up);
        s = STRING_ELT(sortedvec, mid);
        if (s != probe) break;
        up = mid;
      }
      upper[r] = up;
      if (lo >= up - 1) continue;
      searching[nasked] = r;
      asked_mid[nasked] = mid;
      SET_STRING_ELT(mids, nasked, s == NA_STRING ? na_text : s);
      SET_STRING_ELT(values, nasked, probe == NA_STRING ? na_text : probe);
      ++nasked;
    }
    if (nasked == 0) break;
    korvane::set_length_in_place(mids, nasked);
    korvane::set_length_in_place(values, nasked);
    SEXP before = PROTECT(Rf_eval(call, R_BaseEnv));
    if (TYPEOF(before) != LGLSXP || Rf_xlength(before) != nasked)
      KORVANE_INTERNAL_ERROR("sortedstringmatch: the host's `<` gave %s of "
                             "length %lld for %lld comparisons",
                             Rf_type2char(TYPEOF(before)),
                             static_cast<long long>(Rf_xlength(before)),
                             static_cast<long long>(nasked));
    const int *answer = LOGICAL_RO(before);
    for (R_xlen_t q = 0; q < nasked; ++q) {
      const R_xlen_t r = searching[q];
      if (answer[q] == 1) lower[r] = asked_mid[q]; else upper[r] = asked_mid[q];
    }
    UNPROTECT(1);
    nsearching = nasked;
    R_CheckUserInterrupt();
  }
  UNPROTECT(4);
}

}  // namespace

namespace korvane {

void collation_lower_bounds(SEXP probes, SEXP sortedvec, int *upper) {
  const R_xlen_t m = Rf_xlength(probes);
  const int n = static_cast<int>(Rf_xlength(sortedvec));
  if (m == 0) return;
  if (n == 0) {
    for (R_xlen_t r = 0; r < m; ++r) upper[r] = 0;
    return;
  }
  if (host_collates_by_bytes())
    lower_bounds_by_bytes(probes, sortedvec, m, n, upper);
  else
    lower_bounds_by_host_less(probes, sortedvec, m, n, upper);
}

}  // namespace korvane
