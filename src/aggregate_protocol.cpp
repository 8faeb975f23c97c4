// The answer lists of the grouped aggregates (see aggregate_protocol.h).
#include "aggregate_protocol.h"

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
