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
//
// The steps live in files of their own (group_state.h and the headers below
// name them); this file holds the group loop and the entry point.
#include "group_buffer_guard.h"
#include "group_environment.h"
#include "group_state.h"

using namespace korvane::groups;

namespace {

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
  call.empty_templates = PROTECT(Rf_allocVector(VECSXP, call.njval));

  allocate_by_columns(call, rows);
  if (call.njval > 0) {
    allocate_j_columns(call, jval, rows);
    seed_first_group(call, jval);
  }
  if (call.ngroups > 1) run_group_loop(call, sd_slot, by_slot, n_slot);
  trim_result(call);
  restore_j_attributes(call);
  UNPROTECT(10);
  return call.result;
}
