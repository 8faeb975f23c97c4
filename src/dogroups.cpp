// Grouped evaluation: dogroups evaluates an expression once per group of rows,
// with the group visible in the grouping environment as .SD, .BY, .N and the
// values inherited from a join table, and stacks the per-group results, each
// row tagged with its group's grouping values, into one list of columns.
//
// The grouping vectors are the caller's and are overwritten in place for every
// group, so the loop allocates nothing per group beyond the expression's own
// value. Everything the loop holds is an R object reachable from a protected
// root, and no native memory is taken, so an error anywhere (in the user's
// expression included) leaves nothing behind.
#include "korvane.h"
#include "row_copy.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Rows of the result are counted in int, as the growth message prints them.
const R_xlen_t kMaxRows = INT_MAX;

struct MissingValues {
  SEXP integer;  // also serves logical columns
  SEXP real;
  SEXP string;
};

// Everything one call shares between its steps.
struct GroupCall {
  SEXP kv, kvcols, order, starts, lens, jexpr, env, byval, i, inheritcols,
      inheritvals;
  bool unmatched_na, verbose;
  R_xlen_t ngroups;
  R_xlen_t njval, nby, ninherit;
  // Cells of the integer arguments, read for every group. The arguments are
  // protected by the host for the whole call and never resized.
  const int *group_start, *group_length, *order_rows, *kv_column_numbers;
  R_xlen_t order_length, nkvcols;
  SEXP sd, by, dot_n;
  SEXP result;
  // Per j column: the first value that fixed its class (NULL while every
  // value was NA alone), and the union of factor levels so far.
  SEXP templates, levels;
  SEXP j_names;  // names of the first group's value, for messages
  MissingValues na;
  R_xlen_t filled;
};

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

R_xlen_t length_or_zero(SEXP x) { return x == R_NilValue ? 0 : Rf_xlength(x); }

// ---------------------------------------------------------------------------
// Entry steps: bindings, allocation.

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

// ---------------------------------------------------------------------------
// Combining the groups' values: each j column takes the values of every
// group as c() would for logical < integer < double, keeps the class and
// attributes of its values (Date, POSIXct with its time zone, difftime),
// joins factors into one with the union of their levels in order of
// appearance, and lets a value of NA alone join anything. Other mixtures
// are refused by combine_failure() in R, which names the group by its key
// values.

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

// The name of j column k as the result will call it (V1, ... when unnamed).
const char *j_column_name(const GroupCall &call, R_xlen_t k, char *fallback,
                          std::size_t size) {
  if (TYPEOF(call.j_names) == STRSXP && XLENGTH(call.j_names) > k &&
      STRING_ELT(call.j_names, k) != NA_STRING && CHAR(STRING_ELT(call.j_names, k))[0])
    return CHAR(STRING_ELT(call.j_names, k));
  std::snprintf(fallback, size, "V%lld", static_cast<long long>(k + 1));
  return fallback;
}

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

// A 64-bit integer column keeps its numbers in a double's bits, where NA is
// the smallest 64-bit number: a double NA's bits would read as a number.
void set_int64_missing(double *cells, R_xlen_t from, R_xlen_t to) {
  const std::int64_t missing = INT64_MIN;
  for (R_xlen_t r = from; r < to; ++r) std::memcpy(cells + r, &missing, sizeof missing);
}

