// Integer codes of keys that are not integers, so that the counting-sort
// grouping of integer keys can group them.
//
// stringcodes: a character key as codes that sort and compare as its
// strings do (by the bytes of their key forms, see key_compare.h; NA stays
// NA and sorts first). Rows are cut into fixed units; each unit numbers its
// distinct strings in a table keyed by the string's address (pure memory,
// so units run on threads). The units' distinct strings are then numbered
// across units in parts (a string's part chosen by its address, so parts
// run on threads too), only those are sorted, and the units rewrite their
// rows' local numbers as ranks.
//
// formmatch: positions of key forms in a vector of key forms, by the
// kernel's equality (one cached string per form), through the same tables.
// Base match() cannot take them: it refuses to compare a string marked as
// bytes with text, and it compares text through translations that write
// invalid bytes as escapes.
//
// wholenumbercodes: a double key whose every value is a whole number in the
// integer range (days, seconds, counts), as those integers.
#include "errors.h"
#include "key_compare.h"
#include "parallel.h"
#include "string_numbering.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using korvane::UnitStrings;
using korvane::find_or_add;
using korvane::find_string;
using korvane::grow_table;
using korvane::release;
using korvane::slot_of;

// Rows per unit below which a thread's table costs more than it saves.
constexpr R_xlen_t kMinRowsPerUnit = 200000;
// Local numbers of the unit's rows into code[begin, end).
void number_unit(UnitStrings &u, const SEXP *cells, int *code, R_xlen_t begin, R_xlen_t end,
                 R_xlen_t cap) {
  if (!grow_table(u)) {
    u.failed = true;
    return;
  }
  korvane::TableView view(u);
  // False when the unit must stop (full, or out of memory).
  auto number_new = [&](R_xlen_t r, SEXP s) {
    if (s == NA_STRING) {
      code[r] = NA_INTEGER;
      return true;
    }
    const int id = find_or_add(u, s, cap);
    if (id < 0) return false;
    view.refresh(u);
    code[r] = id;
    return true;
  };
  auto number_row = [&](R_xlen_t r) {
    const SEXP s = cells[r];
    const int id = view.first_slot(s);
    if (id < 0) return number_new(r, s);
    code[r] = id;
    return true;
  };
  // Beyond the cache, sorted or clustered keys that repeat the row before
  // skip the table.
  SEXP last = nullptr;
  int last_id = 0;
  auto number_far_row = [&](R_xlen_t r) {
    const SEXP s = cells[r];
    if (s == last) {
      code[r] = last_id;
      return true;
    }
    int id = view.first_slot(s);
    if (id < 0) {
      if (!number_new(r, s)) return false;
      id = code[r];
      if (id == NA_INTEGER) return true;
    }
    code[r] = id;
    last = s;
    last_id = id;
    return true;
  };
  // Once many distinct strings put the table beyond the nearest cache, the
  // slot of a row further ahead, and the string its slot names for a row
  // nearer, are fetched while this one is looked up.
  constexpr R_xlen_t kAhead = 16;
  constexpr std::uint64_t kCachedSlots = 16384;
  R_xlen_t r = begin;
  for (; r < end && u.mask < kCachedSlots; ++r)
    if (!number_row(r)) return;
  for (; r + kAhead < end; ++r) {
    __builtin_prefetch(&u.table[slot_of(cells[r + kAhead], u.shift)]);
    const int near = u.table[slot_of(cells[r + kAhead / 2], u.shift)];
    if (near >= 0) __builtin_prefetch(&u.distinct[near]);
    if (!number_far_row(r)) return;
  }
  for (; r < end; ++r)
    if (!number_far_row(r)) return;
}

// The part a string's merge falls to: a second hash of its address, so that
// the strings of one part still spread over their part's table slots.
inline int part_of(SEXP s, int part_count) {
  const std::uint64_t h = (reinterpret_cast<std::uintptr_t>(s) >> 4) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<int>(((h >> 32) * static_cast<std::uint64_t>(part_count)) >> 32);
}

