// Combining the groups' values into the result columns of dogroups: type
// promotion, factor levels, durations and 64-bit integers.
#include "group_state.h"

#include <cstdio>
#include <cstring>

namespace korvane {
namespace groups {

// Combining the groups' values: each j column takes the values of every
// group as c() would for logical < integer < double, keeps the class and
// attributes of its values (Date, POSIXct with its time zone, difftime),
// joins factors into one with the union of their levels in order of
// appearance, and lets a value of NA alone join anything. Other mixtures
// are refused by combine_failure() in R, which names the group by its key
// values.

namespace {

int numeric_rank(int type) {
  switch (type) {
    case LGLSXP: return 1;
    case INTSXP: return 2;
    case REALSXP: return 3;
    default: return 0;
  }
}

bool all_missing(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
      for (R_xlen_t r = 0; r < n; ++r)
        if (INTEGER(x)[r] != NA_INTEGER) return false;
      return true;
    case REALSXP:
      for (R_xlen_t r = 0; r < n; ++r)
        if (!ISNAN(REAL(x)[r])) return false;
      return true;
    case STRSXP:
      for (R_xlen_t r = 0; r < n; ++r)
        if (STRING_ELT(x, r) != NA_STRING) return false;
      return true;
    default:
      return false;
  }
}

// NA with no class of its own, of any atomic type: it joins a column of any
// atomic type as that column's NA (median() of strings gives NA_real_ for an
// even group, say), and fixes no column's class.
bool is_bare_missing(SEXP x) {
  return ATTRIB(x) == R_NilValue && all_missing(x);
}

// Order in which a column holding NA alone takes the type of the NA that
// comes: the order c() widens in.
int missing_rank(SEXPTYPE type) {
  switch (type) {
    case LGLSXP: return 1;
    case INTSXP: return 2;
    case REALSXP: return 3;
    case STRSXP: return 4;
    case VECSXP: return 5;
    default: return 0;
  }
}

void describe_value(SEXP x, char *out, std::size_t size) {
  SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
  if (Rf_isFactor(x))
    std::snprintf(out, size, "a factor");
  else if (TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0)
    std::snprintf(out, size, "of class '%s'", CHAR(STRING_ELT(cls, 0)));
  else
    std::snprintf(out, size, "of type '%s'", Rf_type2char(TYPEOF(x)));
}

}  // namespace

// The name of j column k as the result will call it (V1, ... when unnamed).
const char *j_column_name(const GroupCall &call, R_xlen_t k, char *fallback,
                          std::size_t size) {
  if (TYPEOF(call.j_names) == STRSXP && XLENGTH(call.j_names) > k &&
      STRING_ELT(call.j_names, k) != NA_STRING && CHAR(STRING_ELT(call.j_names, k))[0])
    return CHAR(STRING_ELT(call.j_names, k));
  std::snprintf(fallback, size, "V%lld", static_cast<long long>(k + 1));
  return fallback;
}

namespace {

[[noreturn]] void refuse_combination(const GroupCall &call, R_xlen_t g, R_xlen_t k,
                                     SEXP before, SEXP element) {
  char have[128], got[128], fallback[32];
  describe_value(before, have, sizeof have);
  describe_value(element, got, sizeof got);
  const char *name = j_column_name(call, k, fallback, sizeof fallback);
  SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("korvane")));
  SEXP fn = PROTECT(Rf_findFun(Rf_install("combine_failure"), ns));
  SEXP by_names = call.nby > 0 ? names_of(call.by, "'.BY'") : Rf_allocVector(STRSXP, 0);
  PROTECT(by_names);
  SEXP types = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(types, 0, Rf_mkChar(have));
  SET_STRING_ELT(types, 1, Rf_mkChar(got));
  SEXP group = PROTECT(Rf_ScalarInteger(static_cast<int>(g + 1)));
  SEXP column_name = PROTECT(Rf_mkString(name));
  SEXP expr = PROTECT(Rf_lang6(fn, call.byval, by_names, group, column_name, types));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(7);
  Rf_error("j column '%s' cannot be combined across groups", name);
}