// Brings element k of group g's value into its result column's type,
// widening the column or fixing its class first where the value asks for it.
void combine_element(GroupCall &call, R_xlen_t g, R_xlen_t k, SEXP value) {
  SEXP element = VECTOR_ELT(value, k);
  if (element == R_NilValue || XLENGTH(element) == 0) return;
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

void combine_group_value(GroupCall &call, R_xlen_t g, SEXP value) {
  for (R_xlen_t k = 0; k < call.njval && k < XLENGTH(value); ++k)
    combine_element(call, g, k, value);
}

// The result columns take their values' attributes, and factors their
// joined levels.
void restore_j_attributes(const GroupCall &call) {
  for (R_xlen_t k = 0; k < call.njval; ++k) {
    SEXP model = VECTOR_ELT(call.templates, k);
    if (model == R_NilValue || ATTRIB(model) == R_NilValue) continue;
    SEXP column = VECTOR_ELT(call.result, call.nby + k);
    Rf_copyMostAttrib(model, column);
    if (Rf_isFactor(model)) Rf_setAttrib(column, R_LevelsSymbol, VECTOR_ELT(call.levels, k));
  }
}

// ---------------------------------------------------------------------------
// Turning one group's value into rows of the result.

struct GroupShape {
  R_xlen_t maxn;
  bool has_empty;
};

GroupShape shape_of(SEXP value) {
  GroupShape shape = {0, false};
  for (R_xlen_t k = 0; k < XLENGTH(value); ++k) {
    const R_xlen_t len = length_or_zero(VECTOR_ELT(value, k));
    shape.maxn = std::max(shape.maxn, len);
    if (len == 0) shape.has_empty = true;
  }
  return shape;
}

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

void trim_result(const GroupCall &call) {
  if (XLENGTH(call.result) == 0) return;
  if (call.filled >= XLENGTH(VECTOR_ELT(call.result, 0))) return;
  for (R_xlen_t c = 0; c < XLENGTH(call.result); ++c)
    SET_VECTOR_ELT(call.result, c,
                   trimmed_column(VECTOR_ELT(call.result, c), call.filled));
}

// ---------------------------------------------------------------------------
// Filling the grouping environment for one group.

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

// ---------------------------------------------------------------------------
// Keeping j's values apart from the grouping buffers, and the grouping
// environment as the loop made it.
//
// The buffers are rewritten for every group, so a value j keeps (list(a) in
// a list column, a <<- of .SD, list(.N)) would change under it. R's reference
// counts show whether j kept one: after each evaluation a buffer counted more
// often than while only the grouping environment held it gets a fresh vector
// for the next group, and the one j kept is left to j. The ordinary path
// allocates nothing.
//
// j may also change what the loop reads and binds: change .SD or .BY by
// reference (delete, replace or reorder their columns with set_cols() or
// reorder_rows()), or rebind a column's name, .SD, .BY or .N with <<-. The
// next group would then read one column's rows under another's name, or see
// an earlier group's values. Each of these changes a count or a pointer the
// loop recorded (a binding given up counts one reference less), so one pass
// of compares after each group tells whether anything may have changed; only
// then are the lists compared with the record and every name looked up, and
// whatever changed rebuilt or bound again, so that each group sees its own
// rows.

struct BufferCounts {
  int *sd_columns;  // one per .SD column
  int *by_values;   // one per .BY element
  int sd_list, by_list, dot_n;
};

void record_counts(const GroupCall &call, BufferCounts &counts) {
  for (R_xlen_t c = 0; c < XLENGTH(call.sd); ++c)
    counts.sd_columns[c] = REFCNT(VECTOR_ELT(call.sd, c));
  for (R_xlen_t j = 0; j < call.nby; ++j)
    counts.by_values[j] = REFCNT(VECTOR_ELT(call.by, j));
  counts.sd_list = REFCNT(call.sd);
  counts.by_list = REFCNT(call.by);
  counts.dot_n = REFCNT(call.dot_n);
}

BufferCounts new_counts(const GroupCall &call) {
  BufferCounts counts;
  counts.sd_columns = reinterpret_cast<int *>(
      R_alloc(XLENGTH(call.sd) > 0 ? XLENGTH(call.sd) : 1, sizeof(int)));
  counts.by_values = reinterpret_cast<int *>(
      R_alloc(call.nby > 0 ? call.nby : 1, sizeof(int)));
  record_counts(call, counts);
  return counts;
}

// The loop's record of .SD and .BY: their elements as it last set them and
// their names vectors, held in a list the loop protects (so that a vector j
// dropped cannot come back at the same address and pass for the one
// recorded), and per element the name that binds it, or NULL where another
// binding has that name (a .BY name over a .SD column, a column named .N, a
// second column of one name).
enum LayoutSlot { kSdElements, kSdNames, kByElements, kByNames, kLayoutSlots };

struct Layout {
  SEXP holder;
  R_xlen_t ncol;
  SEXP *sd_elements, *by_elements;  // the holder's elements, for cheap reads
  SEXP sd_names, by_names;
  SEXP *sd_symbols, *by_symbols, *inherit_symbols;
  SEXP sd_symbol, by_symbol, n_symbol;
};

// The names vector of a list, found without Rf_getAttrib, whose cost would
// be most of a group's checks. R_NilValue when it has none.
SEXP names_vector(SEXP list) {
  for (SEXP a = ATTRIB(list); a != R_NilValue; a = CDR(a))
    if (TAG(a) == R_NamesSymbol) return CAR(a);
  return R_NilValue;
}

// Names are recorded as the vector itself: Rf_getAttrib marks it immutable,
// so no writer changes it in place, and a list renamed has another vector.
void record_layout(const GroupCall &call, Layout &layout) {
  SEXP sd = VECTOR_ELT(layout.holder, kSdElements);
  for (R_xlen_t c = 0; c < layout.ncol; ++c) {
    layout.sd_elements[c] = VECTOR_ELT(call.sd, c);
    SET_VECTOR_ELT(sd, c, layout.sd_elements[c]);
  }
  SEXP by = VECTOR_ELT(layout.holder, kByElements);
  for (R_xlen_t j = 0; j < call.nby; ++j) {
    layout.by_elements[j] = VECTOR_ELT(call.by, j);
    SET_VECTOR_ELT(by, j, layout.by_elements[j]);
  }
  if (layout.ncol > 0) {
    layout.sd_names = names_of(call.sd, "'.SD'");
    SET_VECTOR_ELT(layout.holder, kSdNames, layout.sd_names);
  }
  if (call.nby > 0) {
    layout.by_names = names_of(call.by, "'.BY'");
    SET_VECTOR_ELT(layout.holder, kByNames, layout.by_names);
  }
}

SEXP *symbol_array(R_xlen_t n) {
  return reinterpret_cast<SEXP *>(R_alloc(n > 0 ? n : 1, sizeof(SEXP)));
}

// The symbol of each name whose binding in env is the matching element of
// `values`; NULL for the others.
void find_bound_symbols(SEXP env, SEXP values, SEXP names, R_xlen_t n, SEXP *symbols) {
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP symbol = Rf_installTrChar(STRING_ELT(names, k));
    symbols[k] = Rf_findVarInFrame3(env, symbol, TRUE) == VECTOR_ELT(values, k) ? symbol : nullptr;
  }
}

