// Numbering of distinct strings by address: the open-addressing tables
// that a character key's coders and the aggregates by character keys share. Pure
// memory (malloc, never the R API), so tables may be filled on threads; a
// failed allocation marks the table instead of raising.
#ifndef KORVANE_STRING_NUMBERING_H
#define KORVANE_STRING_NUMBERING_H

#include "korvane.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane {

// Tables kept sparse: a probe that runs past its first slot costs a
// mispredicted branch, which is most of a row's cost when keys are few.
constexpr std::uint64_t kFirstTableSlots = 4096;
constexpr std::uint64_t kSlotsPerString = 4;

// One unit's distinct strings in order of first appearance, found through an
// open-addressing table of their numbers. Memory comes from malloc so that
// threads may grow it; a failed allocation marks the unit instead of raising.
struct UnitStrings {
  SEXP *distinct = nullptr;
  int *table = nullptr;  // numbers into distinct, -1 for an empty slot
  std::uint64_t mask = 0;
  int shift = 64;        // 64 - log2 of the table's size
  R_xlen_t count = 0;
  R_xlen_t room = 0;
  bool failed = false;     // out of memory
  bool too_many = false;   // more distinct strings than the caller allows
};

// A slot from the top bits of a multiplicative hash of the address: middle
// bits put about one string in five of a few hundred, allocated side by side,
// past its first slot.
inline std::uint64_t slot_of(SEXP s, int shift) {
  return ((reinterpret_cast<std::uintptr_t>(s) >> 4) * 0x9E3779B97F4A7C15ull) >> shift;
}

inline bool grow_table(UnitStrings &u) {
  const std::uint64_t size = u.table ? (u.mask + 1) * 2 : kFirstTableSlots;
  int *table = static_cast<int *>(std::malloc(size * sizeof(int)));
  if (!table) return false;
  std::memset(table, 0xff, size * sizeof(int));
  const std::uint64_t mask = size - 1;
  const int shift = 64 - __builtin_ctzll(size);
  for (R_xlen_t id = 0; id < u.count; ++id) {
    std::uint64_t h = slot_of(u.distinct[id], shift);
    while (table[h] >= 0) h = (h + 1) & mask;
    table[h] = static_cast<int>(id);
  }
  std::free(u.table);
  u.table = table;
  u.mask = mask;
  u.shift = shift;
  return true;
}

inline bool grow_distinct(UnitStrings &u) {
  const R_xlen_t room = u.room ? u.room * 2 : 128;
  void *grown = std::realloc(u.distinct, static_cast<std::size_t>(room) * sizeof(SEXP));
  if (!grown) return false;
  u.distinct = static_cast<SEXP *>(grown);
  u.room = room;
  return true;
}

// The string's number in the unit, added if new; -1 when the unit is full
// (too_many) or out of memory (failed).
inline int find_or_add(UnitStrings &u, SEXP s, R_xlen_t cap) {
  std::uint64_t h = slot_of(s, u.shift);
  int id;
  while ((id = u.table[h]) >= 0 && u.distinct[id] != s) h = (h + 1) & u.mask;
  if (id >= 0) return id;
  if (u.count == cap) {
    u.too_many = true;
    return -1;
  }
  if (u.count == u.room && !grow_distinct(u)) {
    u.failed = true;
    return -1;
  }
  id = static_cast<int>(u.count);
  u.distinct[u.count++] = s;
  u.table[h] = id;
  if (static_cast<std::uint64_t>(u.count) * kSlotsPerString > u.mask + 1 && !grow_table(u)) {
    u.failed = true;
    return -1;
  }
  return id;
}

// The string's number in the unit, -1 when the unit does not hold it.
inline int find_string(const UnitStrings &u, SEXP s) {
  std::uint64_t h = slot_of(s, u.shift);
  int id;
  while ((id = u.table[h]) >= 0 && u.distinct[id] != s) h = (h + 1) & u.mask;
  return id;
}

// The table as it stands, for loops whose rows nearly all find their string
// in its first slot, which then cost no branch that can go either way; read
// again (refresh) only after a string is added.
struct TableView {
  const int *table = nullptr;
  const SEXP *distinct = nullptr;
  int shift = 64;
  TableView() = default;
  explicit TableView(const UnitStrings &u) { refresh(u); }
  void refresh(const UnitStrings &u) {
    table = u.table;
    distinct = u.distinct;
    shift = u.shift;
  }
  // The string's number when its first slot holds it, else -1.
  int first_slot(SEXP s) const {
    const int id = table[slot_of(s, shift)];
    return id >= 0 && distinct[id] == s ? id : -1;
  }
};

inline void release(UnitStrings *units, int count) {
  for (int k = 0; k < count; ++k) {
    std::free(units[k].distinct);
    std::free(units[k].table);
    units[k].distinct = nullptr;
    units[k].table = nullptr;
  }
}

// rank[g] for each of the strings: 1 for the first in byte order of their
// key forms (see key_compare.h), equal forms sharing a rank. May raise
// (translation); scratch comes from R_alloc.
void rank_by_bytes(const SEXP *strings, R_xlen_t count, int *rank);

}  // namespace korvane

#endif
