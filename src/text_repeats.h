// Repeated text cells of a column, found on threads before the strings are
// made: a cell whose bytes equal an earlier cell's in the same row unit is
// marked as a copy of that row, so the main thread takes the string already
// made there instead of looking the bytes up in R's string cache again.
// Pure memory: no R API. Finding repeats only ever saves work; a unit whose
// cells are mostly distinct, or that cannot get memory, is left as it is.
#ifndef KORVANE_TEXT_REPEATS_H
#define KORVANE_TEXT_REPEATS_H

#include "parallel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane {

// Flag bits of a text cell reference (offset, length, flags).
constexpr std::uint32_t kCellEscaped = 1;  // doubled quotes inside
constexpr std::uint32_t kCellMissing = 2;
constexpr std::uint32_t kCellRepeat = 4;   // offset is the row of an equal earlier cell

namespace text_repeats {

// Distinct cells a unit keeps track of at most, and how many cells it reads
// before deciding whether repeats are common enough to be worth looking for.
constexpr std::uint32_t kMaxDistinct = 1u << 16;
constexpr std::int64_t kTrialCells = 4096;

inline std::uint64_t hash_bytes(const char *p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  return h ^ (h >> 29);
}

struct Slot {
  std::uint32_t hash;
  std::uint32_t row;  // unit-relative row + 1; 0 marks an empty slot
};

template <class Ref>
void mark_unit(Ref *refs, const char *base, std::int64_t begin, std::int64_t end) {
  if (begin >= end) return;
  // Twice as many slots as the unit can keep (a small read gets a small table).
  std::uint32_t size = 16;
  while (size < kMaxDistinct * 2 && static_cast<std::int64_t>(size) < 2 * (end - begin)) size *= 2;
  Slot *table = static_cast<Slot *>(std::calloc(size, sizeof(Slot)));
  if (!table) return;
  const std::uint32_t mask = size - 1;
  std::uint32_t distinct = 0;
  bool on_trial = true;
  for (std::int64_t r = begin; r < end; ++r) {
    Ref &cell = refs[r];
    if (cell.flags & kCellMissing) continue;
    const std::int64_t seen = r - begin;
    if (on_trial && seen >= kTrialCells) {
      if (distinct * 4 > seen * 3) break;
      on_trial = false;
    }
    const char *text = base + cell.offset;
    const std::uint64_t h = hash_bytes(text, cell.length);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    std::uint32_t at = static_cast<std::uint32_t>(h) & mask;
    for (;;) {
      const Slot s = table[at];
      if (s.row == 0) {
        if (distinct < size / 2) {
          table[at] = Slot{tag, static_cast<std::uint32_t>(seen + 1)};
          ++distinct;
        }
        break;
      }
      if (s.hash == tag) {
        const Ref &first = refs[begin + s.row - 1];
        if (first.length == cell.length && (first.flags & kCellEscaped) == (cell.flags & kCellEscaped) &&
            std::memcmp(base + first.offset, text, cell.length) == 0) {
          cell.offset = static_cast<std::uint64_t>(begin + s.row - 1);
          cell.flags = kCellRepeat;
          break;
        }
      }
      at = (at + 1) & mask;
    }
  }
  std::free(table);
}

}  // namespace text_repeats

// Marks repeated cells of refs[0, n) (bytes at base + offset), unit by unit
// on threads. Units are fixed by n alone, so the marks, and the strings made
// from them, do not depend on the thread count.
template <class Ref>
void mark_repeated_cells(Ref *refs, std::int64_t n, const char *base) {
  constexpr std::int64_t kRowsPerUnit = 1 << 18;
  const std::int64_t units = n / kRowsPerUnit + 1;
  parallel_items(units, 1, [&](R_xlen_t u) {
    const std::int64_t begin = u * kRowsPerUnit;
    const std::int64_t end = begin + kRowsPerUnit < n ? begin + kRowsPerUnit : n;
    text_repeats::mark_unit(refs, base, begin, end);
  });
}

}  // namespace korvane

#endif