// The record of the bindings the entry made. `holder` is a protected list of
// kLayoutSlots elements.
Layout new_layout(const GroupCall &call, SEXP holder) {
  Layout layout;
  layout.holder = holder;
  layout.ncol = XLENGTH(call.sd);
  layout.sd_names = layout.by_names = R_NilValue;
  layout.sd_symbol = Rf_install(".SD");
  layout.by_symbol = Rf_install(".BY");
  layout.n_symbol = Rf_install(".N");
  SET_VECTOR_ELT(holder, kSdElements, Rf_allocVector(VECSXP, layout.ncol));
  SET_VECTOR_ELT(holder, kByElements, Rf_allocVector(VECSXP, call.nby));
  layout.sd_elements = symbol_array(layout.ncol);
  layout.by_elements = symbol_array(call.nby);
  record_layout(call, layout);
  layout.sd_symbols = symbol_array(layout.ncol);
  find_bound_symbols(call.env, call.sd, layout.sd_names, layout.ncol, layout.sd_symbols);
  layout.by_symbols = symbol_array(call.nby);
  find_bound_symbols(call.env, call.by, layout.by_names, call.nby, layout.by_symbols);
  layout.inherit_symbols = symbol_array(call.ninherit);
  if (call.ninherit > 0) {
    SEXP names = names_of(call.i, "i");
    for (R_xlen_t k = 0; k < call.ninherit; ++k) {
      SEXP symbol = Rf_installTrChar(STRING_ELT(names, INTEGER(call.inheritcols)[k] - 1));
      layout.inherit_symbols[k] =
          Rf_findVarInFrame3(call.env, symbol, TRUE) == VECTOR_ELT(call.inheritvals, k)
              ? symbol : nullptr;
    }
  }
  return layout;
}

