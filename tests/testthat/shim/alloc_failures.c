/* Allocation failures on demand, for the tests that make a call run out of
 * memory at each of its allocations in turn. Preloaded into a child R
 * (LD_PRELOAD), it stands in front of the host's allocating functions and
 * of malloc and friends; only calls made from the library's own code are
 * counted, and the armed one fails the way running out of memory does: an
 * R error out of the calling frame, or a null pointer from malloc.
 *
 * Calls that cannot allocate (installing a symbol the library has used
 * before, rebinding an existing variable, replacing an attribute that is
 * there already, removing one) never fail here, as they never fail in R.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <errno.h>
#include <sys/mman.h>
#include <R.h>
#include <Rinternals.h>

static long armed = -1;   /* calls left before the failing one; -1 off, -2 count only */
static int persistent = 0; /* keep failing after the first */
static long counted = 0;
static uintptr_t lo = 0, hi = 0;
static int failing = 0;
static uintptr_t fail_ra = 0;

static int from_korvane(void *ra) { return lo && (uintptr_t)ra >= lo && (uintptr_t)ra < hi; }
static int should_fail(void *ra) {
  if (!from_korvane(ra)) return 0;
  if (failing) return persistent;
  if (armed < 0) { if (armed == -2) counted++; return 0; }
  counted++;
  if (armed == 0) { failing = 1; fail_ra = (uintptr_t) ra; return 1; }
  armed--;
  return 0;
}
#define RA __builtin_return_address(0)
#define FAIL() Rf_error("cannot allocate memory (a failure made for the test)")
#define NEXT(name) static __typeof__(name) *real = 0; if (!real) real = (__typeof__(name) *) dlsym(RTLD_NEXT, #name)

SEXP Rf_allocVector(SEXPTYPE t, R_xlen_t n) { NEXT(Rf_allocVector); if (should_fail(RA)) FAIL(); return real(t, n); }
SEXP Rf_allocVector3(SEXPTYPE t, R_xlen_t n, R_allocator_t *a) { NEXT(Rf_allocVector3); if (should_fail(RA)) FAIL(); return real(t, n, a); }
SEXP Rf_ScalarInteger(int x) { NEXT(Rf_ScalarInteger); if (should_fail(RA)) FAIL(); return real(x); }
SEXP Rf_ScalarLogical(int x) { NEXT(Rf_ScalarLogical); if (should_fail(RA)) FAIL(); return real(x); }
SEXP Rf_ScalarReal(double x) { NEXT(Rf_ScalarReal); if (should_fail(RA)) FAIL(); return real(x); }
SEXP Rf_ScalarString(SEXP x) { NEXT(Rf_ScalarString); if (should_fail(RA)) FAIL(); return real(x); }
SEXP Rf_asCharacterFactor(SEXP x) { NEXT(Rf_asCharacterFactor); if (should_fail(RA)) FAIL(); return real(x); }
SEXP Rf_coerceVector(SEXP x, SEXPTYPE t) { NEXT(Rf_coerceVector); if (should_fail(RA)) FAIL(); return real(x, t); }
void Rf_copyMostAttrib(SEXP a, SEXP b) { NEXT(Rf_copyMostAttrib); if (should_fail(RA)) FAIL(); real(a, b); }
void Rf_defineVar(SEXP a, SEXP b, SEXP c) { NEXT(Rf_defineVar); if (should_fail(RA)) FAIL(); real(a, b, c); }
void Rf_setVar(SEXP a, SEXP b, SEXP c) { NEXT(Rf_setVar); real(a, b, c); }
SEXP Rf_duplicate(SEXP x) { NEXT(Rf_duplicate); if (should_fail(RA)) FAIL(); return real(x); }
SEXP Rf_shallow_duplicate(SEXP x) { NEXT(Rf_shallow_duplicate); if (should_fail(RA)) FAIL(); return real(x); }
void DUPLICATE_ATTRIB(SEXP a, SEXP b) { NEXT(DUPLICATE_ATTRIB); if (should_fail(RA)) FAIL(); real(a, b); }
void SHALLOW_DUPLICATE_ATTRIB(SEXP a, SEXP b) { NEXT(SHALLOW_DUPLICATE_ATTRIB); if (should_fail(RA)) FAIL(); real(a, b); }
SEXP Rf_install(const char *s) { NEXT(Rf_install); return real(s); }
SEXP Rf_installTrChar(SEXP s) { NEXT(Rf_installTrChar); if (should_fail(RA)) FAIL(); return real(s); }
SEXP Rf_lang1(SEXP a) { NEXT(Rf_lang1); if (should_fail(RA)) FAIL(); return real(a); }
SEXP Rf_lang2(SEXP a, SEXP b) { NEXT(Rf_lang2); if (should_fail(RA)) FAIL(); return real(a, b); }
SEXP Rf_lang3(SEXP a, SEXP b, SEXP c) { NEXT(Rf_lang3); if (should_fail(RA)) FAIL(); return real(a, b, c); }
SEXP Rf_lang5(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) { NEXT(Rf_lang5); if (should_fail(RA)) FAIL(); return real(a, b, c, d, e); }
SEXP Rf_lang6(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f) { NEXT(Rf_lang6); if (should_fail(RA)) FAIL(); return real(a, b, c, d, e, f); }
SEXP Rf_mkChar(const char *s) { NEXT(Rf_mkChar); if (should_fail(RA)) FAIL(); return real(s); }
SEXP Rf_mkCharCE(const char *s, cetype_t e) { NEXT(Rf_mkCharCE); if (should_fail(RA)) FAIL(); return real(s, e); }
SEXP Rf_mkCharLenCE(const char *s, int n, cetype_t e) { NEXT(Rf_mkCharLenCE); if (should_fail(RA)) FAIL(); return real(s, n, e); }
SEXP Rf_mkString(const char *s) { NEXT(Rf_mkString); if (should_fail(RA)) FAIL(); return real(s); }
static int has_attr(SEXP x, SEXP sym) { for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) if (TAG(a) == sym) return 1; return 0; }
SEXP Rf_setAttrib(SEXP a, SEXP b, SEXP c) { NEXT(Rf_setAttrib);
  int can = c != R_NilValue && !(TYPEOF(b) == SYMSXP && has_attr(a, b) && (b != R_NamesSymbol || TYPEOF(c) == STRSXP) && b != R_RowNamesSymbol && b != R_ClassSymbol && b != R_DimSymbol && b != R_DimNamesSymbol);
  if (can && should_fail(RA)) FAIL(); return real(a, b, c); }
