// Checks of dogroups' arguments and of the grouping objects it reads and
// writes, shared by the entry and the per-group steps so that each refusal
// has one wording.
#include "group_state.h"

#include <cstdio>

namespace korvane {
namespace groups {

bool first_flag(SEXP x, const char *what) {
  if (!korvane::is_integer_coded(x) || XLENGTH(x) < 1)
    Rf_error("%s must be a logical or integer vector of length 1 or more",
             what);
  return INTEGER(x)[0] != 0;
}

void require_integer_vector(SEXP x, const char *what) {
  if (TYPEOF(x) != INTSXP)
    Rf_error("%s must be an integer vector, not '%s'", what,
             Rf_type2char(TYPEOF(x)));
}

void require_list(SEXP x, const char *what) {
  if (TYPEOF(x) != VECSXP)
    Rf_error("%s must be a list, not '%s'", what, Rf_type2char(TYPEOF(x)));
}

// Names are read by position, so a list must carry one per element.
SEXP names_of(SEXP x, const char *what) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) < XLENGTH(x))
    Rf_error("%s must have a name for every element", what);
  return names;
}

SEXP find_grouping_variable(SEXP env, const char *name) {
  SEXP value = Rf_findVar(Rf_install(name), env);
  if (value == R_UnboundValue)
    Rf_error("'%s' is not defined in the grouping environment", name);
  if (TYPEOF(value) == PROMSXP) value = Rf_eval(value, env);
  return value;
}

// A vector written in place must own its cells: an ALTREP vector's cells may
// not exist or may be shared with other objects. `position` < 0 when `what`
// names the vector alone.
void require_writable(SEXP x, const char *what, R_xlen_t position,
                      R_xlen_t cells) {
  const bool altrep = ALTREP(x);
  const bool shared = korvane::is_shared_logical(x);
  if (!altrep && !shared && XLENGTH(x) >= cells) return;
  char label[96];
  if (position < 0)
    std::snprintf(label, sizeof label, "%s", what);
  else
    std::snprintf(label, sizeof label, "%s %lld", what,
                  static_cast<long long>(position + 1));
  if (altrep)
    Rf_error("%s is an ALTREP vector and cannot be written in place; "
             "materialise it first",
             label);
  if (shared)
    Rf_error("%s is the host's shared TRUE, FALSE or NA and cannot be written "
             "in place; give it a vector of its own",
             label);
  Rf_error("%s has %lld cells but needs %lld", label,
           static_cast<long long>(XLENGTH(x)), static_cast<long long>(cells));
}

// The column of `table` numbered columns[k] (1-based).
SEXP numbered_column(SEXP table, SEXP columns, R_xlen_t k, const char *table_name,
                     const char *columns_name) {
  const int number = INTEGER(columns)[k];
  if (number < 1 || number > XLENGTH(table))
    Rf_error("%s[%lld] is %d, which is not a column of %s (1 to %lld)",
             columns_name, static_cast<long long>(k + 1), number, table_name,
             static_cast<long long>(XLENGTH(table)));
  return VECTOR_ELT(table, number - 1);
}

}  // namespace groups
}  // namespace korvane