// The cheap test run after every group: false when no count or pointer the
// loop recorded moved. A value holding a buffer as it is is looked at
// closely as well: the reference it adds could hide one j gave up. Names
// are left to the slow path: only a length or an element changes with
// set_cols(), and R renames a list j holds by copying it.
bool grouping_touched(const GroupCall &call, const Layout &layout,
                      const BufferCounts &counts, SEXP value) {
  if (XLENGTH(call.sd) != layout.ncol) return true;
  for (R_xlen_t c = 0; c < layout.ncol; ++c) {
    SEXP column = VECTOR_ELT(call.sd, c);
    if (column != layout.sd_elements[c] || REFCNT(column) != counts.sd_columns[c]) return true;
  }
  if (call.nby > 0) {
    if (XLENGTH(call.by) != call.nby) return true;
    for (R_xlen_t j = 0; j < call.nby; ++j) {
      SEXP element = VECTOR_ELT(call.by, j);
      if (element != layout.by_elements[j] || REFCNT(element) != counts.by_values[j]) return true;
    }
  }
  if (REFCNT(call.sd) != counts.sd_list || REFCNT(call.by) != counts.by_list ||
      REFCNT(call.dot_n) != counts.dot_n)
    return true;
  if (value != R_NilValue)
    for (R_xlen_t k = 0; k < XLENGTH(value); ++k) {
      SEXP element = VECTOR_ELT(value, k);
      if (element == R_NilValue || REFCNT(element) <= 1) continue;
      if (element == call.dot_n) return true;
      for (R_xlen_t c = 0; c < layout.ncol; ++c)
        if (element == layout.sd_elements[c]) return true;
      for (R_xlen_t j = 0; j < call.nby; ++j)
        if (element == layout.by_elements[j]) return true;
    }
  return false;
}

// Whether j changed the list by reference: its length, an element, its names.
bool list_reshaped(SEXP list, R_xlen_t n, const SEXP *elements, SEXP names) {
  if (XLENGTH(list) != n) return true;
  for (R_xlen_t k = 0; k < n; ++k)
    if (VECTOR_ELT(list, k) != elements[k]) return true;
  return n > 0 && names_vector(list) != names;
}

bool bound_to(SEXP env, SEXP symbol, SEXP value) {
  return Rf_findVarInFrame3(env, symbol, TRUE) == value;
}

// Whether j rebound a name the loop bound.
bool bindings_moved(const GroupCall &call, const Layout &layout) {
  if (!bound_to(call.env, layout.sd_symbol, call.sd) ||
      !bound_to(call.env, layout.by_symbol, call.by) ||
      !bound_to(call.env, layout.n_symbol, call.dot_n))
    return true;
  for (R_xlen_t c = 0; c < layout.ncol; ++c)
    if (layout.sd_symbols[c] != nullptr &&
        !bound_to(call.env, layout.sd_symbols[c], VECTOR_ELT(call.sd, c)))
      return true;
  for (R_xlen_t k = 0; k < call.ninherit; ++k)
    if (layout.inherit_symbols[k] != nullptr &&
        !bound_to(call.env, layout.inherit_symbols[k], VECTOR_ELT(call.inheritvals, k)))
      return true;
  for (R_xlen_t j = 0; j < call.nby; ++j)
    if (layout.by_symbols[j] != nullptr &&
        !bound_to(call.env, layout.by_symbols[j], VECTOR_ELT(call.by, j)))
      return true;
  return false;
}

// Every name as the entry bound it: .SD columns, then inherited values, then
// .BY values over them.
void bind_grouping_names(GroupCall &call) {
  Rf_defineVar(Rf_install(".SD"), call.sd, call.env);
  Rf_defineVar(Rf_install(".BY"), call.by, call.env);
  Rf_defineVar(Rf_install(".N"), call.dot_n, call.env);
  bind_sd_columns(call);
  bind_inherited_columns(call);
  bind_by_values(call);
}

// An empty vector like the buffer, with the same room and attributes.
SEXP fresh_buffer(SEXP old) {
  SEXP fresh = PROTECT(korvane::alloc_resizable(
      TYPEOF(old), korvane::allocated_length(old), XLENGTH(old)));
  SHALLOW_DUPLICATE_ATTRIB(fresh, old);
  UNPROTECT(1);
  return fresh;
}

// A new list of fresh buffers like the recorded elements, under the recorded
// names. Not protected.
SEXP rebuilt_list(SEXP elements, SEXP names) {
  const R_xlen_t n = XLENGTH(elements);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t k = 0; k < n; ++k)
    SET_VECTOR_ELT(out, k, fresh_buffer(VECTOR_ELT(elements, k)));
  if (n > 0) Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(1);
  return out;
}

