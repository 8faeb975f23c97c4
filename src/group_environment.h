// Filling dogroups' grouping environment for one group: the inherited and
// key values, the rows of .SD (gathered through order or copied as a run)
// and .N, and the prefetch of the next group's rows. Included by the group
// loop alone, and of internal linkage there, so that these per-group steps
// are inlined into the loop.
#ifndef KORVANE_GROUP_ENVIRONMENT_H
#define KORVANE_GROUP_ENVIRONMENT_H

#include "group_state.h"
#include "row_copy.h"

namespace korvane {
namespace groups {
namespace {

void write_missing_row(SEXP column) {
  switch (TYPEOF(column)) {
    case LGLSXP:
    case INTSXP:
      INTEGER(column)[0] = NA_INTEGER;
      return;
    case REALSXP:
      REAL(column)[0] = NA_REAL;
      return;
    case STRSXP:
      SET_STRING_ELT(column, 0, NA_STRING);
      return;
    default:
      Rf_error("Logical error. Type of column should have been checked by now");
  }
}

// Copies cell `row` of `source` into cell 0 of `target`, an in-place
// grouping value; both are re-read every group because the user's expression
// may have replaced them.
void set_group_value(SEXP target, SEXP source, R_xlen_t row, const char *what,
                     R_xlen_t position, R_xlen_t ngroups) {
  if (TYPEOF(target) != TYPEOF(source))
    Rf_error("%s %lld has type '%s' but its source column has type '%s'", what,
             static_cast<long long>(position + 1), Rf_type2char(TYPEOF(target)),
             Rf_type2char(TYPEOF(source)));
  if (XLENGTH(source) < ngroups)
    Rf_error("the source column of %s %lld has %lld values for %lld groups",
             what, static_cast<long long>(position + 1),
             static_cast<long long>(XLENGTH(source)),
             static_cast<long long>(ngroups));
  require_writable(target, what, position, 1);
  korvane::store_cells(target, 0, source, row, 1);
}

void set_inherited_values(const GroupCall &call, R_xlen_t g) {
  for (R_xlen_t k = 0; k < call.ninherit; ++k) {
    SEXP column = numbered_column(call.i, call.inheritcols, k, "i", "inheritcols");
    set_group_value(VECTOR_ELT(call.inheritvals, k), column, g,
                    "inherited value", k, call.ngroups);
  }
}

void set_by_values(const GroupCall &call, R_xlen_t g) {
  for (R_xlen_t j = 0; j < call.nby; ++j) {
    SEXP target = VECTOR_ELT(call.by, j);
    SEXP source = VECTOR_ELT(call.byval, j);
    if (TYPEOF(target) != TYPEOF(source))
      Rf_error("Type mismatch between .BY and byval, column %d",
               static_cast<int>(j));
    set_group_value(target, source, g, ".BY element", j, call.ngroups);
  }
}

// Tests every 1-based row number of one group before any cell is gathered.
void check_order_rows(const int *rows, R_xlen_t n, R_xlen_t kv_rows,
                      R_xlen_t first, R_xlen_t e) {
  const R_xlen_t r = korvane::first_stray_row(rows, n, kv_rows);
  if (r < n)
    Rf_error("group %lld: order[%lld] is %d, which is not a row of kv "
             "(1 to %lld)",
             static_cast<long long>(e), static_cast<long long>(first + r + 1),
             rows[r], static_cast<long long>(kv_rows));
}

// Fills .SD and .N for group g (0-based) and sets the .SD lengths.
void set_sd_rows(const GroupCall &call, R_xlen_t g) {
  const R_xlen_t e = g + 1;
  const int start = call.group_start[g];
  const int n = call.group_length[g];
  if (start < 0 || (start != 0 && n < 0))
    Rf_error("group %lld has start %d and length %d; both must be 0 or more",
             static_cast<long long>(e), start, n);
  const bool has_rows = start != 0;
  const bool ordered = call.order_length > 0;
  const R_xlen_t sd_rows = has_rows ? n : (call.unmatched_na ? 1 : 0);
  const R_xlen_t first = static_cast<R_xlen_t>(start) - 1;
  if (has_rows && ordered && first + n > call.order_length)
    Rf_error("group %lld: rows %lld to %lld of order lie beyond its length "
             "(%lld)",
             static_cast<long long>(e), static_cast<long long>(start),
             static_cast<long long>(first + n),
             static_cast<long long>(call.order_length));

  const R_xlen_t ncol = XLENGTH(call.sd);
  if (call.nkvcols < ncol)
    Rf_error("kvcols has %lld entries for %lld .SD columns",
             static_cast<long long>(call.nkvcols),
             static_cast<long long>(ncol));
  // Every column is tested before the first cell moves, so the row range is
  // known to fit every kv column that is read.
  R_xlen_t kv_rows = R_XLEN_T_MAX;
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP target = VECTOR_ELT(call.sd, c);
    require_writable(target, ".SD column", c, 0);
    if (korvane::allocated_length(target) < sd_rows)
      Rf_error("group %lld has %lld rows but .SD column %lld has room for "
               "only %lld",
               static_cast<long long>(e), static_cast<long long>(sd_rows),
               static_cast<long long>(c + 1),
               static_cast<long long>(korvane::allocated_length(target)));
    if (!has_rows) continue;
    SEXP source = numbered_column(call.kv, call.kvcols, c, "kv", "kvcols");
    if (TYPEOF(source) != TYPEOF(target))
      Rf_error(".SD column %lld has type '%s' but its kv column has type '%s'",
               static_cast<long long>(c + 1), Rf_type2char(TYPEOF(target)),
               Rf_type2char(TYPEOF(source)));
    kv_rows = std::min(kv_rows, XLENGTH(source));
  }

