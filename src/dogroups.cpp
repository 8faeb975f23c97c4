// Grouped evaluation: dogroups.
#include "korvane.h"

extern "C" SEXP dogroups(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                         SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  Rf_error("dogroups is not built yet");
}
