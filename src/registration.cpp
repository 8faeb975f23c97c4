// Registers the .Call entry points with the host. Registered routines are
// still found by plain name (.Call("dogroups", ..., PACKAGE = "korvane")),
// and dynamic lookup is off so that no other exported C symbol (growVector
// takes an int) can be reached through .Call.
#include "korvane.h"

#include <R_ext/Rdynload.h>

// These prototypes exist so the table below can take each function's address; entry points the
// table names without a prototype here get theirs through korvane.h. C linkage leaves parameter
// types out of the symbol, so the linker does not notice a prototype that disagrees with its
// definition: change both together, and the arity in the table too.
extern "C" SEXP setthreads(SEXP n);
extern "C" SEXP tablecheck(SEXP tbl, SEXP arg);
extern "C" SEXP rownumbers(SEXP rows, SEXP nrow, SEXP once);
extern "C" SEXP bindinglocked(SEXP sym, SEXP env, SEXP tbl, SEXP frames);
extern "C" SEXP boundtotable(SEXP sym, SEXP env, SEXP tbl);
extern "C" SEXP packagedata(SEXP tbl, SEXP homes);
extern "C" SEXP datacells(SEXP data, SEXP attached);
extern "C" SEXP keyinorder(SEXP tbl, SEXP positions, SEXP kinds);
extern "C" SEXP firstunmovable(SEXP tbl);
extern "C" SEXP joingather(SEXP cols, SEXP index);
extern "C" SEXP joinrows(SEXP first, SEXP last, SEXP mult, SEXP keep_unmatched, SEXP nx, SEXP row_limit);
extern "C" SEXP keyruns(SEXP keys, SEXP kinds, SEXP order);
extern "C" SEXP keysearch(SEXP icols, SEXP xcols, SEXP kinds, SEXP roll,
                          SEXP rolllimit);
extern "C" SEXP int64orderparts(SEXP x);
extern "C" SEXP aggregategroups(SEXP x, SEXP y, SEXP code, SEXP narm, SEXP order,
                                SEXP starts, SEXP lens);
extern "C" SEXP integergroups(SEXP keys, SEXP maxbins, SEXP wantorder);
extern "C" SEXP stringcodes(SEXP x, SEXP maxdistinct);
extern "C" SEXP stringordercells(SEXP x);
extern "C" SEXP wholenumbercodes(SEXP x);
extern "C" SEXP keyforms(SEXP x);
extern "C" SEXP formmatch(SEXP x, SEXP table, SEXP missingmatches);
// with_row_groups() reads a rowkey, map and low triple this way: key v falls in bin v - low + 1,
// NA in bin 0, and map holds the 1-based group of that bin, 0 for none. With low 5, key 7 looks up
// map[3].
extern "C" SEXP aggregateids(SEXP x, SEXP code, SEXP narm, SEXP rowkey, SEXP map,
                             SEXP low);
extern "C" SEXP onepassaggregates(SEXP key, SEXP cols, SEXP codes, SEXP narm);
extern "C" SEXP layoutcolumn(SEXP x, SEXP rowkey, SEXP map, SEXP low);
extern "C" SEXP zerosofbothsigns(SEXP x);
extern "C" SEXP callablefunction(SEXP sym, SEXP env);
// Thirteen SEXPs, eleven on the first line and two on the next; the table's arity has to stay
// equal to that count.
extern "C" SEXP readdelimited(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                              SEXP, SEXP);
extern "C" SEXP writedelimited(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP gunzipfile(SEXP path);
extern "C" SEXP threadsinfo(SEXP load_aware);
extern "C" SEXP forkedchild(SEXP flag);
extern "C" SEXP releasecolumns(SEXP list);

// Stringizing the name keeps the .Call name and the C symbol identical: KORVANE_ENTRY(joinrows, 6)
// gives {"joinrows", address of joinrows, 6}. The cast erases the signature, so the compiler
// cannot compare arity with the real parameter count.
#define KORVANE_ENTRY(name, arity) \
  { #name, reinterpret_cast<DL_FUNC>(&name), arity }

// R refuses a .Call whose argument count differs from the arity given here. It reads rows until
// the null name, so new entries go above that last row.
static const R_CallMethodDef entry_points[] = {
    KORVANE_ENTRY(setSizes, 0),
    KORVANE_ENTRY(setattrib, 3),
    KORVANE_ENTRY(copy, 1),
    KORVANE_ENTRY(dogroups, 15),
    KORVANE_ENTRY(assign, 9),
    KORVANE_ENTRY(assignjoined, 12),
    KORVANE_ENTRY(binarysearch, 9),
    KORVANE_ENTRY(sortedintegermatch, 4),
    KORVANE_ENTRY(sortedstringmatch, 4),
    KORVANE_ENTRY(reorder, 2),
    KORVANE_ENTRY(duplist, 4),
    KORVANE_ENTRY(countingcharacterorder, 2),
    KORVANE_ENTRY(readfile, 1),
    KORVANE_ENTRY(setthreads, 1),
    KORVANE_ENTRY(tablecheck, 2),
    KORVANE_ENTRY(rownumbers, 3),
    KORVANE_ENTRY(bindinglocked, 4),
    KORVANE_ENTRY(boundtotable, 3),
    KORVANE_ENTRY(packagedata, 2),
    KORVANE_ENTRY(datacells, 2),
    KORVANE_ENTRY(keyinorder, 3),
    KORVANE_ENTRY(firstunmovable, 1),
    KORVANE_ENTRY(joingather, 2),
    KORVANE_ENTRY(joinrows, 6),
    KORVANE_ENTRY(keyruns, 3),
    KORVANE_ENTRY(keysearch, 5),
    KORVANE_ENTRY(int64orderparts, 1),
    KORVANE_ENTRY(aggregategroups, 7),
    KORVANE_ENTRY(integergroups, 3),
    KORVANE_ENTRY(stringcodes, 2),
    KORVANE_ENTRY(stringordercells, 1),
    KORVANE_ENTRY(wholenumbercodes, 1),
    KORVANE_ENTRY(keyforms, 1),
    KORVANE_ENTRY(formmatch, 3),
    KORVANE_ENTRY(aggregateids, 6),
    KORVANE_ENTRY(onepassaggregates, 4),
    KORVANE_ENTRY(layoutcolumn, 4),
    KORVANE_ENTRY(zerosofbothsigns, 1),
    KORVANE_ENTRY(callablefunction, 2),
    KORVANE_ENTRY(readdelimited, 13),
    KORVANE_ENTRY(writedelimited, 10),
    KORVANE_ENTRY(gunzipfile, 1),
    KORVANE_ENTRY(threadsinfo, 1),
    KORVANE_ENTRY(forkedchild, 1),
    KORVANE_ENTRY(releasecolumns, 1),
    {nullptr, nullptr, 0}};

// R looks this function up by name, R_init_ plus the library's name, when it loads the library,
// hence the C linkage.
extern "C" void R_init_korvane(DllInfo *dll) {
  // The null tables are those for .C, .Fortran and .External, in that order around the .Call one.
  R_registerRoutines(dll, nullptr, entry_points, nullptr, nullptr);
  // Has to follow the registration, which itself switches dynamic lookup on.
  R_useDynamicSymbols(dll, FALSE);
}
