// Internal interface shared by every subsystem of the library: the exported
// type tables, the width lookup, cell copies, in-place length changes and the
// scratch-slot bookkeeping (the last two in r_internals.cpp). Nothing here
// keeps state of its own.
#ifndef KORVANE_H
#define KORVANE_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstring>

// `typename` is a C++ keyword, so the table is declared under another name
// and bound to its exported symbol with an assembler label.
#define KORVANE_STR_(x) #x
#define KORVANE_STR(x) KORVANE_STR_(x)
#define KORVANE_SYMBOL(name) KORVANE_STR(__USER_LABEL_PREFIX__) name

extern "C" {
extern int sizes[32];
extern int sizesSet;
extern char type_name_rows[20][100] __asm__(KORVANE_SYMBOL("typename"));

SEXP setSizes(void);
SEXP growVector(SEXP x, int newlen);

// Entry points reached through .Call.
SEXP setattrib(SEXP x, SEXP name, SEXP value);
SEXP copy(SEXP x);
SEXP dogroups(SEXP kv, SEXP kvcols, SEXP order, SEXP starts, SEXP lens,
              SEXP jexpr, SEXP env, SEXP jval, SEXP allocrows, SEXP byval,
              SEXP i, SEXP inheritcols, SEXP inheritvals, SEXP unmatchedna,
              SEXP verbose);
SEXP assign(SEXP kv, SEXP rownums, SEXP cols, SEXP newcolnames, SEXP rhs,
            SEXP dropkey, SEXP varsym, SEXP rho, SEXP revcolorder);
SEXP assignjoined(SEXP kv, SEXP rownums, SEXP cols, SEXP rhs, SEXP dropkey,
                  SEXP revcolorder, SEXP newcols, SEXP newcolnames, SEXP newrhs,
                  SEXP newrevcolorder, SEXP varsym, SEXP rho);
SEXP binarysearch(SEXP i, SEXP x, SEXP icols, SEXP xcols, SEXP iordered,
                  SEXP rollforward, SEXP rollwithin, SEXP firstrow,
                  SEXP lastrow);
SEXP sortedintegermatch(SEXP ans, SEXP probes, SEXP sortedvec, SEXP nomatch);
SEXP sortedstringmatch(SEXP ans, SEXP probes, SEXP sortedvec, SEXP nomatch);
SEXP reorder(SEXP kv, SEXP order);
SEXP duplist(SEXP keycols, SEXP runstarts, SEXP runcount, SEXP order);
SEXP countingcharacterorder(SEXP x, SEXP charlevels);
SEXP readfile(SEXP path);
}

