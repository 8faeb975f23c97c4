// Registers the .Call entry points with the host. Lookup by plain name stays
// enabled, so .Call("dogroups", ..., PACKAGE = "korvane") works either way.
#include "korvane.h"

#include <R_ext/Rdynload.h>

extern "C" SEXP setthreads(SEXP n);
extern "C" SEXP threadsinfo(SEXP load_aware);

#define KORVANE_ENTRY(name, arity) \
  { #name, reinterpret_cast<DL_FUNC>(&name), arity }

static const R_CallMethodDef entry_points[] = {
    KORVANE_ENTRY(setSizes, 0),
    KORVANE_ENTRY(setattrib, 3),
    KORVANE_ENTRY(copy, 1),
    KORVANE_ENTRY(dogroups, 15),
    KORVANE_ENTRY(assign, 9),
    KORVANE_ENTRY(binarysearch, 9),
    KORVANE_ENTRY(sortedintegermatch, 4),
    KORVANE_ENTRY(sortedstringmatch, 4),
    KORVANE_ENTRY(reorder, 2),
    KORVANE_ENTRY(duplist, 4),
    KORVANE_ENTRY(countingcharacterorder, 2),
    KORVANE_ENTRY(readfile, 1),
    KORVANE_ENTRY(setthreads, 1),
    KORVANE_ENTRY(threadsinfo, 1),
    {nullptr, nullptr, 0}};

extern "C" void R_init_korvane(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, entry_points, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
