// Rows of a join: `joinrows` turns the first and last matching rows of x per
// row of i into the row pairs of the joined table, counting them before it
// allocates; `joingather` builds fresh columns from rows of given columns
// through the one row gather (row_copy.h), keeping each column's class and
// attributes.
#include "korvane.h"
#include "parallel.h"
#include "row_copy.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr R_xlen_t kRowsPerThread = R_xlen_t(1) << 16;

// The chunks of [0, n) that both passes of joinrows share: fixed by the row
// count and the thread limit, not by how many threads a region gets.
struct Chunks {
  R_xlen_t n;
  R_xlen_t count;
  R_xlen_t begin(R_xlen_t c) const {
    return static_cast<R_xlen_t>((static_cast<double>(n) * c) / count);
  }
  R_xlen_t end(R_xlen_t c) const {
    return c + 1 == count ? n : begin(c + 1);
  }
};

// Rows of x that row r of i contributes to the result; -1 for a malformed
// range. An unmatched row (first NA or 0) contributes one row or none.
inline std::int64_t contribution(int first, int last, int mult, bool keep_unmatched,
                                 int nx) {
  if (first == NA_INTEGER || first == 0) return keep_unmatched ? 1 : 0;
  if (first < 1 || last < first || last > nx) return -1;
  return mult == 0 ? static_cast<std::int64_t>(last) - first + 1 : 1;
}

// Validates the index against src_length once for all columns: the gather
// itself turns a stray row number into a missing cell, which would hide a
// caller's mistake.
void check_index(const int *index, R_xlen_t n, R_xlen_t src_length) {
  const R_xlen_t k = korvane::first_stray_row(index, n, src_length,
                                              korvane::RowListHoles::missing_ok);
  if (k < n)
    Rf_error("joingather: row number %d at position %lld is outside 1..%lld",
             index[k], static_cast<long long>(k + 1),
             static_cast<long long>(src_length));
}

// Rows gathered from a time series are no longer its evenly spaced times, and
// its start, end and frequency (tsp) would not fit the new length: R refuses
// such a series in every later use (time(), window(), even setting its own
// attributes back). The cells keep their values and other attributes, as a
// series indexed by base R keeps its values. May allocate; out is protected.
void drop_time_series(SEXP out) {
  if (Rf_getAttrib(out, R_TspSymbol) == R_NilValue) return;
  Rf_setAttrib(out, R_TspSymbol, R_NilValue);
  SEXP klass = Rf_getAttrib(out, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP) return;
  const auto is_series = [](SEXP name) {
    return std::strcmp(CHAR(name), "ts") == 0 || std::strcmp(CHAR(name), "mts") == 0;
  };
  R_xlen_t kept = 0;
  for (R_xlen_t k = 0; k < XLENGTH(klass); ++k) kept += !is_series(STRING_ELT(klass, k));
  if (kept == XLENGTH(klass)) return;
  SEXP rest = R_NilValue;
  if (kept > 0) {
    rest = PROTECT(Rf_allocVector(STRSXP, kept));
    R_xlen_t at = 0;
    for (R_xlen_t k = 0; k < XLENGTH(klass); ++k)
      if (!is_series(STRING_ELT(klass, k))) SET_STRING_ELT(rest, at++, STRING_ELT(klass, k));
  }
  Rf_setAttrib(out, R_ClassSymbol, rest);
  if (kept > 0) UNPROTECT(1);
}

// A fresh column of length n holding the rows of `column` that index names,
// with its attributes other than those that describe its shape. Not
// protected.
SEXP gather_column(SEXP column, const int *index, R_xlen_t n) {
  const SEXPTYPE type = TYPEOF(column);
  SEXP out = PROTECT(korvane::alloc_to_fill(type, n));
  if (type == REALSXP && Rf_inherits(column, "integer64")) {
    // A 64-bit integer's NA is the smallest 64-bit number: a double NA's
    // bits would read as a number.
    const std::int64_t missing = INT64_MIN;
    korvane::gather_cells<korvane::StrayRows::become_missing>(
        n > 0 ? DATAPTR(out) : nullptr, XLENGTH(column) > 0 ? DATAPTR_RO(column) : nullptr,
        XLENGTH(column), index, n, static_cast<int>(sizeof missing), &missing);
  } else {
    // String cells go in as pointers into the vector allocated just above,
    // with no allocation in between; list elements stay held by the source
    // too, so they are stored through the host and counted for both holders.
    korvane::gather_rows<korvane::StrayRows::become_missing>(
        out, column, index, n, korvane::Destination::fresh);
  }
  SHALLOW_DUPLICATE_ATTRIB(out, column);
  Rf_setAttrib(out, R_NamesSymbol, R_NilValue);
  Rf_setAttrib(out, R_DimSymbol, R_NilValue);
  Rf_setAttrib(out, R_DimNamesSymbol, R_NilValue);
  drop_time_series(out);
  UNPROTECT(1);
  return out;
}

}  // namespace