// A list like `list` whose elements are fresh buffers where `renew` says so
// (all of them when the list itself was kept). Not protected.
SEXP renewed_list(SEXP list, bool whole, const int *counts) {
  SEXP out = list;
  if (whole) out = Rf_shallow_duplicate(list);
  PROTECT(out);
  for (R_xlen_t k = 0; k < XLENGTH(out); ++k) {
    SEXP element = VECTOR_ELT(out, k);
    if (whole || REFCNT(element) > counts[k])
      SET_VECTOR_ELT(out, k, fresh_buffer(element));
  }
  UNPROTECT(1);
  return out;
}

bool any_kept(SEXP list, const int *counts) {
  for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
    if (REFCNT(VECTOR_ELT(list, k)) > counts[k]) return true;
  return false;
}

// The slow path after a group grouping_touched() flagged. A list j changed
// by reference is left to j and replaced by a new one of fresh buffers; a
// name j rebound is bound again, which gives back the reference it took;
// then what j kept is given fresh buffers.
void repair_grouping(GroupCall &call, Layout &layout, BufferCounts &counts,
                     PROTECT_INDEX sd_slot, PROTECT_INDEX by_slot, PROTECT_INDEX n_slot) {
  const bool sd_reshaped = list_reshaped(call.sd, layout.ncol, layout.sd_elements, layout.sd_names);
  const bool by_reshaped =
      call.nby > 0 && list_reshaped(call.by, call.nby, layout.by_elements, layout.by_names);
  // A list rebuilt holds nothing j kept; the other one's counts stay as they
  // were, to be compared below.
  int sd_list = counts.sd_list, by_list = counts.by_list;
  if (sd_reshaped) {
    call.sd = rebuilt_list(VECTOR_ELT(layout.holder, kSdElements), layout.sd_names);
    REPROTECT(call.sd, sd_slot);
  }
  if (by_reshaped) {
    call.by = rebuilt_list(VECTOR_ELT(layout.holder, kByElements), layout.by_names);
    REPROTECT(call.by, by_slot);
  }
  if (sd_reshaped || by_reshaped || bindings_moved(call, layout)) bind_grouping_names(call);
  if (sd_reshaped) {
    for (R_xlen_t c = 0; c < layout.ncol; ++c)
      counts.sd_columns[c] = REFCNT(VECTOR_ELT(call.sd, c));
    sd_list = REFCNT(call.sd);
  }
  if (by_reshaped) {
    for (R_xlen_t j = 0; j < call.nby; ++j)
      counts.by_values[j] = REFCNT(VECTOR_ELT(call.by, j));
    by_list = REFCNT(call.by);
  }

  const bool sd_whole = REFCNT(call.sd) > sd_list;
  const bool by_whole = call.nby > 0 && REFCNT(call.by) > by_list;
  const bool sd_kept = sd_whole || any_kept(call.sd, counts.sd_columns);
  const bool by_kept = call.nby > 0 && (by_whole || any_kept(call.by, counts.by_values));
  const bool n_kept = REFCNT(call.dot_n) > counts.dot_n;
  if (sd_kept) {
    call.sd = renewed_list(call.sd, sd_whole, counts.sd_columns);
    REPROTECT(call.sd, sd_slot);
  }
  if (by_kept) {
    call.by = renewed_list(call.by, by_whole, counts.by_values);
    REPROTECT(call.by, by_slot);
  }
  if (n_kept) {
    call.dot_n = Rf_allocVector(INTSXP, 1);
    REPROTECT(call.dot_n, n_slot);
    INTEGER(call.dot_n)[0] = 0;
  }
  if (sd_kept || by_kept || n_kept) bind_grouping_names(call);
  record_layout(call, layout);
  record_counts(call, counts);
}

// ---------------------------------------------------------------------------
// The group loop: every group after the first.

void check_group_value(const GroupCall &call, SEXP value, R_xlen_t e) {
  if (XLENGTH(call.byval) + XLENGTH(value) != XLENGTH(call.result))
    Rf_error("j doesn't evaluate to the same number of columns for each group");
  if (XLENGTH(value) != call.njval)
    Rf_error("Internal logical error: length(jval)!=njval");
  (void)e;
}

// group_eval() words a value of the wrong kind itself, naming the group by
// its key values: the library's group numbers count from its own first
// group, which need not be the caller's (kind_failure() in R returns for
// other callers, who get the library's own message).
void report_value_kind(const GroupCall &call, R_xlen_t g, SEXP element) {
  SEXP type = PROTECT(Rf_mkString(Rf_type2char(TYPEOF(element))));
  report_to_group_eval(call, "kind_failure", g, type, nullptr);
  UNPROTECT(1);
}