// Numbers, in part p's table, the strings of all_local that fall to part p,
// writing their numbers at their positions in part_number.
void number_part(UnitStrings &u, const SEXP *all_local, int *part_number, R_xlen_t n, int p,
                 int part_count, R_xlen_t cap) {
  if (!grow_table(u)) {
    u.failed = true;
    return;
  }
  for (R_xlen_t at = 0; at < n; ++at) {
    const SEXP s = all_local[at];
    if (part_of(s, part_count) != p) continue;
    const int id = find_or_add(u, s, cap);
    if (id < 0) return;
    part_number[at] = id;
  }
}

// The first 16 bytes of a string as two big-endian words (zero past its
// end), so that most comparisons of short keys stay inside the array.
struct BytePrefix {
  std::uint64_t high, low;
  const char *text;
  std::size_t length;
  int id;
  int mark;  // form_mark() of the form: apart from forms of the same bytes
};

inline std::uint64_t big_endian_word(const char *text, std::size_t length, std::size_t from) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = from + i;
    w = (w << 8) | (at < length ? static_cast<unsigned char>(text[at]) : 0u);
  }
  return w;
}

inline int compare_bytes(const BytePrefix &a, const BytePrefix &b) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  if (a.length <= 16 || b.length <= 16) return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
  return std::strcmp(a.text + 16, b.text + 16);
}

inline int compare_forms(const BytePrefix &a, const BytePrefix &b) {
  const int c = compare_bytes(a, b);
  return c != 0 ? c : a.mark - b.mark;
}

// The bytes a distinct string is ranked by, and the mark, of its key form
// (key_compare.h). The session's encoding is asked once, and only when a
// native string needs it. May raise (translation).
const char *key_form_bytes(SEXP s, int &session, int &mark) {
  mark = 0;
  if (korvane::is_own_key_form(s)) {
    mark = korvane::form_mark(s);
    return CHAR(s);
  }
  if (session < 0) session = korvane::session_encoding();
  switch (korvane::key_form_change(s, static_cast<korvane::SessionEncoding>(session))) {
    case korvane::kFormTranslate: return Rf_translateCharUTF8(s);
    case korvane::kFormKeepNative: mark = korvane::form_mark(s); return CHAR(s);
    default: return CHAR(s);
  }
}

// Records on codes the range they span (see code_range_symbol); nothing
// when every code is NA.
void record_code_range(SEXP codes, int lo, int hi) {
  if (lo > hi) return;
  SEXP range = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(range)[0] = lo;
  INTEGER(range)[1] = hi;
  Rf_setAttrib(codes, korvane::code_range_symbol(), range);
  UNPROTECT(1);
}

// Everything one call holds outside R's memory, freed on every way out
// (R_ExecWithCleanup runs release_call also when R raises).
struct CallState {
  SEXP x;
  R_xlen_t cap;
  UnitStrings *units;  // one per row unit
  UnitStrings *parts;  // one per part of the merge
  int unit_count;
  SEXP *all_local;     // the units' distinct strings, unit after unit
  int *part_number;    // for each of them, its number in its part
  bool ranks_bytes;    // strings marked as bytes are ranked too, not declined
};

void release_call(void *data) {
  CallState &state = *static_cast<CallState *>(data);
  release(state.units, state.unit_count);
  release(state.parts, state.unit_count);
  std::free(state.all_local);
  std::free(state.part_number);
  state.all_local = nullptr;
  state.part_number = nullptr;
}