// A copy of the column's filled rows in the given type, with the same room.
SEXP retyped_column(SEXP column, R_xlen_t filled, SEXPTYPE type) {
  SEXP out = PROTECT(korvane::alloc_resizable(type, korvane::allocated_length(column),
                                              XLENGTH(column)));
  const SEXPTYPE from = TYPEOF(column);
  for (R_xlen_t r = 0; r < filled; ++r) {
    const int cell = (from == LGLSXP || from == INTSXP) ? INTEGER(column)[r] : NA_INTEGER;
    switch (type) {
      case LGLSXP:
      case INTSXP: INTEGER(out)[r] = cell; break;
      case REALSXP:
        REAL(out)[r] = from == REALSXP ? REAL(column)[r]
                       : cell == NA_INTEGER ? NA_REAL : static_cast<double>(cell);
        break;
      case STRSXP: SET_STRING_ELT(out, r, NA_STRING); break;
      case VECSXP: SET_VECTOR_ELT(out, r, Rf_ScalarLogical(NA_LOGICAL)); break;
      default: break;
    }
  }
  UNPROTECT(1);
  return out;
}

void retype_result_column(GroupCall &call, R_xlen_t k, SEXPTYPE type) {
  const R_xlen_t c = call.nby + k;
  SET_VECTOR_ELT(call.result, c, retyped_column(VECTOR_ELT(call.result, c), call.filled, type));
}

// An ordered factor's order holds for the groups' values only while every
// one is ordered over the same levels, as c() decides; otherwise the
// column's model becomes a plain factor, so that the result claims no order
// over levels joined from several. Called before element's levels join.
void keep_order_if_shared(GroupCall &call, R_xlen_t k, SEXP model, SEXP element) {
  SEXP have = VECTOR_ELT(call.levels, k);
  SEXP theirs = Rf_getAttrib(element, R_LevelsSymbol);
  if (Rf_inherits(element, "ordered") && (have == theirs || R_compute_identical(have, theirs, 16)))
    return;
  SEXP plain = PROTECT(Rf_shallow_duplicate(model));
  Rf_setAttrib(plain, R_ClassSymbol, Rf_mkString("factor"));
  SET_VECTOR_ELT(call.templates, k, plain);
  UNPROTECT(1);
}

// Codes of factor element in the column's levels, adding its new levels at
// the end.
SEXP recoded_factor(GroupCall &call, R_xlen_t k, SEXP element) {
  SEXP have = VECTOR_ELT(call.levels, k);
  SEXP theirs = Rf_getAttrib(element, R_LevelsSymbol);
  if (have == theirs || R_compute_identical(have, theirs, 16)) return element;
  SEXP at = PROTECT(Rf_match(have, theirs, 0));
  R_xlen_t added = 0;
  const R_xlen_t their_count = Rf_xlength(theirs);
  for (R_xlen_t l = 0; l < their_count; ++l) added += INTEGER(at)[l] == 0;
  if (added > 0) {
    SEXP merged = PROTECT(Rf_allocVector(STRSXP, XLENGTH(have) + added));
    for (R_xlen_t l = 0; l < XLENGTH(have); ++l) SET_STRING_ELT(merged, l, STRING_ELT(have, l));
    R_xlen_t next = XLENGTH(have);
    for (R_xlen_t l = 0; l < their_count; ++l)
      if (INTEGER(at)[l] == 0) {
        SET_STRING_ELT(merged, next, STRING_ELT(theirs, l));
        INTEGER(at)[l] = static_cast<int>(++next);
      }
    SET_VECTOR_ELT(call.levels, k, merged);
    UNPROTECT(1);
  }
  const R_xlen_t n = XLENGTH(element);
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
  const int *in = INTEGER(element);
  for (R_xlen_t r = 0; r < n; ++r)
    INTEGER(codes)[r] = in[r] == NA_INTEGER || in[r] < 1 || in[r] > their_count
                            ? NA_INTEGER : INTEGER(at)[in[r] - 1];
  UNPROTECT(2);
  return codes;
}

// Seconds in one unit of a duration, or 0 for units c() has no rule for.
double seconds_per_unit(SEXP x) {
  SEXP units = Rf_getAttrib(x, Rf_install("units"));
  if (TYPEOF(units) != STRSXP || XLENGTH(units) != 1 || STRING_ELT(units, 0) == NA_STRING)
    return 0;
  const char *unit = CHAR(STRING_ELT(units, 0));
  if (std::strcmp(unit, "secs") == 0) return 1;
  if (std::strcmp(unit, "mins") == 0) return 60;
  if (std::strcmp(unit, "hours") == 0) return 3600;
  if (std::strcmp(unit, "days") == 0) return 86400;
  if (std::strcmp(unit, "weeks") == 0) return 604800;
  return 0;
}