  if (ncol > 0 && has_rows && !ordered && first + n > kv_rows)
    Rf_error("group %lld: rows %lld to %lld lie beyond kv (%lld rows)",
             static_cast<long long>(e), static_cast<long long>(start),
             static_cast<long long>(first + n), static_cast<long long>(kv_rows));
  const int *rows = ordered ? call.order_rows + first : nullptr;
  if (ncol > 0 && has_rows && ordered) check_order_rows(rows, n, kv_rows, first, e);

  // Lengths are set first: stores of references are bounded by the length.
  for (R_xlen_t c = 0; c < ncol; ++c)
    korvane::set_length_in_place(VECTOR_ELT(call.sd, c), sd_rows);
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP target = VECTOR_ELT(call.sd, c);
    if (has_rows) {
      SEXP source = VECTOR_ELT(call.kv, call.kv_column_numbers[c] - 1);
      if (ordered)
        korvane::gather_rows<korvane::StrayRows::trusted>(
            target, source, rows, n, korvane::Destination::in_use);
      else
        korvane::store_cells(target, 0, source, first, n);
    } else if (call.unmatched_na) {
      write_missing_row(target);
    }
  }

  INTEGER(call.dot_n)[0] = has_rows ? n : 0;
}

// Groups gathered through order read kv at scattered rows, and a short group
// cannot hide those cache misses behind each other. Asking for the next
// group's first cells before the expression runs lets the memory system
// fetch them meanwhile. Only a hint: nothing is read, and only rows that are
// inside the columns are named.
void prefetch_group(const GroupCall &call, R_xlen_t g) {
  const int kRowsAhead = 128;
  if (g >= call.ngroups || call.order_length == 0) return;
  const int start = call.group_start[g];
  const int n = std::min(call.group_length[g], kRowsAhead);
  if (start < 1 || n < 1 || static_cast<R_xlen_t>(start) - 1 + n > call.order_length)
    return;
  const int *rows = call.order_rows + (start - 1);
  const R_xlen_t ncol = std::min(XLENGTH(call.sd), call.nkvcols);
  for (R_xlen_t c = 0; c < ncol; ++c) {
    const int number = call.kv_column_numbers[c];
    if (number < 1 || number > XLENGTH(call.kv)) return;
    SEXP source = VECTOR_ELT(call.kv, number - 1);
    const int width = korvane::cell_width(source);
    if (ALTREP(source) || width == 0) continue;
    const char *cells = static_cast<const char *>(DATAPTR_RO(source));
    for (int r = 0; r < n; ++r)
      if (korvane::names_a_row(rows[r], XLENGTH(source)))
        __builtin_prefetch(cells + static_cast<R_xlen_t>(rows[r] - 1) * width);
  }
}

}  // namespace
}  // namespace groups
}  // namespace korvane

#endif
