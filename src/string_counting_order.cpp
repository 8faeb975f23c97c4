// Counting order of strings: `countingcharacterorder` orders strings by a
// list of distinct levels with a stable counting sort, finding each string's
// level through its scratch slot (recorded and restored around the call).
#include "korvane.h"
#include "parallel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>

namespace {

// While a call runs, each level string's scratch slot holds the level's
// index as an offset from the most negative slot value. The host keeps small
// non-negative hash values there and other code small marks, so a slot
// outside this band belongs to a string that is not a level of this call.
// The counters sit in native arrays indexed by level rather than in the
// slots themselves: x is read through the slots once, into level indices,
// and the counting and placing passes run on those after the restore, on
// several threads when x is long.
constexpr R_xlen_t kLevelBase = std::numeric_limits<R_xlen_t>::min();

// The level index of a string, if its slot holds one below `limit`.
inline bool level_of(SEXP string, R_xlen_t limit, R_xlen_t *level) {
  const std::uint64_t offset =
      static_cast<std::uint64_t>(korvane::scratch_slot(string)) -
      static_cast<std::uint64_t>(kLevelBase);
  if (offset >= static_cast<std::uint64_t>(limit)) return false;
  *level = static_cast<R_xlen_t>(offset);
  return true;
}

// What broke the caller's guarantees while the slots were in use; reported
// only after the restore.
enum class CountingFault { none, repeated_level, string_not_in_levels };

struct CountingOutcome {
  CountingFault fault;
  R_xlen_t where;  // 0-based index into charlevels or x
};

// Runs while the slots hold level indices: nothing here allocates, raises or
// calls into the host beyond reading and writing scratch slots. Each string
// of x is turned into its level's index once, so the placing passes after
// the restore never touch the strings again.
CountingOutcome number_by_level(const SEXP *strings, R_xlen_t n,
                                const SEXP *levels, R_xlen_t nlev, int *keys) {
  for (R_xlen_t j = 0; j < nlev; ++j) {
    R_xlen_t earlier;
    if (level_of(levels[j], j, &earlier))
      return {CountingFault::repeated_level, j};
    korvane::set_scratch_slot(levels[j], kLevelBase + j);
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    R_xlen_t level;
    if (!level_of(strings[i], nlev, &level))
      return {CountingFault::string_not_in_levels, i};
    keys[i] = static_cast<int>(level);
  }
  return {CountingFault::none, 0};
}

// Strings per thread below which placing runs on one thread: both passes
// are random writes bound by memory, and two threads barely beat one before
// this.
constexpr R_xlen_t kPlacingChunk = R_xlen_t(1) << 18;

// Stable counting placement of 1-based positions by level. x is cut into
// contiguous chunks, one per thread; each chunk counts its own levels, the
// counts are laid out level by level and chunk by chunk, and each chunk then
// hands out its places in its own order. That is the one-pass stable order
// whatever the number of chunks. Pure memory work: the counts come from
// R_alloc before the threads start.
void place_by_level(const int *keys, R_xlen_t n, R_xlen_t nlev, int *result) {
  // Fixed once: the two passes must cut x the same way.
  const int chunks = korvane::chunk_count(n, kPlacingChunk);
  const std::size_t cells = static_cast<std::size_t>(chunks) * nlev;
  R_xlen_t *next = reinterpret_cast<R_xlen_t *>(R_alloc(cells, sizeof(R_xlen_t)));
  std::fill(next, next + cells, 0);
  const R_xlen_t step = n / chunks;
  auto chunk_end = [=](int c) { return c + 1 == chunks ? n : step * (c + 1); };

  korvane::parallel_items(chunks, 1, [&](R_xlen_t item) {
    const int c = static_cast<int>(item);
    // Bounds in locals: the counts are R_xlen_t too, so the compiler would
    // otherwise reread captured bounds after every increment.
    R_xlen_t *counts = next + static_cast<std::size_t>(c) * nlev;
    const R_xlen_t from = step * c, to = chunk_end(c);
    for (R_xlen_t i = from; i < to; ++i) ++counts[keys[i]];
  });
  R_xlen_t running = 0;
  for (R_xlen_t j = 0; j < nlev; ++j)
    for (int c = 0; c < chunks; ++c) {
      R_xlen_t &slot = next[static_cast<std::size_t>(c) * nlev + j];
      const R_xlen_t count = slot;
      slot = running;
      running += count;
    }
  // A forward walk writes each level's block upwards, which the memory
  // system takes better than the mirror-image backward walk.
  korvane::parallel_items(chunks, 1, [&](R_xlen_t item) {
    const int c = static_cast<int>(item);
    R_xlen_t *places = next + static_cast<std::size_t>(c) * nlev;
    const R_xlen_t from = step * c, to = chunk_end(c);
    for (R_xlen_t i = from; i < to; ++i)
      result[places[keys[i]]++] = static_cast<int>(i + 1);
  });
}

}  // namespace

extern "C" SEXP countingcharacterorder(SEXP x, SEXP charlevels) {
  if (TYPEOF(x) != STRSXP) Rf_error("x is not character");
  if (TYPEOF(charlevels) != STRSXP) Rf_error("charlevels is not character");
  const R_xlen_t n = XLENGTH(x);
  const R_xlen_t nlev = XLENGTH(charlevels);
  if (n > INT_MAX)
    Rf_error("x has %lld strings; the order is integer positions",
             static_cast<long long>(n));
  SEXP result = PROTECT(korvane::alloc_to_fill(INTSXP, n));
  if (n == 0) {
    UNPROTECT(1);
    return result;
  }
  if (nlev > INT_MAX)
    Rf_error("charlevels has %lld strings, more than %d",
             static_cast<long long>(nlev), INT_MAX);
  // Reaching the strings of an ALTREP vector can allocate, so it happens
  // before the first slot is written; so does every other allocation.
  const SEXP *strings = STRING_PTR_RO(x);
  const SEXP *levels = nlev > 0 ? STRING_PTR_RO(charlevels) : nullptr;
  int *keys = reinterpret_cast<int *>(R_alloc(n, sizeof(int)));
  const korvane::ScratchSlotRecord saved =
      korvane::record_scratch_slots(levels, nlev);

  const CountingOutcome outcome =
      number_by_level(strings, n, levels, nlev, keys);

  // Clear every level's slot (some held 0 before), then put back the values
  // the host kept in the others.
  for (R_xlen_t j = 0; j < nlev; ++j) korvane::set_scratch_slot(levels[j], 0);
  korvane::restore_scratch_slots(saved);

  switch (outcome.fault) {
    case CountingFault::none:
      break;
    case CountingFault::repeated_level:
      Rf_error("charlevels repeats a string (at %lld); levels must be distinct",
               static_cast<long long>(outcome.where + 1));
    case CountingFault::string_not_in_levels:
      Rf_error("string %lld of x is not in charlevels",
               static_cast<long long>(outcome.where + 1));
  }
  place_by_level(keys, n, nlev, INTEGER(result));
  UNPROTECT(1);
  return result;
}