// cols: a list of equal-length columns; index: 1-based row numbers, NA or 0
// for a missing cell. Returns a list of fresh columns as long as the index.
extern "C" SEXP joingather(SEXP cols, SEXP index) {
  korvane::ensure_type_tables();
  if (TYPEOF(cols) != VECSXP) Rf_error("joingather: cols must be a list of columns");
  if (TYPEOF(index) != INTSXP) Rf_error("joingather: the index must be integer row numbers");
  const R_xlen_t ncols = XLENGTH(cols);
  const R_xlen_t n = XLENGTH(index);
  R_xlen_t src_length = 0;
  for (R_xlen_t c = 0; c < ncols; ++c) {
    SEXP column = VECTOR_ELT(cols, c);
    if (korvane::gather_width(column) == 0)
      Rf_error("joingather: column %lld is of type %s, which has no rows to gather",
               static_cast<long long>(c + 1), Rf_type2char(TYPEOF(column)));
    if (c == 0) src_length = XLENGTH(column);
    else if (XLENGTH(column) != src_length)
      Rf_error("joingather: column %lld has %lld rows but column 1 has %lld",
               static_cast<long long>(c + 1), static_cast<long long>(XLENGTH(column)),
               static_cast<long long>(src_length));
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, ncols));
  // No columns, no rows to check against: a table of key columns only.
  if (ncols == 0) {
    UNPROTECT(1);
    return out;
  }
  const int *rows = n > 0 ? INTEGER_RO(index) : nullptr;
  check_index(rows, n, src_length);
  for (R_xlen_t c = 0; c < ncols; ++c)
    SET_VECTOR_ELT(out, c, gather_column(VECTOR_ELT(cols, c), rows, n));
  UNPROTECT(1);
  return out;
}