// A value of j other than a vector (an environment, a function) has no rows
// to give; the first group refuses it, and so does every later one.
void check_value_kind(const GroupCall &call, SEXP value, R_xlen_t g) {
  const R_xlen_t e = g + 1;
  if (value == R_NilValue) return;
  if (TYPEOF(value) != VECSXP)
    Rf_error("j must evaluate to a list or NULL for every group; group %lld "
             "gave type '%s'",
             static_cast<long long>(e), Rf_type2char(TYPEOF(value)));
  for (R_xlen_t k = 0; k < XLENGTH(value); ++k) {
    SEXP element = VECTOR_ELT(value, k);
    if (Rf_isVector(element) || element == R_NilValue) continue;
    report_value_kind(call, g, element);
    Rf_error("j must give a list or an atomic vector; group %lld gave a "
             "value of type %s",
             static_cast<long long>(e), Rf_type2char(TYPEOF(element)));
  }
}

void run_group_loop(GroupCall &call, PROTECT_INDEX sd_slot,
                    PROTECT_INDEX by_slot, PROTECT_INDEX n_slot) {
  if (XLENGTH(call.sd) > 0) require_list(call.kv, "kv");
  // The bindings tested .BY against byval, and .BY's length cannot change.
  if (TYPEOF(call.dot_n) != INTSXP)
    Rf_error("'.N' must be an integer vector, not '%s'",
             Rf_type2char(TYPEOF(call.dot_n)));
  require_writable(call.dot_n, "'.N'", -1, 1);
  SEXP holder = PROTECT(Rf_allocVector(VECSXP, kLayoutSlots));
  Layout layout = new_layout(call, holder);
  BufferCounts counts = new_counts(call);

  for (R_xlen_t g = 1; g < call.ngroups; ++g) {
    const R_xlen_t e = g + 1;
    // A cheap j over many groups never checks for an interrupt itself.
    if (g % korvane::kInterruptStride == 0) R_CheckUserInterrupt();
    set_inherited_values(call, g);
    set_by_values(call, g);
    set_sd_rows(call, g);
    prefetch_group(call, g + 2);

    SEXP value = PROTECT(Rf_eval(call.jexpr, call.env));
    check_value_kind(call, value, g);
    if (grouping_touched(call, layout, counts, value))
      repair_grouping(call, layout, counts, sd_slot, by_slot, n_slot);
    const R_xlen_t width = Rf_xlength(value);
    const bool empty =
        width == 0 || (width == 1 && length_or_zero(VECTOR_ELT(value, 0)) == 0);
    if (!empty) {
      check_group_value(call, value, e);
      combine_group_value(call, g, value);
      const GroupShape shape = shape_of(value);
      if (shape.has_empty && shape.maxn > 0) fill_empty_columns(call, g, value);
      if (shape.maxn > 0) {
        const R_xlen_t need = call.filled + shape.maxn;
        grow_result(call, need);
        append_group(call, g, value, shape.maxn);
        call.filled = need;
      }
    }
    UNPROTECT(1);
  }
  UNPROTECT(1);
}

// Seeds the result with the first group's value, which the caller evaluated.
void seed_first_group(GroupCall &call, SEXP jval) {
  combine_group_value(call, 0, jval);
  const GroupShape shape = shape_of(jval);
  if (shape.has_empty && shape.maxn > 0) fill_empty_columns(call, 0, jval);
  if (shape.maxn == 0) return;
  if (XLENGTH(VECTOR_ELT(call.result, 0)) < shape.maxn)
    Rf_error("Didn't allocate enough rows for result of first group.");
  append_group(call, 0, jval, shape.maxn);
  call.filled = shape.maxn;
}

}  // namespace

