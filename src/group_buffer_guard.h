// The record by which dogroups' loop tells, after each group, whether j kept
// or changed a grouping buffer or binding (group_buffer_guard.cpp). The test
// run after every group is defined here with internal linkage, so that the
// loop inlines it.
#ifndef KORVANE_GROUP_BUFFER_GUARD_H
#define KORVANE_GROUP_BUFFER_GUARD_H

#include "group_state.h"

#include <algorithm>
#include <functional>

namespace korvane {
namespace groups {

struct BufferCounts {
  int *sd_columns;  // one per .SD column
  int *by_values;   // one per .BY element
  int sd_list, by_list, dot_n;
};

// The loop's record of .SD and .BY: their elements as it last set them and
// their names vectors, held in a list the loop protects (so that a vector j
// dropped cannot come back at the same address and pass for the one
// recorded), and per element the name that binds it, or NULL where another
// binding has that name (a .BY name over a .SD column, a column named .N, a
// second column of one name).
enum LayoutSlot { kSdElements, kSdNames, kByElements, kByNames, kLayoutSlots };

struct Layout {
  SEXP holder;
  R_xlen_t ncol;
  SEXP *sd_elements, *by_elements;  // the holder's elements, for cheap reads
  // sd_elements sorted by address: a value of as many elements as .SD has
  // columns (lapply(.SD, f)) is searched in log time per element, not in a
  // pass over every column, which over many columns cost the square of them.
  SEXP *sd_by_address;
  SEXP sd_names, by_names;
  SEXP *sd_symbols, *by_symbols, *inherit_symbols;
  SEXP sd_symbol, by_symbol, n_symbol;
};

namespace {

// The cheap test run after every group: false when no count or pointer the
// loop recorded moved. A value holding a buffer as it is is looked at
// closely as well: the reference it adds could hide one j gave up. Names
// are left to the slow path: only a length or an element changes with
// set_cols(), and R renames a list j holds by copying it.
inline bool grouping_touched(const GroupCall &call, const Layout &layout,
                      const BufferCounts &counts, SEXP value) {
  if (XLENGTH(call.sd) != layout.ncol) return true;
  for (R_xlen_t c = 0; c < layout.ncol; ++c) {
    SEXP column = VECTOR_ELT(call.sd, c);
    if (column != layout.sd_elements[c] || REFCNT(column) != counts.sd_columns[c]) return true;
  }
  if (call.nby > 0) {
    if (XLENGTH(call.by) != call.nby) return true;
    for (R_xlen_t j = 0; j < call.nby; ++j) {
      SEXP element = VECTOR_ELT(call.by, j);
      if (element != layout.by_elements[j] || REFCNT(element) != counts.by_values[j]) return true;
    }
  }
  if (REFCNT(call.sd) != counts.sd_list || REFCNT(call.by) != counts.by_list ||
      REFCNT(call.dot_n) != counts.dot_n)
    return true;
  if (value != R_NilValue)
    for (R_xlen_t k = 0; k < XLENGTH(value); ++k) {
      SEXP element = VECTOR_ELT(value, k);
      if (element == R_NilValue || REFCNT(element) <= 1) continue;
      if (element == call.dot_n) return true;
      if (std::binary_search(layout.sd_by_address, layout.sd_by_address + layout.ncol, element,
                             std::less<SEXP>()))
        return true;
      for (R_xlen_t j = 0; j < call.nby; ++j)
        if (element == layout.by_elements[j]) return true;
    }
  return false;
}

}  // namespace

BufferCounts new_counts(const GroupCall &call);
Layout new_layout(const GroupCall &call, SEXP holder);
void repair_grouping(GroupCall &call, Layout &layout, BufferCounts &counts,
                     PROTECT_INDEX sd_slot, PROTECT_INDEX by_slot, PROTECT_INDEX n_slot);

}  // namespace groups
}  // namespace korvane

#endif