SEXP code_strings(void *data) {
  CallState &state = *static_cast<CallState *>(data);
  const R_xlen_t n = XLENGTH(state.x);
  const SEXP *cells = STRING_PTR_RO(state.x);
  const R_xlen_t cap = state.cap;
  const int unit_count = state.unit_count;
  SEXP codes = PROTECT(korvane::alloc_to_fill(INTSXP, n));
  int *code = INTEGER(codes);
  korvane::for_row_units(n, unit_count, [&](int k, R_xlen_t begin, R_xlen_t end) {
    number_unit(state.units[k], cells, code, begin, end, cap);
  });
  bool failed = false, too_many = false;
  R_xlen_t local_total = 0;
  for (int k = 0; k < unit_count; ++k) {
    failed = failed || state.units[k].failed;
    too_many = too_many || state.units[k].too_many;
    local_total += state.units[k].count;
  }
  // The units' distinct strings numbered across units: each part takes the
  // strings whose address falls in it, so the parts run on threads, and a
  // string's global number is its part's offset plus its number there.
  if (!failed && !too_many) {
    const std::size_t cells_needed = static_cast<std::size_t>(local_total > 0 ? local_total : 1);
    state.part_number = static_cast<int *>(std::malloc(cells_needed * sizeof(int)));
    state.all_local = static_cast<SEXP *>(std::malloc(cells_needed * sizeof(SEXP)));
    failed = !state.part_number || !state.all_local;
  }
  if (!failed && !too_many) {
    R_xlen_t at = 0;
    for (int k = 0; k < unit_count; ++k) {
      if (state.units[k].count > 0)
        std::memcpy(state.all_local + at, state.units[k].distinct, state.units[k].count * sizeof(SEXP));
      at += state.units[k].count;
    }
    korvane::parallel_items(unit_count, 1, [&](R_xlen_t p) {
      number_part(state.parts[p], state.all_local, state.part_number, local_total, static_cast<int>(p),
                  unit_count, cap);
    });
  }
  R_xlen_t count = 0;
  for (int p = 0; p < unit_count; ++p) {
    failed = failed || state.parts[p].failed;
    too_many = too_many || state.parts[p].too_many;
    count += state.parts[p].count;
  }
  if (failed) Rf_error("out of memory numbering the %lld strings of a key", static_cast<long long>(n));
  if (too_many || count > cap) {
    UNPROTECT(1);
    return R_NilValue;
  }
  // The distinct strings by global number, and per unit's local number the
  // global one.
  SEXP *kept = reinterpret_cast<SEXP *>(R_alloc(count > 0 ? count : 1, sizeof(SEXP)));
  int *local_rank = reinterpret_cast<int *>(R_alloc(local_total > 0 ? local_total : 1, sizeof(int)));
  R_xlen_t *part_offset = reinterpret_cast<R_xlen_t *>(R_alloc(unit_count, sizeof(R_xlen_t)));
  R_xlen_t offset = 0;
  for (int p = 0; p < unit_count; ++p) {
    part_offset[p] = offset;
    if (state.parts[p].count > 0)
      std::memcpy(kept + offset, state.parts[p].distinct, state.parts[p].count * sizeof(SEXP));
    offset += state.parts[p].count;
  }
  korvane::parallel_chunks(local_total, 1 << 16, [&](R_xlen_t begin, R_xlen_t end, int) {
    for (R_xlen_t at = begin; at < end; ++at)
      local_rank[at] = static_cast<int>(part_offset[part_of(state.all_local[at], unit_count)] +
                                        state.part_number[at]);
  });
  // Strings marked as bytes equal no text, yet would tie here with text of
  // the same bytes: the general grouping, which compares forms by identity,
  // orders them.
  for (R_xlen_t g = 0; g < count && !state.ranks_bytes; ++g) {
    if (Rf_getCharCE(kept[g]) == CE_BYTES) {
      UNPROTECT(1);
      return R_NilValue;
    }
  }
  // The distinct strings in byte order of their key forms; strings whose
  // forms are equal (the same text in two encodings) share a rank.
  int *rank = reinterpret_cast<int *>(R_alloc(count > 0 ? count : 1, sizeof(int)));
  korvane::rank_by_bytes(kept, count, rank);
  korvane::parallel_chunks(local_total, 1 << 16, [&](R_xlen_t begin, R_xlen_t end, int) {
    for (R_xlen_t at = begin; at < end; ++at) local_rank[at] = rank[local_rank[at]];
  });
  // Each unit's local numbers straight to ranks.
  R_xlen_t *unit_offset = reinterpret_cast<R_xlen_t *>(R_alloc(unit_count, sizeof(R_xlen_t)));
  offset = 0;
  for (int k = 0; k < unit_count; ++k) {
    unit_offset[k] = offset;
    offset += state.units[k].count;
  }
  korvane::for_row_units(n, unit_count, [&](int k, R_xlen_t begin, R_xlen_t end) {
    const int *to_rank = local_rank + unit_offset[k];
    for (R_xlen_t r = begin; r < end; ++r)
      if (code[r] != NA_INTEGER) code[r] = to_rank[code[r]];
  });
  int highest = 0;
  for (R_xlen_t g = 0; g < count; ++g) highest = std::max(highest, rank[g]);
  record_code_range(codes, 1, highest);
  UNPROTECT(1);
  return codes;
}

}  // namespace

