// Pair file reader: readfile.
#include "korvane.h"

extern "C" SEXP readfile(SEXP) { Rf_error("readfile is not built yet"); }