SEXP Rf_getAttrib(SEXP a, SEXP b) { NEXT(Rf_getAttrib); if (b == R_RowNamesSymbol && should_fail(RA)) FAIL(); return real(a, b); }
char *R_alloc(size_t n, int s) { NEXT(R_alloc); if (should_fail(RA)) FAIL(); return real(n, s); }
const char *Rf_translateChar(SEXP s) { NEXT(Rf_translateChar); if (should_fail(RA)) FAIL(); return real(s); }
const char *Rf_translateCharUTF8(SEXP s) { NEXT(Rf_translateCharUTF8); if (should_fail(RA)) FAIL(); return real(s); }
SEXP R_MakeUnwindCont(void) { NEXT(R_MakeUnwindCont); if (should_fail(RA)) FAIL(); return real(); }
SEXP Rf_eval(SEXP a, SEXP b) { NEXT(Rf_eval); if (should_fail(RA)) FAIL(); return real(a, b); }
SEXP R_lsInternal3(SEXP a, Rboolean b, Rboolean c) { NEXT(R_lsInternal3); if (should_fail(RA)) FAIL(); return real(a, b, c); }
SEXP Rf_match(SEXP a, SEXP b, int c) { NEXT(Rf_match); if (should_fail(RA)) FAIL(); return real(a, b, c); }
void *malloc(size_t n) { NEXT(malloc); if (should_fail(RA)) { errno = ENOMEM; return 0; } return real(n); }
void *calloc(size_t n, size_t m) {
  static void *(*real)(size_t, size_t) = 0;
  if (!real) { real = (void *(*)(size_t, size_t)) dlsym(RTLD_NEXT, "calloc"); }
  if (should_fail(RA)) { errno = ENOMEM; return 0; } return real(n, m); }
void *realloc(void *p, size_t n) { NEXT(realloc); if (should_fail(RA)) { errno = ENOMEM; return 0; } return real(p, n); }
void *mmap(void *a, size_t n, int p, int f, int fd, off_t o) { NEXT(mmap); if (should_fail(RA)) { errno = ENOMEM; return MAP_FAILED; } return real(a, n, p, f, fd, o); }

static int find_range(struct dl_phdr_info *info, size_t size, void *data) {
  uintptr_t target = (uintptr_t) data;
  uintptr_t mn = UINTPTR_MAX, mx = 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    uintptr_t s = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr, e = s + info->dlpi_phdr[i].p_memsz;
    if (s < mn) mn = s;
    if (e > mx) mx = e;
  }
  if (target >= mn && target < mx) { lo = mn; hi = mx; return 1; }
  return 0;
}
/* The library is known by the address of one of its entry points. */
SEXP af_target(SEXP fnptr) {
  void *addr = R_ExternalPtrAddr(fnptr);
  dl_iterate_phdr(find_range, addr);
  return Rf_ScalarLogical(lo != 0);
}
/* k >= 0: call k + 1 fails; -2: count only; -1: off */
SEXP af_arm(SEXP k, SEXP pers) { armed = (long) Rf_asReal(k); persistent = Rf_asLogical(pers); counted = 0; failing = 0; return R_NilValue; }
SEXP af_status(void) { SEXP r = Rf_allocVector(REALSXP, 3); REAL(r)[0] = (double) counted; REAL(r)[1] = failing; REAL(r)[2] = failing ? (double) (fail_ra - lo) : 0; armed = -1; failing = 0; return r; }
