// Assignment by reference: assign and the factor level merge.
#include "korvane.h"

extern "C" SEXP assign(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  Rf_error("assign is not built yet");
}
