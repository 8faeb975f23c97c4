// The stable counting sort that lays rows out group by group, shared by the
// kernels over each row's group and by layoutcolumn(): a group's cells then
// lie together without being gathered through an order.
#ifndef KORVANE_GROUP_LAYOUT_H
#define KORVANE_GROUP_LAYOUT_H

#include "korvane.h"
#include "parallel.h"

#include <cstring>

namespace korvane {
namespace aggregates {

// Rows laid out group by group, each group's rows still in row order: a
// stable counting sort over `units` fixed row ranges (earlier ranges first
// within a group). Rows for which keep(i) is false are left out. Fills
// starts[0 .. ng] (group g's rows are positions starts[g] .. starts[g + 1]
// - 1) and returns each range's next position per group, for the caller's
// scatter over the same ranges.
template <class GroupOf, class Keep>
R_xlen_t *group_layout(R_xlen_t nrow, const GroupOf &group_of, R_xlen_t ng, int units,
                       const Keep &keep, R_xlen_t *starts) {
  const std::size_t cells = static_cast<std::size_t>(ng > 0 ? ng : 1) * units;
  R_xlen_t *slots = reinterpret_cast<R_xlen_t *>(R_alloc(cells, sizeof(R_xlen_t)));
  std::memset(slots, 0, cells * sizeof(R_xlen_t));
  for_row_units(nrow, units, [&](int u, R_xlen_t begin, R_xlen_t end) {
    R_xlen_t *count = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t i = begin; i < end; ++i)
      if (keep(i)) ++count[group_of(i)];
  });
  // Each range's counts are swept whole, in memory order, however many
  // groups there are.
  R_xlen_t *next = reinterpret_cast<R_xlen_t *>(R_alloc(ng > 0 ? ng : 1, sizeof(R_xlen_t)));
  std::memset(next, 0, static_cast<std::size_t>(ng > 0 ? ng : 1) * sizeof(R_xlen_t));
  for (int u = 0; u < units; ++u) {
    const R_xlen_t *count = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t g = 0; g < ng; ++g) next[g] += count[g];
  }
  R_xlen_t at = 0;
  for (R_xlen_t g = 0; g < ng; ++g) {
    starts[g] = at;
    at += next[g];
    next[g] = starts[g];
  }
  starts[ng] = at;
  for (int u = 0; u < units; ++u) {
    R_xlen_t *slot = slots + static_cast<R_xlen_t>(u) * ng;
    for (R_xlen_t g = 0; g < ng; ++g) {
      const R_xlen_t here = slot[g];
      slot[g] = next[g];
      next[g] += here;
    }
  }
  return slots;
}

}  // namespace aggregates
}  // namespace korvane

#endif
