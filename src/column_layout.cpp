// A column laid out group by group as integergroups() describes its rows
// (layoutcolumn()), for the kernels that read each group's cells together.
#include "group_layout.h"
#include "korvane.h"
#include "parallel.h"
#include "row_group_lookup.h"

using namespace korvane::aggregates;

namespace {

using korvane::for_row_units;

// The cells of x laid out group by group, each group's cells in row order:
// what x[order] gives for the order integergroups() would have made, but
// read in row order (one stream) and written into one stream per group.
template <class T, class GroupOf>
void lay_out_cells(const T *x, T *laid, R_xlen_t nrow, R_xlen_t ng, const GroupOf &group_of) {
  const int units = korvane::chunk_count(nrow, 500000);
  R_xlen_t *starts = reinterpret_cast<R_xlen_t *>(R_alloc(ng + 1, sizeof(R_xlen_t)));
  R_xlen_t *slots = group_layout(nrow, group_of, ng, units, [](R_xlen_t) { return true; }, starts);
  for_row_units(nrow, units, [&](int u, R_xlen_t begin, R_xlen_t end) {
    R_xlen_t *slot = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t i = begin; i < end; ++i) laid[slot[group_of(i)]++] = x[i];
  });
}

}  // namespace

// layoutcolumn(x, rowkey, map, low): an integer, logical or double column
// laid out group by group as integergroups() describes its rows (see
// lay_out_cells), with no attributes; group g's cells follow those of the
// groups before it. The kernels that need each group's cells together read
// this instead of gathering them through a row order.
extern "C" SEXP layoutcolumn(SEXP x, SEXP rowkey, SEXP map_arg, SEXP low_arg) {
  const int type = TYPEOF(x);
  if (type != LGLSXP && type != INTSXP && type != REALSXP)
    Rf_error("column of type '%s' cannot be laid out", Rf_type2char(type));
  const R_xlen_t nrow = XLENGTH(x);
  if (ALTREP(x)) x = korvane::ordinary_copy(x);
  PROTECT(x);
  SEXP laid = PROTECT(korvane::alloc_to_fill(type, nrow));
  with_row_groups(rowkey, map_arg, low_arg, nrow, false, [&](const auto &group_of, R_xlen_t ng) {
    if (type == REALSXP) lay_out_cells(REAL(x), REAL(laid), nrow, ng, group_of);
    else lay_out_cells(INTEGER(x), INTEGER(laid), nrow, ng, group_of);
    return R_NilValue;
  });
  UNPROTECT(2);
  return laid;
}