// Doubles of x times scale; NA stays NA. Not protected.
SEXP scaled_copy(SEXP x, double scale) {
  const R_xlen_t n = XLENGTH(x);
  SEXP out = Rf_allocVector(REALSXP, n);
  double *cells = REAL(out);
  if (TYPEOF(x) == REALSXP) {
    for (R_xlen_t r = 0; r < n; ++r) cells[r] = REAL(x)[r] * scale;
  } else {
    for (R_xlen_t r = 0; r < n; ++r)
      cells[r] = INTEGER(x)[r] == NA_INTEGER ? NA_REAL : INTEGER(x)[r] * scale;
  }
  return out;
}

// Durations combine as c() combines them: in their units while every group
// gives the same ones, else all in seconds, the rows so far included.
void join_durations(GroupCall &call, R_xlen_t g, R_xlen_t k, SEXP value) {
  SEXP model = VECTOR_ELT(call.templates, k);
  SEXP element = VECTOR_ELT(value, k);
  const double have = seconds_per_unit(model), got = seconds_per_unit(element);
  if (have == 0 || got == 0 || numeric_rank(TYPEOF(element)) == 0)
    refuse_combination(call, g, k, model, element);
  if (have == got) return;
  if (have != 1) {
    if (TYPEOF(VECTOR_ELT(call.result, call.nby + k)) != REALSXP)
      retype_result_column(call, k, REALSXP);
    double *cells = REAL(VECTOR_ELT(call.result, call.nby + k));
    for (R_xlen_t r = 0; r < call.filled; ++r) cells[r] *= have;
    // The template only lends its attributes to the column.
    SEXP seconds = PROTECT(Rf_allocVector(REALSXP, 0));
    DUPLICATE_ATTRIB(seconds, model);
    SEXP unit = PROTECT(Rf_mkString("secs"));
    Rf_setAttrib(seconds, Rf_install("units"), unit);
    SET_VECTOR_ELT(call.templates, k, seconds);
    UNPROTECT(2);
  }
  if (got != 1) SET_VECTOR_ELT(value, k, scaled_copy(element, got));
}

// An empty value fixes no class (any value may follow it), but its class is
// what the column's missing values are when no value ever does.
void remember_empty_class(GroupCall &call, R_xlen_t k, SEXP element) {
  if (ATTRIB(element) == R_NilValue || VECTOR_ELT(call.empty_templates, k) != R_NilValue)
    return;
  SET_VECTOR_ELT(call.empty_templates, k, element);
}

// A column whose every row came from an empty value or an NA alone takes the
// class of the first empty value of its own type: list(d = day[day > cutoff])
// stays a Date column when no group has such a day, as it does for a table
// without rows. Its cells are all missing; a 64-bit integer's NA has bits of
// its own.
void restore_empty_class(const GroupCall &call, R_xlen_t k, SEXP column) {
  SEXP empty = VECTOR_ELT(call.empty_templates, k);
  if (empty == R_NilValue || TYPEOF(empty) != TYPEOF(column) || TYPEOF(column) == VECSXP)
    return;
  if (Rf_inherits(empty, "integer64")) set_int64_missing(REAL(column), 0, XLENGTH(column));
  Rf_copyMostAttrib(empty, column);
}

