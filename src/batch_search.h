// The one bisection behind every batched search of the library (integer and
// keyed search in join_search.cpp, byte collation in collation.cpp, typed
// keys in key_search.cpp). A batch of searches, each with bounds of its own,
// halves side by side: round after round, every search still open takes one
// step. The steps of one round do not depend on each other, so on a large
// vector their cache misses overlap instead of queueing, and each search
// still takes exactly the midpoints it would take alone. Pure memory work
// unless the comparison itself calls the host.
#ifndef KORVANE_BATCH_SEARCH_H
#define KORVANE_BATCH_SEARCH_H

#include "korvane.h"

namespace korvane {

// Exclusive bounds of one search: the answer lies in (lower, upper]. A
// search that stops on a cell it was looking for leaves that cell's position
// in hit, which stays negative otherwise.
template <class Index>
struct Bisection {
  Index lower, upper, hit;
};

// What a comparison says of the cell at a search's midpoint: move the lower
// bound there, move the upper bound there, or stop there.
enum class Side { kBelow, kAbove, kHit };

// How a round takes its steps. Inline: each search reads its cell and
// compares it at once, for cells that are the values compared. Staged: every
// read of the round comes before any comparison, for cells that point to
// what is compared, so that the read can prefetch it (a comparison that
// calls a function is no place for the processor to run ahead).
enum class Reads { kInline, kStaged };

inline int halfway(int lower, int upper) { return midpoint(lower, upper); }
inline R_xlen_t halfway(R_xlen_t lower, R_xlen_t upper) {
  return lower + (upper - lower) / 2;
}

// One step of search g from the cell at mid, by branches: a bound chosen by
// address turns every step into a store and a reload through an unknown
// address, which measured slower than the mispredictions it saves.
template <class Index, class Comparison, class Cell>
inline void take_step(Bisection<Index> &s, int g, Index mid, const Cell &cell,
                      const Comparison &comparison) {
  const Side side = comparison.side(g, cell);
  if (side == Side::kBelow) s.lower = mid;
  else if (!Comparison::kMayHit || side == Side::kAbove) s.upper = mid;
  else s.hit = mid;
}

template <class Index, class Comparison>
inline bool is_open(const Bisection<Index> &s) {
  return s.lower < s.upper - 1 && (!Comparison::kMayHit || s.hit < 0);
}

// Runs the count <= Batch searches to their end. The comparison gives
//   Cell read(int g, Index mid)      the cell search g looks at;
//   Side side(int g, const Cell &)   which way search g goes from it;
//   static constexpr bool kMayHit    whether side() can say kHit.
// The comparison is taken by value: a few pointers, which then stay in
// registers instead of being read again after every store to the bounds.
template <int Batch, Reads How, class Index, class Comparison>
void bisect_side_by_side(Bisection<Index> *search, int count,
                         const Comparison comparison) {
  if (Batch == 1) {
    // A lone search has no other reads to overlap with: kept in registers,
    // its branches let the processor run ahead to its next cell (searches in
    // sorted order take much the same turns).
    Bisection<Index> s = search[0];
    while (is_open<Index, Comparison>(s)) {
      const Index mid = halfway(s.lower, s.upper);
      take_step(s, 0, mid, comparison.read(0, mid), comparison);
    }
    search[0] = s;
    return;
  }
  if (How == Reads::kInline) {
    for (bool searching = true; searching;) {
      searching = false;
      for (int g = 0; g < count; ++g) {
        if (!is_open<Index, Comparison>(search[g])) continue;
        const Index mid = halfway(search[g].lower, search[g].upper);
        take_step(search[g], g, mid, comparison.read(g, mid), comparison);
        searching = true;
      }
    }
    return;
  }
  using Cell = decltype(comparison.read(0, Index(0)));
  Index mid[Batch];
  Cell cell[Batch];
  bool open[Batch];
  for (bool searching = true; searching;) {
    searching = false;
    for (int g = 0; g < count; ++g) {
      open[g] = is_open<Index, Comparison>(search[g]);
      if (!open[g]) continue;
      mid[g] = halfway(search[g].lower, search[g].upper);
      cell[g] = comparison.read(g, mid[g]);
      searching = true;
    }
    for (int g = 0; g < count; ++g)
      if (open[g]) take_step(search[g], g, mid[g], cell[g], comparison);
  }
}

// The lower bounds of a batch: each search starts from its (lower, upper)
// and ends with upper at the first position whose cell is not before its
// probe (the starting upper if none), given that the cells are sorted, and
// lower just below it. before(g, cell) says whether the cell comes before
// probe g; read(g, mid) gives the cell search g looks at.
//
// A two-way search needs no bounds that depend on the cells: each search
// keeps a base and a length that halves whatever the comparison says, so the
// loop's shape is known ahead and only the base moves with the cells (by a
// select, not a branch: the side is a coin toss). That lets the processor run
// ahead across rounds; bounds that both move with the cells measured up to
// 1.6x slower.
template <int Batch, Reads How = Reads::kInline, class Index, class Read,
          class Before>
void lower_bounds_side_by_side(Bisection<Index> *search, int count, Read read,
                               Before before) {
  using Cell = decltype(read(0, Index(0)));
  Index base[Batch], length[Batch], mid[Batch];
  Cell cell[Batch];
  for (int g = 0; g < count; ++g) {
    base[g] = search[g].lower + 1;
    length[g] = search[g].upper - base[g];
  }
  for (bool searching = true; searching;) {
    searching = false;
    for (int g = 0; g < count; ++g) {
      if (length[g] <= 1) continue;
      mid[g] = base[g] + length[g] / 2;
      if (How == Reads::kInline) {
        base[g] = before(g, read(g, mid[g])) ? mid[g] : base[g];
        length[g] -= length[g] / 2;
      } else {
        cell[g] = read(g, mid[g]);
      }
      searching = true;
    }
    if (How == Reads::kStaged)
      for (int g = 0; g < count; ++g) {
        if (length[g] <= 1) continue;
        base[g] = before(g, cell[g]) ? mid[g] : base[g];
        length[g] -= length[g] / 2;
      }
  }
  for (int g = 0; g < count; ++g) {
    const Index at = length[g] <= 0 ? base[g] : base[g] + before(g, read(g, base[g]));
    search[g].lower = at - 1;
    search[g].upper = at;
  }
}

}  // namespace korvane

#endif