extern "C" SEXP dogroups(SEXP kv, SEXP kvcols, SEXP order, SEXP starts,
                         SEXP lens, SEXP jexpr, SEXP env, SEXP jval,
                         SEXP allocrows, SEXP byval, SEXP i, SEXP inheritcols,
                         SEXP inheritvals, SEXP unmatchedna, SEXP verbose) {
  korvane::ensure_type_tables();
  if (TYPEOF(order) != INTSXP) Rf_error("order not integer");
  if (TYPEOF(starts) != INTSXP) Rf_error("starts not integer");
  if (TYPEOF(lens) != INTSXP) Rf_error("lens not integer");
  if (XLENGTH(starts) < 1 || XLENGTH(lens) < XLENGTH(starts))
    Rf_error("starts and lens must hold one element per group, and there must "
             "be a group (their lengths are %lld and %lld)",
             static_cast<long long>(XLENGTH(starts)),
             static_cast<long long>(XLENGTH(lens)));
  if (INTEGER(starts)[0] < 0 || INTEGER(lens)[0] < 1)
    Rf_error("starts[1]<0 or lens[1]<1");
  if (TYPEOF(env) != ENVSXP)
    Rf_error("\xe2\x80\x99" "env" "\xe2\x80\x99" " should be an environment");
  if (jval != R_NilValue && TYPEOF(jval) != VECSXP)
    Rf_error("jval must be a list, not '%s'", Rf_type2char(TYPEOF(jval)));
  require_list(byval, "byval");
  require_integer_vector(kvcols, "kvcols");
  require_integer_vector(inheritcols, "inheritcols");
  require_integer_vector(allocrows, "allocrows");
  if (XLENGTH(allocrows) < 1 || INTEGER(allocrows)[0] < 0)
    Rf_error("allocrows[1] must be a row count of 0 or more");

  GroupCall call;
  call.kv = kv;
  call.kvcols = kvcols;
  call.order = order;
  call.starts = starts;
  call.lens = lens;
  call.jexpr = jexpr;
  call.env = env;
  call.byval = byval;
  call.i = i;
  call.inheritcols = inheritcols;
  call.inheritvals = inheritvals;
  call.unmatched_na = first_flag(unmatchedna, "unmatchedna");
  call.verbose = first_flag(verbose, "verbose");
  call.ngroups = XLENGTH(starts);
  call.njval = Rf_xlength(jval);
  call.nby = XLENGTH(byval);
  call.ninherit = XLENGTH(inheritcols);
  if (Rf_xlength(inheritvals) != call.ninherit)
    Rf_error("inheritvals has %lld elements but inheritcols has %lld",
             static_cast<long long>(Rf_xlength(inheritvals)),
             static_cast<long long>(call.ninherit));
  call.filled = 0;
  call.group_start = INTEGER(starts);
  call.group_length = INTEGER(lens);
  call.order_rows = INTEGER(order);
  call.order_length = XLENGTH(order);
  call.kv_column_numbers = INTEGER(kvcols);
  call.nkvcols = XLENGTH(kvcols);

  // The user's expression may rebind these names, so they are kept alive
  // here rather than through the environment.
  PROTECT_INDEX sd_slot, by_slot, n_slot;
  call.sd = find_grouping_variable(env, ".SD");
  PROTECT_WITH_INDEX(call.sd, &sd_slot);
  call.by = find_grouping_variable(env, ".BY");
  PROTECT_WITH_INDEX(call.by, &by_slot);
  call.dot_n = find_grouping_variable(env, ".N");
  PROTECT_WITH_INDEX(call.dot_n, &n_slot);

  bind_sd_columns(call);
  bind_inherited_columns(call);
  bind_by_values(call);

  const R_xlen_t rows = INTEGER(allocrows)[0];
  call.result = PROTECT(Rf_allocVector(VECSXP, call.nby + call.njval));
  call.na.integer = PROTECT(Rf_ScalarInteger(NA_INTEGER));
  call.na.real = PROTECT(Rf_ScalarReal(NA_REAL));
  call.na.string = PROTECT(Rf_ScalarString(NA_STRING));

  call.j_names = Rf_getAttrib(jval, R_NamesSymbol);
  call.templates = PROTECT(Rf_allocVector(VECSXP, call.njval));
  call.levels = PROTECT(Rf_allocVector(VECSXP, call.njval));

  allocate_by_columns(call, rows);
  if (call.njval > 0) {
    allocate_j_columns(call, jval, rows);
    seed_first_group(call, jval);
  }
  if (call.ngroups > 1) run_group_loop(call, sd_slot, by_slot, n_slot);
  trim_result(call);
  restore_j_attributes(call);
  UNPROTECT(9);
  return call.result;
}