// first, last: per row of i, the first and last matching row of x (NA or 0
// where none); mult: 0 every row of the range, 1 the first, 2 the last;
// keep_unmatched: whether a row of i without a match gives one row (of
// missing x cells). Returns list(i_rows, x_rows), 1-based, x_rows NA where a
// row of i is unmatched; i_rows is NULL when every row of i appears exactly
// once in its own order, so the caller can keep i's columns as they are.
extern "C" SEXP joinrows(SEXP first, SEXP last, SEXP mult, SEXP keep_unmatched,
                         SEXP nx, SEXP row_limit) {
  if (TYPEOF(first) != INTSXP || TYPEOF(last) != INTSXP ||
      XLENGTH(first) != XLENGTH(last))
    Rf_error("joinrows: first and last must be integer vectors of one length");
  if (TYPEOF(mult) != INTSXP || XLENGTH(mult) != 1 || INTEGER_RO(mult)[0] < 0 ||
      INTEGER_RO(mult)[0] > 2)
    Rf_error("joinrows: mult must be 0, 1 or 2");
  if (TYPEOF(keep_unmatched) != LGLSXP || XLENGTH(keep_unmatched) != 1 ||
      LOGICAL_RO(keep_unmatched)[0] == NA_LOGICAL)
    Rf_error("joinrows: keep_unmatched must be TRUE or FALSE");
  if (TYPEOF(nx) != INTSXP || XLENGTH(nx) != 1 || INTEGER_RO(nx)[0] < 0)
    Rf_error("joinrows: nx must be a row count");
  if (TYPEOF(row_limit) != REALSXP || XLENGTH(row_limit) != 1 || !(REAL_RO(row_limit)[0] >= 0))
    Rf_error("joinrows: row_limit must be a count");
  const int mode = INTEGER_RO(mult)[0];
  const bool keep = LOGICAL_RO(keep_unmatched)[0] != 0;
  const int x_rows_count = INTEGER_RO(nx)[0];
  const R_xlen_t n = XLENGTH(first);
  if (n > INT_MAX) Rf_error("joinrows: i has more rows than row numbers can name");
  const int *firsts = n > 0 ? INTEGER_RO(first) : nullptr;
  const int *lasts = n > 0 ? INTEGER_RO(last) : nullptr;

  const Chunks chunks{n, korvane::chunk_count(n, kRowsPerThread)};
  // Per chunk: its rows, then (after the prefix sum) its first output row;
  // the rows of i it leaves out; its first malformed row (or -1).
  std::int64_t *totals = reinterpret_cast<std::int64_t *>(
      R_alloc(static_cast<std::size_t>(chunks.count), sizeof(std::int64_t)));
  std::int64_t *dropped = reinterpret_cast<std::int64_t *>(
      R_alloc(static_cast<std::size_t>(chunks.count), sizeof(std::int64_t)));
  std::int64_t *malformed = reinterpret_cast<std::int64_t *>(
      R_alloc(static_cast<std::size_t>(chunks.count), sizeof(std::int64_t)));
  korvane::parallel_items(chunks.count, 1, [&](R_xlen_t c) {
    std::int64_t total = 0, none = 0, bad = -1;
    for (R_xlen_t r = chunks.begin(c); r < chunks.end(c); ++r) {
      const std::int64_t rows = contribution(firsts[r], lasts[r], mode, keep, x_rows_count);
      if (rows < 0) {
        bad = r;
        break;
      }
      total += rows;
      none += rows == 0;
    }
    totals[c] = total;
    dropped[c] = none;
    malformed[c] = bad;
  });
  std::int64_t total = 0, none = 0;
  for (R_xlen_t c = 0; c < chunks.count; ++c) {
    if (malformed[c] >= 0) {
      const R_xlen_t r = static_cast<R_xlen_t>(malformed[c]);
      Rf_error("joinrows: row %lld of i has the range %d..%d, which is not within 1..%d",
               static_cast<long long>(r + 1), firsts[r], lasts[r], x_rows_count);
    }
    const std::int64_t rows = totals[c];
    totals[c] = total;
    total += rows;
    none += dropped[c];
  }
  if (total > static_cast<std::int64_t>(R_XLEN_T_MAX))
    Rf_error("the join would give %.0f rows, more than the %.0f a vector can hold",
             static_cast<double>(total), static_cast<double>(R_XLEN_T_MAX));
  // Past the caller's limit (a table's row count) the count alone comes
  // back, before any row number is allocated, for the caller to refuse in
  // its own words.
  if (static_cast<double>(total) > REAL_RO(row_limit)[0]) return Rf_ScalarReal(static_cast<double>(total));

  const bool identity = total == n && none == 0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP x_rows = korvane::alloc_to_fill(INTSXP, static_cast<R_xlen_t>(total));
  SET_VECTOR_ELT(out, 1, x_rows);
  int *x_out = total > 0 ? INTEGER(x_rows) : nullptr;
  int *i_out = nullptr;
  if (!identity) {
    SEXP i_rows = korvane::alloc_to_fill(INTSXP, static_cast<R_xlen_t>(total));
    SET_VECTOR_ELT(out, 0, i_rows);
    i_out = total > 0 ? INTEGER(i_rows) : nullptr;
  }
  korvane::parallel_items(chunks.count, 1, [&](R_xlen_t c) {
    R_xlen_t at = static_cast<R_xlen_t>(totals[c]);
    for (R_xlen_t r = chunks.begin(c); r < chunks.end(c); ++r) {
      const int f = firsts[r];
      const int row_of_i = static_cast<int>(r + 1);
      if (f == NA_INTEGER || f == 0) {
        if (!keep) continue;
        if (i_out) i_out[at] = row_of_i;
        x_out[at++] = NA_INTEGER;
        continue;
      }
      const int l = lasts[r];
      const int from = mode == 2 ? l : f;
      const int to = mode == 0 ? l : from;
      for (int x_row = from;; ++x_row) {
        if (i_out) i_out[at] = row_of_i;
        x_out[at++] = x_row;
        if (x_row == to) break;
      }
    }
  });
  UNPROTECT(1);
  return out;
}