namespace korvane {

// The tables are filled lazily by the entry points that copy cells.
inline void ensure_type_tables() {
  if (!sizesSet) setSizes();
}

// Bytes per cell of x; 0 for a type the library has no cell copy for.
inline int cell_width(SEXP x) { return sizes[TYPEOF(x)]; }

// Printable name of any five-bit type code; codes without a row print as
// "unknown" so that messages never read outside the table.
const char *type_name(int type_code);

// Raw block copy of n cells of the given width. Only for numeric cells, or for
// references into a vector allocated in the same step or moved within one
// vector: the garbage collector's write barrier is bypassed.
inline void copy_cell_block(void *dst, R_xlen_t dst_off, const void *src,
                            R_xlen_t src_off, R_xlen_t n, int width) {
  if (n <= 0 || width <= 0) return;
  std::memcpy(static_cast<char *>(dst) + dst_off * width,
              static_cast<const char *>(src) + src_off * width,
              static_cast<std::size_t>(n) * width);
}

// Copies n cells of src (from src_off) into dst (from dst_off), both of one
// type. References are stored through the write barrier; other cells move as
// one block. Never allocates.
void store_cells(SEXP dst, R_xlen_t dst_off, SEXP src, R_xlen_t src_off,
                 R_xlen_t n);

// The number of cells a vector was allocated with, whatever its current length.
R_xlen_t allocated_length(SEXP x);

// Sets the length of x in place, within the cells it was allocated with, and
// keeps the host's accounting of the allocation right so the collector frees
// the whole block. Cells given up by a shortening are set to the type's
// missing value (NULL in lists), the state the host expects of the room
// behind a growable vector. Raises an error for ALTREP vectors and for
// lengths beyond the allocation.
void set_length_in_place(SEXP x, R_xlen_t new_length);

// The host hands out one shared vector for each of TRUE, FALSE and NA (a
// length-1 logical result is often one of them); writing into it would change
// that value for the whole session.
bool is_shared_logical(SEXP x);

// Whether x must not be written in place: an ALTREP vector keeps a
// description of its values that the host goes on trusting after its cells
// change, and a shared logical belongs to the whole session.
inline bool lacks_own_cells(SEXP x) { return ALTREP(x) || is_shared_logical(x); }

// An ordinary vector with the cells and attributes of x, read without
// materialising x when it is ALTREP. For the five types with a cell width.
// Not protected.
SEXP ordinary_copy(SEXP x);

// Ownership: a call changes the table it was given and no other object. A
// vector that R's reference counts say is shared, an ALTREP vector and a
// session constant all belong to someone else as well, so a writer takes
// them through these before changing a cell, a length or an order.
inline bool must_copy_before_writing(SEXP x) {
  return x != R_NilValue &&
         (MAYBE_SHARED(x) || lacks_own_cells(x));
}

// Column j of the table, first replaced in the table by a copy of its own
// when it must not be written in place. The result is held by the table.
SEXP owned_column(SEXP table, R_xlen_t j);

// The same for an attribute vector of x (names, row.names, levels, ...);
// R_NilValue when x has none. The result is held by x.
SEXP owned_attribute(SEXP x, SEXP name);

// Allocates a vector with room for capacity cells whose length can later be
// set anywhere within that room; the room beyond length holds missing values.
// Not protected.
SEXP alloc_resizable(SEXPTYPE type, R_xlen_t capacity, R_xlen_t length);

// Scratch slots (TRUELENGTH of CHARSXPs) may hold the host's own values, so
// an operation that uses them records the non-zero ones first and writes them
// back when done. The record lives in R_alloc memory, which the host reclaims
// even if the call is left by an error.
struct ScratchSlotRecord {
  SEXP *strings;
  R_xlen_t *values;
  R_xlen_t count;
};

// Records the non-zero slots among the n strings. Allocates (R_alloc), so call
// it before the first slot is written.
ScratchSlotRecord record_scratch_slots(const SEXP *strings, R_xlen_t n);

// Writes the recorded values back. Allocates nothing and cannot raise.
void restore_scratch_slots(const ScratchSlotRecord &record);

// A string's scratch slot, read and written between a record and a restore.
// Neither allocates nor raises.
R_xlen_t scratch_slot(SEXP string);
void set_scratch_slot(SEXP string, R_xlen_t value);

// A vector of n plain cells (integer, logical, double, complex, raw) that
// the caller is about to fill, its untouched pages backed by huge pages where
// the host offers them on request; other types as Rf_allocVector gives them.
// Not protected.
SEXP alloc_to_fill(SEXPTYPE type, R_xlen_t n);

// The same advice for a block the library allocated itself (malloc), before
// it is first written. Does nothing for blocks under a few huge pages.
void advise_large_pages(void *data, std::size_t bytes);

// Rows or groups of work between two checks for a user interrupt: often
// enough that a long call stops within a fraction of a second, rarely enough
// that the check costs nothing measurable.
constexpr R_xlen_t kInterruptStride = R_xlen_t(1) << 16;

// Logical and integer vectors share the int cell layout.
inline bool is_integer_coded(SEXP x) {
  return TYPEOF(x) == LGLSXP || TYPEOF(x) == INTSXP;
}

// The attribute on which a key coder (stringcodes, wholenumbercodes)
// records the smallest and largest of its codes, so that the grouping that
// reads them need not scan for their range. Readers check it as they go.
inline SEXP code_range_symbol() { return Rf_install("korvane_code_range"); }

// The halfway point of two exclusive search bounds. The difference is taken
// in 64 bits: with lower = -1 and upper = INT_MAX it does not fit in an int.
inline int midpoint(int lower, int upper) {
  return static_cast<int>(lower + (static_cast<long long>(upper) - lower) / 2);
}

// For every probe, the 0-based position of the first element of sortedvec
// that does not collate before it in the host's order (n if none). May
// evaluate host code (collation.cpp).
void collation_lower_bounds(SEXP probes, SEXP sortedvec, int *upper);

}  // namespace korvane

#endif
