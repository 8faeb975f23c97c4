// keyruns: where runs of equal keys begin in a walk over the rows (stored
// order, or an order vector), for key columns of every kind the compare
// kernel knows. Equality is duplicated()'s: NA and NaN distinct, -0 equal to
// 0, strings equal when their (UTF-8) CHARSXPs are one. The walk is split
// over threads; each row's verdict depends only on it and the row before.
#include "key_compare.h"
#include "parallel.h"

#include <climits>

namespace {

constexpr R_xlen_t kRowsPerThread = 1 << 16;
constexpr R_xlen_t kPrefetchDistance = 32;

struct RunKeys {
  const void *const *cells;
  const int *kinds;
  R_xlen_t ncol;
};

// Marks in differs[p] (p >= 1) whether walk position p starts a new run
// judged by column c alone; the columns are combined by OR.
template <class Kernel>
void mark_column(const void *cells, const int *order, R_xlen_t n,
                 unsigned char *differs) {
  using Cell = typename Kernel::Cell;
  const Cell *x = static_cast<const Cell *>(cells);
  korvane::parallel_chunks(n, kRowsPerThread, [&](R_xlen_t begin, R_xlen_t end, int) {
    if (begin == 0) begin = 1;
    if (order == nullptr) {
      for (R_xlen_t p = begin; p < end; ++p)
        if (!differs[p] && !Kernel::equal(x[p - 1], x[p])) differs[p] = 1;
    } else {
      // Rows reached through an order are scattered: asking for a row a
      // little ahead lets the fetches overlap instead of queueing.
      for (R_xlen_t p = begin; p < end; ++p) {
#if defined(__GNUC__)
        if (p + kPrefetchDistance < end) __builtin_prefetch(x + (order[p + kPrefetchDistance] - 1));
#endif
        if (!differs[p] && !Kernel::equal(x[order[p - 1] - 1], x[order[p] - 1]))
          differs[p] = 1;
      }
    }
  });
}

}  // namespace

// keys: list of key columns; kinds: one kind code per column; order:
// integer(0) for stored order, else a permutation of 1..nrow. Returns the
// 1-based walk positions where runs begin (integer(0) for no rows).
extern "C" SEXP keyruns(SEXP keys, SEXP kinds, SEXP order) {
  if (TYPEOF(keys) != VECSXP || XLENGTH(keys) == 0)
    Rf_error("keyruns: keys must be a list of one or more columns");
  const R_xlen_t ncol = XLENGTH(keys);
  if (TYPEOF(kinds) != INTSXP || XLENGTH(kinds) != ncol)
    Rf_error("keyruns: kinds must be an integer vector with one code per key column");
  if (TYPEOF(order) != INTSXP)
    Rf_error("keyruns: order must be an integer vector");
  const R_xlen_t n = Rf_xlength(VECTOR_ELT(keys, 0));
  if (n > INT_MAX)
    Rf_error("keyruns: the keys have %lld rows; run starts are integer positions",
             static_cast<long long>(n));
  const int *kind = INTEGER(kinds);
  const void **cells = reinterpret_cast<const void **>(R_alloc(ncol, sizeof(void *)));
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP column = VECTOR_ELT(keys, c);
    if (kind[c] < korvane::kKind32 || kind[c] > korvane::kKindString ||
        !korvane::key_storage_fits(column, kind[c]))
      Rf_error("keyruns: key column %lld is of type '%s', which kind code %d does not describe",
               static_cast<long long>(c + 1), Rf_type2char(TYPEOF(column)), kind[c]);
    if (XLENGTH(column) != n)
      Rf_error("keyruns: key column %lld has %lld rows but column 1 has %lld",
               static_cast<long long>(c + 1), static_cast<long long>(XLENGTH(column)),
               static_cast<long long>(n));
    // Reaching an ALTREP column's cells here materialises it before any thread runs.
    cells[c] = korvane::key_cells(column, kind[c]);
  }
  const int *rows = nullptr;
  if (XLENGTH(order) > 0) {
    if (XLENGTH(order) != n)
      Rf_error("keyruns: order has %lld elements but the keys have %lld rows",
               static_cast<long long>(XLENGTH(order)), static_cast<long long>(n));
    rows = INTEGER(order);
    for (R_xlen_t p = 0; p < n; ++p)
      if (rows[p] < 1 || rows[p] > n)
        Rf_error("keyruns: order[%lld] is %d, which is not a row (1 to %lld)",
                 static_cast<long long>(p + 1), rows[p], static_cast<long long>(n));
  }
  if (n == 0) return Rf_allocVector(INTSXP, 0);

  unsigned char *differs = reinterpret_cast<unsigned char *>(R_alloc(n, 1));
  std::memset(differs, 0, n);
  differs[0] = 1;
  for (R_xlen_t c = 0; c < ncol; ++c)
    korvane::with_key_kernel(kind[c], [&](auto kernel) {
      mark_column<decltype(kernel)>(cells[c], rows, n, differs);
      return 0;
    });

  R_xlen_t count = 0;
  for (R_xlen_t p = 0; p < n; ++p) count += differs[p];
  SEXP starts = PROTECT(Rf_allocVector(INTSXP, count));
  int *out = INTEGER(starts);
  R_xlen_t at = 0;
  for (R_xlen_t p = 0; p < n; ++p)
    if (differs[p]) out[at++] = static_cast<int>(p + 1);
  UNPROTECT(1);
  return starts;
}

// int64orderparts: an integer64 column as two integer columns whose radix
// order, high part then low part, is the order of the 64-bit values (the
// host's order() has no 64-bit integers). The high part is signed; the low
// part is shifted by 2^31 so that signed order is unsigned order. NA (the
// most negative value) comes out as the smallest of both parts.
extern "C" SEXP int64orderparts(SEXP x) {
  if (TYPEOF(x) != REALSXP) Rf_error("int64orderparts: x must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP high = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(parts, 0, high);
  SEXP low = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(parts, 1, low);
  const double *cells = REAL_RO(x);
  int *h = INTEGER(high), *l = INTEGER(low);
  for (R_xlen_t r = 0; r < n; ++r) {
    const std::int64_t v = korvane::KeyInt64::bits(cells[r]);
    const std::uint64_t u = static_cast<std::uint64_t>(v);
    h[r] = static_cast<int>(static_cast<std::int32_t>(u >> 32));
    l[r] = static_cast<int>(static_cast<std::uint32_t>(u) ^ 0x80000000u);
  }
  UNPROTECT(1);
  return parts;
}
