// Turning one group's value into rows of dogroups' result, and the growth
// and trim of the result columns.
#include "group_state.h"
#include "row_copy.h"

namespace korvane {
namespace groups {

// Calls the package's R function `name`(byval, by_names, group, detail,
// more) for group g (more left out when null): group_eval() words the
// failure itself, naming the group by its key values, and raises; for other
// callers the function returns and the library's own message follows. The
// caller keeps detail and more protected.
void report_to_group_eval(const GroupCall &call, const char *name, R_xlen_t g, SEXP detail,
                          SEXP more) {
  SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("korvane")));
  SEXP fn = PROTECT(Rf_findFun(Rf_install(name), ns));
  SEXP by_names = call.nby > 0 ? names_of(call.by, "'.BY'") : Rf_allocVector(STRSXP, 0);
  PROTECT(by_names);
  SEXP group = PROTECT(Rf_ScalarInteger(static_cast<int>(g + 1)));
  SEXP expr = PROTECT(more ? Rf_lang6(fn, call.byval, by_names, group, detail, more)
                           : Rf_lang5(fn, call.byval, by_names, group, detail));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(5);
}

namespace {

// Empty elements of a group's value stand for missing values, repeated to the
// group's row count by the append.
// A list column has no missing value to stand for an empty element:
// group_eval() words the refusal itself, naming the column and the group
// (empty_list_failure() in R returns for other callers, who get the
// library's own message).
void report_empty_list(const GroupCall &call, R_xlen_t g, R_xlen_t k) {
  char fallback[32];
  const char *name = j_column_name(call, k, fallback, sizeof fallback);
  SEXP column_name = PROTECT(Rf_mkString(name));
  report_to_group_eval(call, "empty_list_failure", g, column_name, nullptr);
  UNPROTECT(1);
}

}  // namespace

void fill_empty_columns(const GroupCall &call, R_xlen_t g, SEXP value) {
  for (R_xlen_t k = 0; k < call.njval; ++k) {
    if (length_or_zero(VECTOR_ELT(value, k)) != 0) continue;
    SEXP missing;
    switch (TYPEOF(VECTOR_ELT(call.result, call.nby + k))) {
      case LGLSXP:
      case INTSXP:
        missing = call.na.integer;
        break;
      case REALSXP:
        missing = call.na.real;
        if (Rf_inherits(VECTOR_ELT(call.templates, k), "integer64")) {
          SET_VECTOR_ELT(value, k, Rf_allocVector(REALSXP, 1));
          set_int64_missing(REAL(VECTOR_ELT(value, k)), 0, 1);
          continue;
        }
        break;
      case STRSXP:
        missing = call.na.string;
        break;
      default:
        report_empty_list(call, g, k);
        Rf_error("Logical error. Type of column should have been checked by now");
    }
    SET_VECTOR_ELT(value, k, missing);
  }
}

namespace {

// Writes maxn copies of cell g of values into column from row at.
void fill_by_value(SEXP column, R_xlen_t at, SEXP values, R_xlen_t g,
                   R_xlen_t maxn) {
  switch (TYPEOF(column)) {
    case STRSXP: {
      SEXP value = STRING_ELT(values, g);
      for (R_xlen_t r = 0; r < maxn; ++r) SET_STRING_ELT(column, at + r, value);
      return;
    }
    case REALSXP: {
      double *cells = REAL(column) + at;
      std::fill(cells, cells + maxn, REAL(values)[g]);
      return;
    }
    default: {
      int *cells = INTEGER(column) + at;
      std::fill(cells, cells + maxn, INTEGER(values)[g]);
    }
  }
}

// A j column whose length does not divide the group's rows: group_eval()
// words this itself, naming the column and the group by its key values
// (recycle_failure() in R returns for other callers, who get the library's
// own message).
void report_recycling(const GroupCall &call, R_xlen_t g, R_xlen_t k, R_xlen_t len,
                      R_xlen_t maxn) {
  char fallback[32];
  const char *name = j_column_name(call, k, fallback, sizeof fallback);
  SEXP column_name = PROTECT(Rf_mkString(name));
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(counts)[0] = static_cast<double>(len);
  REAL(counts)[1] = static_cast<double>(maxn);
  report_to_group_eval(call, "recycle_failure", g, column_name, counts);
  UNPROTECT(2);
}

}  // namespace

