// Ordering and run detection: reorder, duplist, countingcharacterorder.
#include "korvane.h"

extern "C" {
SEXP reorder(SEXP, SEXP) { Rf_error("reorder is not built yet"); }
SEXP duplist(SEXP, SEXP, SEXP, SEXP) { Rf_error("duplist is not built yet"); }
SEXP countingcharacterorder(SEXP, SEXP) {
  Rf_error("countingcharacterorder is not built yet");
}
}
