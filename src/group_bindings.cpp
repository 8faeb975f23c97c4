// Entry steps of dogroups: binding the group's columns, inherited values and
// key values in the grouping environment, and allocating the result columns.
#include "group_state.h"

namespace korvane {
namespace groups {

namespace {

// .SD, .BY and .N always mean the group's columns, key values and row
// count: a column or key of one of these names is reached through .SD or .BY
// only, so that j reads the same whichever way group_eval computes it.
bool is_grouping_name(SEXP symbol) {
  static SEXP sd = nullptr, by = nullptr, n = nullptr;
  if (sd == nullptr) {
    sd = Rf_install(".SD");
    by = Rf_install(".BY");
    n = Rf_install(".N");
  }
  return symbol == sd || symbol == by || symbol == n;
}

}  // namespace

void bind_sd_columns(GroupCall &call) {
  require_list(call.sd, "'.SD'");
  const R_xlen_t ncol = XLENGTH(call.sd);
  SEXP names = ncol > 0 ? names_of(call.sd, "'.SD'") : R_NilValue;
  for (R_xlen_t c = 0; c < ncol; ++c) {
    SEXP column = VECTOR_ELT(call.sd, c);
    if (korvane::cell_width(column) == 0)
      Rf_error("Type %d in .SD column %d", TYPEOF(column), static_cast<int>(c));
  }
  // A name two columns share means the first, as `$` and with() read a
  // table: bound last to first, the first binding stays.
  for (R_xlen_t c = ncol - 1; c >= 0; --c) {
    SEXP symbol = Rf_installTrChar(STRING_ELT(names, c));
    if (!is_grouping_name(symbol))
      Rf_defineVar(symbol, VECTOR_ELT(call.sd, c), call.env);
  }
}

void bind_inherited_columns(GroupCall &call) {
  const R_xlen_t ninherit = call.ninherit;
  if (ninherit == 0) return;
  require_list(call.i, "i");
  require_list(call.inheritvals, "inheritvals");
  SEXP names = names_of(call.i, "i");
  for (R_xlen_t k = 0; k < ninherit; ++k) {
    numbered_column(call.i, call.inheritcols, k, "i", "inheritcols");
    SEXP name = STRING_ELT(names, INTEGER(call.inheritcols)[k] - 1);
    SEXP value = VECTOR_ELT(call.inheritvals, k);
    SEXP symbol = Rf_installTrChar(name);
    if (!is_grouping_name(symbol)) Rf_defineVar(symbol, value, call.env);
    if (korvane::cell_width(value) == 0)
      Rf_error("Type %d in join inherited scope column %d", TYPEOF(value),
               static_cast<int>(k));
  }
}

void bind_by_values(GroupCall &call) {
  if (call.nby == 0) return;
  require_list(call.by, "'.BY'");
  if (XLENGTH(call.by) != call.nby)
    Rf_error("'.BY' has %lld elements but byval has %lld columns",
             static_cast<long long>(XLENGTH(call.by)),
             static_cast<long long>(call.nby));
  SEXP names = names_of(call.by, "'.BY'");
  for (R_xlen_t j = 0; j < call.nby; ++j) {
    SEXP value = VECTOR_ELT(call.by, j);
    SEXP symbol = Rf_installTrChar(STRING_ELT(names, j));
    if (!is_grouping_name(symbol)) Rf_defineVar(symbol, value, call.env);
    if (TYPEOF(value) != TYPEOF(VECTOR_ELT(call.byval, j)))
      Rf_error("Type mismatch between .BY and byval, column %d",
               static_cast<int>(j));
    if (korvane::cell_width(value) == 0)
      Rf_error("Type %d in by column %d", TYPEOF(value), static_cast<int>(j));
  }
}

void allocate_by_columns(GroupCall &call, R_xlen_t rows) {
  for (R_xlen_t j = 0; j < call.nby; ++j) {
    SEXP values = VECTOR_ELT(call.byval, j);
    // Types are tested before allocating: the host refuses to allocate most
    // of the types this test rejects, with a message of its own.
    if (korvane::cell_width(values) == 0 || TYPEOF(values) == VECSXP)
      Rf_error("by columns must be logical, integer, double or character");
    if (XLENGTH(values) < call.ngroups)
      Rf_error("byval column %lld has %lld values for %lld groups",
               static_cast<long long>(j + 1),
               static_cast<long long>(XLENGTH(values)),
               static_cast<long long>(call.ngroups));
    SET_VECTOR_ELT(call.result, j, Rf_allocVector(TYPEOF(values), rows));
  }
}

void allocate_j_columns(GroupCall &call, SEXP jval, R_xlen_t rows) {
  for (R_xlen_t k = 0; k < call.njval; ++k) {
    SEXP value = VECTOR_ELT(jval, k);
    if (korvane::cell_width(value) == 0)
      Rf_error("Type %d in j column", TYPEOF(value));
    SET_VECTOR_ELT(call.result, call.nby + k,
                   Rf_allocVector(TYPEOF(value), rows));
  }
}

}  // namespace groups
}  // namespace korvane
