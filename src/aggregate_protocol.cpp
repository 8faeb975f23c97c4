// The answer lists of the grouped aggregates (see aggregate_protocol.h).
#include "aggregate_protocol.h"

#include <cstring>

namespace korvane {
namespace aggregates {

SEXP aggregate_answer(SEXP out, int verdict, SEXP extra) {
  SEXP answer = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(answer, 0, out);
  SET_VECTOR_ELT(answer, 1, Rf_ScalarInteger(verdict));
  SET_VECTOR_ELT(answer, 2, extra);
  UNPROTECT(1);
  return answer;
}

SEXP aggregate_answer(SEXP out, int verdict, const unsigned char *marks, R_xlen_t ng) {
  R_xlen_t count = 0;
  for (R_xlen_t g = 0; marks && g < ng; ++g) count += marks[g] != 0;
  SEXP groups = PROTECT(Rf_allocVector(INTSXP, count));
  int *at = INTEGER(groups);
  for (R_xlen_t g = 0; count && g < ng; ++g)
    if (marks[g]) *at++ = static_cast<int>(g + 1);
  SEXP answer = aggregate_answer(out, verdict, groups);
  UNPROTECT(1);
  return answer;
}

bool flag(SEXP x, const char *what) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("%s must be TRUE or FALSE", what);
  return LOGICAL(x)[0] != 0;
}

}  // namespace aggregates
}  // namespace korvane

// Frames whose bindings are a package's own or its imports.
static bool package_frame(SEXP frame) {
  if (frame == R_BaseEnv || frame == R_BaseNamespace || R_IsPackageEnv(frame) ||
      R_IsNamespaceEnv(frame))
    return true;
  SEXP name = Rf_getAttrib(frame, R_NameSymbol);
  return TYPEOF(name) == STRSXP && XLENGTH(name) == 1 &&
         std::strncmp(CHAR(STRING_ELT(name, 0)), "imports:", 8) == 0;
}

// The function a call of `sym` made from `env` runs, found as R finds it
// (bindings that hold no function are passed over), without running any of
// the caller's code; NULL when a binding that only running that code can
// tell comes first: an active binding, a promise not yet forced, or a
// missing argument (R stops there with its own error). The planner then
// leaves j to the general path, which meets that binding as R does. A
// package's own bindings are promises of its lazy-load database until first
// used (so are the imports a namespace holds of them), and are forced here
// as R's lookup would force them.
extern "C" SEXP callablefunction(SEXP sym, SEXP env) {
  if (TYPEOF(sym) != SYMSXP || TYPEOF(env) != ENVSXP)
    Rf_error("callablefunction takes a symbol and an environment");
  for (SEXP frame = env; frame != R_EmptyEnv; frame = ENCLOS(frame)) {
    if (!R_existsVarInFrame(frame, sym)) continue;
    if (R_BindingIsActive(sym, frame)) return R_NilValue;
    SEXP value = Rf_findVarInFrame3(frame, sym, FALSE);
    if (TYPEOF(value) == PROMSXP) {
      if (PRVALUE(value) == R_UnboundValue) {
        if (!package_frame(frame)) return R_NilValue;
        // The promise keeps the value it is forced to.
        Rf_eval(value, frame);
      }
      value = PRVALUE(value);
    }
    if (value == R_MissingArg) return R_NilValue;
    if (Rf_isFunction(value)) return value;
  }
  return R_NilValue;
}