// See string_numbering.h.
void korvane::rank_by_bytes(const SEXP *strings, R_xlen_t count, int *rank) {
  BytePrefix *keys = reinterpret_cast<BytePrefix *>(R_alloc(count > 0 ? count : 1, sizeof(BytePrefix)));
  int session = -1;
  for (R_xlen_t g = 0; g < count; ++g) {
    int mark;
    const char *text = key_form_bytes(strings[g], session, mark);
    const std::size_t length = std::strlen(text);
    keys[g] = BytePrefix{big_endian_word(text, length, 0), big_endian_word(text, length, 8), text, length,
                         static_cast<int>(g), mark};
  }
  std::sort(keys, keys + count,
            [](const BytePrefix &a, const BytePrefix &b) { return compare_forms(a, b) < 0; });
  int next_rank = 0;
  for (R_xlen_t k = 0; k < count; ++k) {
    if (k == 0 || compare_forms(keys[k - 1], keys[k]) != 0) ++next_rank;
    rank[keys[k].id] = next_rank;
  }
}

namespace {

SEXP string_codes(SEXP x, R_xlen_t maxdistinct, bool ranks_bytes) {
  const R_xlen_t n = XLENGTH(x);
  if (n > INT_MAX) return R_NilValue;
  CallState state{};
  state.x = x;
  state.ranks_bytes = ranks_bytes;
  state.cap = std::min<R_xlen_t>(maxdistinct, n > 0 ? n : 1);
  state.unit_count = korvane::chunk_count(n, kMinRowsPerUnit);
  state.units = reinterpret_cast<UnitStrings *>(R_alloc(state.unit_count, sizeof(UnitStrings)));
  state.parts = reinterpret_cast<UnitStrings *>(R_alloc(state.unit_count, sizeof(UnitStrings)));
  for (int k = 0; k < state.unit_count; ++k) {
    new (&state.units[k]) UnitStrings();
    new (&state.parts[k]) UnitStrings();
  }
  return R_ExecWithCleanup(code_strings, &state, release_call, &state);
}

}  // namespace

extern "C" SEXP stringcodes(SEXP x, SEXP maxdistinct) {
  if (TYPEOF(x) != STRSXP || TYPEOF(maxdistinct) != INTSXP || XLENGTH(maxdistinct) != 1 ||
      INTEGER(maxdistinct)[0] < 1)
    KORVANE_INTERNAL_ERROR("stringcodes: x must be a character vector and maxdistinct a "
                           "positive count");
  return string_codes(x, INTEGER(maxdistinct)[0], false);
}

// A character key column's cells as base order() sorts them: its key forms
// (never the column itself, so that the list of cells holds no column of
// the table), or,
// when some form is marked as bytes or is a native string that is not
// ASCII, the forms as integers in their key order. Radix order ranks the
// distinct strings it meets by strcmp alone, so forms that differ only in
// their marks (text, and bytes that spell it) tie there, and the order
// between them (or their rows' interleaving by the next key column) would
// change from one call to the next. Whether any form is marked is found in
// the pass that finds the forms: a key without such strings, the common
// case, costs no pass more than its forms.
extern "C" SEXP stringordercells(SEXP x) {
  if (TYPEOF(x) != STRSXP) KORVANE_INTERNAL_ERROR("stringordercells: x must be a character vector");
  bool marked = false;
  SEXP forms = PROTECT(korvane::key_forms_noting(x, &marked));
  SEXP cells = marked ? string_codes(forms, XLENGTH(forms), true) : R_NilValue;
  // Forms made here are held by nothing else; the column itself is copied.
  if (cells == R_NilValue) cells = forms == x ? copy(forms) : forms;
  UNPROTECT(1);
  return cells;
}

