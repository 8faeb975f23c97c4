// Keyed search and matching: binarysearch, sortedintegermatch, sortedstringmatch.
#include "korvane.h"

extern "C" {
SEXP binarysearch(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  Rf_error("binarysearch is not built yet");
}
SEXP sortedintegermatch(SEXP, SEXP, SEXP, SEXP) {
  Rf_error("sortedintegermatch is not built yet");
}
SEXP sortedstringmatch(SEXP, SEXP, SEXP, SEXP) {
  Rf_error("sortedstringmatch is not built yet");
}
}