// Brings element k of group g's value into its result column's type,
// widening the column or fixing its class first where the value asks for it.
void combine_element(GroupCall &call, R_xlen_t g, R_xlen_t k, SEXP value) {
  SEXP element = VECTOR_ELT(value, k);
  if (element == R_NilValue) return;
  if (XLENGTH(element) == 0) {
    remember_empty_class(call, k, element);
    return;
  }
  SEXP model = VECTOR_ELT(call.templates, k);
  SEXPTYPE have = TYPEOF(VECTOR_ELT(call.result, call.nby + k)), got = TYPEOF(element);
  // The types a result column can have, as the first group's value is held
  // to (a complex or raw NA has no place in them either).
  if (missing_rank(got) == 0)
    refuse_combination(call, g, k, model == R_NilValue ? VECTOR_ELT(call.result, call.nby + k) : model,
                       element);
  if (is_bare_missing(element)) {
    if (model != R_NilValue && have == REALSXP && Rf_inherits(model, "integer64")) {
      SEXP missing = Rf_allocVector(REALSXP, XLENGTH(element));
      SET_VECTOR_ELT(value, k, missing);
      set_int64_missing(REAL(missing), 0, XLENGTH(missing));
      return;
    }
    if (model == R_NilValue) {
      // Only NA so far: the column takes the widest type of them.
      if (missing_rank(got) > missing_rank(have)) retype_result_column(call, k, got);
      else if (got != have) SET_VECTOR_ELT(value, k, Rf_coerceVector(element, have));
      return;
    }
    if (have == VECSXP) refuse_combination(call, g, k, model, element);
    if (numeric_rank(got) > numeric_rank(have) && numeric_rank(have) > 0 &&
        !Rf_isFactor(model)) {
      retype_result_column(call, k, got);
      return;
    }
    if (got != have) SET_VECTOR_ELT(value, k, Rf_coerceVector(element, have));
    return;
  }
  if (model == R_NilValue) {
    // Every value so far was NA alone: this one fixes the column's class,
    // and the column's NAs take its type.
    SET_VECTOR_ELT(call.templates, k, element);
    if (Rf_isFactor(element))
      SET_VECTOR_ELT(call.levels, k, Rf_getAttrib(element, R_LevelsSymbol));
    if (got != have) retype_result_column(call, k, got);
    if (got == REALSXP && Rf_inherits(element, "integer64"))
      set_int64_missing(REAL(VECTOR_ELT(call.result, call.nby + k)), 0, call.filled);
    return;
  }
  const bool factor_model = Rf_isFactor(model), factor_value = Rf_isFactor(element);
  if (factor_model != factor_value) refuse_combination(call, g, k, model, element);
  if (factor_value) {
    if (TYPEOF(VECTOR_ELT(call.levels, k)) != STRSXP ||
        TYPEOF(Rf_getAttrib(element, R_LevelsSymbol)) != STRSXP)
      refuse_combination(call, g, k, model, element);
    if (Rf_inherits(model, "ordered")) keep_order_if_shared(call, k, model, element);
    SET_VECTOR_ELT(value, k, recoded_factor(call, k, element));
    return;
  }
  if (!R_compute_identical(Rf_getAttrib(model, R_ClassSymbol),
                           Rf_getAttrib(element, R_ClassSymbol), 16))
    refuse_combination(call, g, k, model, element);
  if (Rf_inherits(model, "difftime")) {
    join_durations(call, g, k, value);
    have = TYPEOF(VECTOR_ELT(call.result, call.nby + k));
    got = TYPEOF(VECTOR_ELT(value, k));
  }
  if (got == have) return;
  if (numeric_rank(got) == 0 || numeric_rank(have) == 0)
    refuse_combination(call, g, k, model, element);
  if (numeric_rank(got) > numeric_rank(have))
    retype_result_column(call, k, got);
  else
    SET_VECTOR_ELT(value, k, Rf_coerceVector(VECTOR_ELT(value, k), have));
}

}  // namespace

void combine_group_value(GroupCall &call, R_xlen_t g, SEXP value) {
  for (R_xlen_t k = 0; k < call.njval && k < XLENGTH(value); ++k)
    combine_element(call, g, k, value);
}

// The result columns take their values' attributes, and factors their
// joined levels.
void restore_j_attributes(const GroupCall &call) {
  for (R_xlen_t k = 0; k < call.njval; ++k) {
    SEXP model = VECTOR_ELT(call.templates, k);
    SEXP column = VECTOR_ELT(call.result, call.nby + k);
    if (model == R_NilValue) restore_empty_class(call, k, column);
    if (model == R_NilValue || ATTRIB(model) == R_NilValue) continue;
    Rf_copyMostAttrib(model, column);
    if (Rf_isFactor(model)) Rf_setAttrib(column, R_LevelsSymbol, VECTOR_ELT(call.levels, k));
  }
}

}  // namespace groups
}  // namespace korvane