// The 1-based position of each of x's forms in table's first holding it, NA
// where table has none; with missingmatches FALSE a missing string matches
// nothing.
extern "C" SEXP formmatch(SEXP x, SEXP table, SEXP missingmatches) {
  if (TYPEOF(x) != STRSXP || TYPEOF(table) != STRSXP || XLENGTH(table) > INT_MAX ||
      TYPEOF(missingmatches) != LGLSXP || XLENGTH(missingmatches) != 1)
    KORVANE_INTERNAL_ERROR("formmatch: x and table must be character vectors (table of at most "
                           "INT_MAX strings) and missingmatches TRUE or FALSE");
  const R_xlen_t n = XLENGTH(x), m = XLENGTH(table);
  const bool missing_matches = LOGICAL(missingmatches)[0] == TRUE;
  // Everything that may raise comes before the tables' malloc.
  SEXP found = PROTECT(Rf_allocVector(INTSXP, n));
  const SEXP *probes = STRING_PTR_RO(x);
  const SEXP *held = STRING_PTR_RO(table);
  int *first_at = reinterpret_cast<int *>(R_alloc(m > 0 ? m : 1, sizeof(int)));
  UnitStrings forms;
  bool failed = !grow_table(forms);
  for (R_xlen_t k = 0; k < m && !failed; ++k) {
    const R_xlen_t before = forms.count;
    const int id = find_or_add(forms, held[k], m);
    failed = id < 0;
    if (!failed && forms.count > before) first_at[id] = static_cast<int>(k + 1);
  }
  int *at = INTEGER(found);
  for (R_xlen_t r = 0; r < n && !failed; ++r) {
    const int id = probes[r] == NA_STRING && !missing_matches ? -1 : find_string(forms, probes[r]);
    at[r] = id < 0 ? NA_INTEGER : first_at[id];
  }
  release(&forms, 1);
  if (failed) Rf_error("out of memory matching %lld strings of a key", static_cast<long long>(m));
  UNPROTECT(1);
  return found;
}

extern "C" SEXP wholenumbercodes(SEXP x) {
  if (TYPEOF(x) != REALSXP) KORVANE_INTERNAL_ERROR("wholenumbercodes: x must be a double vector");
  const R_xlen_t n = XLENGTH(x);
  const double *value = REAL(x);
  SEXP codes = PROTECT(korvane::alloc_to_fill(INTSXP, n));
  int *code = INTEGER(codes);
  // Per unit: whether some value is not a whole number in range (NaN that is
  // not NA counts, since it would be merged with NA).
  const int unit_count = korvane::chunk_count(n, kMinRowsPerUnit);
  unsigned char *declined = reinterpret_cast<unsigned char *>(R_alloc(unit_count, 1));
  int *low = reinterpret_cast<int *>(R_alloc(unit_count, sizeof(int)));
  int *high = reinterpret_cast<int *>(R_alloc(unit_count, sizeof(int)));
  std::memset(declined, 0, unit_count);
  korvane::for_row_units(n, unit_count, [&](int k, R_xlen_t begin, R_xlen_t end) {
    int lo = INT_MAX, hi = INT_MIN;
    for (R_xlen_t r = begin; r < end; ++r) {
      const double v = value[r];
      if (v >= -2147483647.0 && v <= 2147483647.0 && v == static_cast<double>(static_cast<int>(v))) {
        const int whole = static_cast<int>(v);
        code[r] = whole;
        lo = std::min(lo, whole);
        hi = std::max(hi, whole);
      } else if (korvane::KeyReal::missing_rank(v) == 0) {
        code[r] = NA_INTEGER;
      } else {
        declined[k] = 1;
        return;
      }
    }
    low[k] = lo;
    high[k] = hi;
  });
  int lo = INT_MAX, hi = INT_MIN;
  for (int k = 0; k < unit_count; ++k) {
    if (declined[k]) {
      UNPROTECT(1);
      return R_NilValue;
    }
    lo = std::min(lo, low[k]);
    hi = std::max(hi, high[k]);
  }
  record_code_range(codes, lo, hi);
  UNPROTECT(1);
  return codes;
}