// Writes group g's rows at the filled row count; the rows exist already.
void append_group(const GroupCall &call, R_xlen_t g, SEXP value, R_xlen_t maxn) {
  const R_xlen_t at = call.filled;
  for (R_xlen_t j = 0; j < call.nby; ++j) {
    // Re-read after the user's expression ran; still a logical or integer
    // column (int cells) with a value for this group?
    SEXP values = VECTOR_ELT(call.byval, j);
    SEXP column = VECTOR_ELT(call.result, j);
    if (TYPEOF(values) != TYPEOF(column) || XLENGTH(values) <= g)
      Rf_error("byval column %lld changed while the groups were evaluated",
               static_cast<long long>(j + 1));
    fill_by_value(column, at, values, g, maxn);
  }
  for (R_xlen_t k = 0; k < call.njval; ++k) {
    SEXP element = VECTOR_ELT(value, k);
    const R_xlen_t len = XLENGTH(element);
    if (maxn % len != 0) {
      report_recycling(call, g, k, len, maxn);
      Rf_error("maxn (%d) is not exact multiple of this j column's length (%d)",
               static_cast<int>(maxn), static_cast<int>(len));
    }
    korvane::fill_repeated(VECTOR_ELT(call.result, call.nby + k), at, element,
                           len, maxn);
  }
}

// ---------------------------------------------------------------------------
// Growth and trim of the result.

namespace {

// Rows of the result are counted in int, as the growth message prints them.
const R_xlen_t kMaxRows = INT_MAX;

// Lengths grow exactly to the rows needed, but the cells behind them grow
// geometrically, so that many small growths cost amortised linear time.
SEXP grown_column(SEXP column, R_xlen_t filled, R_xlen_t need) {
  const R_xlen_t capacity = korvane::allocated_length(column);
  if (need <= capacity) {
    korvane::set_length_in_place(column, need);
    return column;
  }
  const R_xlen_t roomier = std::min(kMaxRows, capacity + capacity / 2);
  SEXP grown = korvane::alloc_resizable(TYPEOF(column), std::max(need, roomier),
                                        need);
  // The new vector holds no references yet and nothing is allocated before
  // the copy, so even reference cells may move as one block.
  korvane::copy_cell_block(DATAPTR(grown), 0, DATAPTR_RO(column), 0, filled,
                           korvane::cell_width(column));
  return grown;
}

}  // namespace

void grow_result(GroupCall &call, R_xlen_t need) {
  const R_xlen_t current = XLENGTH(VECTOR_ELT(call.result, 0));
  if (need <= current) return;
  if (need > kMaxRows)
    Rf_error("the result would have %lld rows, more than %d",
             static_cast<long long>(need), INT_MAX);
  if (call.verbose)
    Rprintf("dogroups: growing from %d to %d rows\n", static_cast<int>(current),
            static_cast<int>(need));
  for (R_xlen_t c = 0; c < XLENGTH(call.result); ++c)
    SET_VECTOR_ELT(call.result, c,
                   grown_column(VECTOR_ELT(call.result, c), call.filled, need));
}

namespace {

// A column whose cells far outnumber its rows (an alloc_rows well above what
// j gave) is copied to its own size: shortened in place it would keep every
// cell allocated for as long as the result lives, and the cut is first filled
// with missing values, touching memory that was never used.
SEXP trimmed_column(SEXP column, R_xlen_t filled) {
  const R_xlen_t slack = korvane::allocated_length(column) - filled;
  if (slack <= std::max<R_xlen_t>(filled, 4096)) {
    korvane::set_length_in_place(column, filled);
    return column;
  }
  SEXP exact = Rf_allocVector(TYPEOF(column), filled);
  // As in grown_column: nothing is allocated between the allocation and the
  // copy, so reference cells may move as one block.
  korvane::copy_cell_block(DATAPTR(exact), 0, DATAPTR_RO(column), 0, filled,
                           korvane::cell_width(column));
  return exact;
}

}  // namespace

void trim_result(const GroupCall &call) {
  if (XLENGTH(call.result) == 0) return;
  if (call.filled >= XLENGTH(VECTOR_ELT(call.result, 0))) return;
  for (R_xlen_t c = 0; c < XLENGTH(call.result); ++c)
    SET_VECTOR_ELT(call.result, c,
                   trimmed_column(VECTOR_ELT(call.result, c), call.filled));
}

}  // namespace groups
}  // namespace korvane
