// keysearch: the rows of a keyed table that each row of a probe table
// matches, over key columns of every kind the compare kernel knows, with the
// last key column optionally rolling forward, backward, to the nearest row
// or within the key's range, no further than a distance limit. Key columns
// are narrowed one at a time over all probes, each probe independent of the
// others, so the probes are split over threads; on a large table the first
// column is searched window by window of x (see find_windows).
#include "batch_search.h"
#include "errors.h"
#include "key_compare.h"
#include "parallel.h"

#include <climits>

namespace {

constexpr R_xlen_t kProbesPerThread = 2048;
// Probes whose searches step side by side (see lower_bounds).
constexpr int kBatch = 16;

enum Roll { kRollNone = 0, kRollForward = 1, kRollBackward = 2, kRollNearest = 3,
            kRollWithin = 4 };

// The first position in [lo, hi) whose cell does not sort before v (hi if
// none), for count <= kBatch probes at once (see batch_search.h).
template <class Kernel>
inline void lower_bounds(const typename Kernel::Cell *x, const R_xlen_t *lo,
                         const R_xlen_t *hi, const typename Kernel::Cell *v,
                         R_xlen_t *at, int count) {
  korvane::Bisection<R_xlen_t> search[kBatch];
  for (int g = 0; g < count; ++g) search[g] = {lo[g] - 1, hi[g], -1};
  korvane::lower_bounds_side_by_side<kBatch>(
      search, count, [x](int, R_xlen_t mid) { return x[mid]; },
      [v](int g, const typename Kernel::Cell &cell) { return Kernel::compare(cell, v[g]) < 0; });
  for (int g = 0; g < count; ++g) at[g] = search[g].upper;
}

// The end of the run of cells equal to x[from] = v within [from, hi):
// galloping, because runs are short next to the table.
template <class Kernel>
inline R_xlen_t run_end(const typename Kernel::Cell *x, R_xlen_t from, R_xlen_t hi,
                        typename Kernel::Cell v) {
  R_xlen_t inside = from, step = 1;
  while (inside + step < hi && Kernel::equal(x[inside + step], v)) {
    inside += step;
    step *= 2;
  }
  R_xlen_t outside = inside + step < hi ? inside + step : hi;
  while (outside - inside > 1) {
    const R_xlen_t mid = inside + (outside - inside) / 2;
    if (Kernel::equal(x[mid], v)) inside = mid; else outside = mid;
  }
  return outside;
}

struct SearchState {
  R_xlen_t *lo, *hi;  // each probe's candidate rows [lo, hi); lo < 0 once it missed
};

// Settles one probe once its lower bound `at` in [lo, hi) is known: the run
// of equal cells, a roll to a neighbour, or a miss.
template <class Kernel>
inline void finish_probe(const typename Kernel::Cell *x, R_xlen_t r, R_xlen_t lo,
                         R_xlen_t hi, typename Kernel::Cell v, R_xlen_t at,
                         bool last_column, int roll, double limit, SearchState state) {
  if (at < hi && Kernel::equal(x[at], v)) {
    state.lo[r] = at;
    state.hi[r] = run_end<Kernel>(x, at, hi, v);
    return;
  }
  R_xlen_t chosen = -1;
  if (last_column && roll != kRollNone) {
    const bool has_before = at > lo && !Kernel::missing(x[at - 1]);
    const bool has_after = at < hi && !Kernel::missing(x[at]);
    const double back = has_before ? Kernel::distance(x[at - 1], v) : R_PosInf;
    const double ahead = has_after ? Kernel::distance(v, x[at]) : R_PosInf;
    const bool before_ok = has_before && back <= limit;
    const bool after_ok = has_after && ahead <= limit;
    switch (roll) {
      case kRollForward: if (before_ok) chosen = at - 1; break;
      case kRollWithin: if (before_ok && at < hi) chosen = at - 1; break;
      case kRollBackward: if (after_ok) chosen = at; break;
      case kRollNearest:
        if (before_ok && (!after_ok || back <= ahead)) chosen = at - 1;
        else if (after_ok) chosen = at;
        break;
    }
  }
  if (chosen < 0) {
    state.lo[r] = -1;
  } else {
    state.lo[r] = chosen;
    state.hi[r] = chosen + 1;
  }
}

// On a key column much larger than the cache, a probe's bisection misses the
// cache at nearly every step. The first column is therefore searched in two
// levels: every kSplitStride-th cell of x (a sample small enough to stay in
// cache) places each probe in one window of x, and the probes are visited
// window by window, so that probes searching the same window follow one
// another and find its cells in cache. A probe's lower bound is the same
// either way; only the order the probes are visited in changes.
constexpr R_xlen_t kSplitStride = 1024;
constexpr R_xlen_t kMinSplitRows = R_xlen_t(1) << 18;
constexpr R_xlen_t kMinSplitProbes = 4096;

struct Windows {
  const int *visit = nullptr;   // probes in window order
  const int *window = nullptr;  // each probe's window
  R_xlen_t count = 0;           // windows: window w is rows [w*stride, (w+1)*stride)
  R_xlen_t rows = 0;            // of x
};

// Each probe's window, by a search of the sample, and the probes in window
// order by a counting sort. Native memory only; the caller allocates.
template <class Kernel>
Windows find_windows(const typename Kernel::Cell *x, R_xlen_t nx,
                     const typename Kernel::Cell *probe, R_xlen_t ni, int *window,
                     int *visit, R_xlen_t *count_at, typename Kernel::Cell *sample) {
  using Cell = typename Kernel::Cell;
  Windows w;
  w.count = (nx + kSplitStride - 1) / kSplitStride;
  w.rows = nx;
  // Sample j is x[(j + 1) * stride - 1], the last row of window j, copied
  // side by side (read in place, each would sit on a page of its own); a
  // probe's window is the number of samples before it.
  const R_xlen_t samples = w.count - 1;
  for (R_xlen_t j = 0; j < samples; ++j) sample[j] = x[(j + 1) * kSplitStride - 1];
  korvane::parallel_chunks(ni, kProbesPerThread, [&](R_xlen_t begin, R_xlen_t end, int) {
    R_xlen_t los[kBatch], his[kBatch], ats[kBatch];
    for (int g = 0; g < kBatch; ++g) los[g] = 0, his[g] = samples;
    for (R_xlen_t r0 = begin; r0 < end; r0 += kBatch) {
      const int count = end - r0 < kBatch ? static_cast<int>(end - r0) : kBatch;
      lower_bounds<Kernel>(sample, los, his, probe + r0, ats, count);
      for (int g = 0; g < count; ++g) window[r0 + g] = static_cast<int>(ats[g]);
    }
  });
  for (R_xlen_t b = 0; b <= w.count; ++b) count_at[b] = 0;
  for (R_xlen_t r = 0; r < ni; ++r) ++count_at[window[r] + 1];
  for (R_xlen_t b = 1; b <= w.count; ++b) count_at[b] += count_at[b - 1];
  for (R_xlen_t r = 0; r < ni; ++r) visit[count_at[window[r]]++] = static_cast<int>(r);
  w.visit = visit;
  w.window = window;
  return w;
}

// Narrows every live probe's range by one key column. On the last column a
// probe without an equal row may roll to one neighbour. With windows (first
// column only, where every range is the whole of x), probes are visited in
// window order and each bisection starts from its window.
template <class Kernel>
void narrow(const void *xcells, const void *icells, R_xlen_t ni, bool last_column,
            int roll, double limit, SearchState state, const unsigned char *settled,
            const Windows &windows) {
  using Cell = typename Kernel::Cell;
  const Cell *x = static_cast<const Cell *>(xcells);
  const Cell *probe = static_cast<const Cell *>(icells);
  korvane::parallel_chunks(ni, kProbesPerThread, [&](R_xlen_t begin, R_xlen_t end, int) {
    R_xlen_t rows[kBatch], los[kBatch], his[kBatch], ats[kBatch];
    R_xlen_t from[kBatch], to[kBatch];
    Cell values[kBatch];
    for (R_xlen_t next = begin; next < end;) {
      // The next live probes, up to a batch of them.
      int count = 0;
      for (; next < end && count < kBatch; ++next) {
        if (windows.visit) {
          // Every range is the whole of x here, so only the probe is read.
          const R_xlen_t r = windows.visit[next];
          const Cell v = probe[r];
          if (Kernel::missing(v)) {
            state.lo[r] = -1;
            continue;
          }
          const R_xlen_t w = windows.window[r];
          rows[count] = r;
          los[count] = 0;
          his[count] = windows.rows;
          from[count] = w * kSplitStride;
          to[count] = w + 1 < windows.count ? (w + 1) * kSplitStride - 1 : windows.rows;
          values[count++] = v;
          continue;
        }
        if (state.lo[next] < 0 || (settled != nullptr && settled[next])) continue;
        if (Kernel::missing(probe[next])) {
          state.lo[next] = -1;
          continue;
        }
        rows[count] = next;
        los[count] = from[count] = state.lo[next];
        his[count] = to[count] = state.hi[next];
        values[count] = probe[next];
        ++count;
      }
      lower_bounds<Kernel>(x, from, to, values, ats, count);
      for (int g = 0; g < count; ++g)
        finish_probe<Kernel>(x, rows[g], los[g], his[g], values[g], ats[g], last_column,
                             roll, limit, state);
    }
  });
}

// The first key column of strings is matched through the host's string
// cache: equal strings are one CHARSXP, so each distinct string of x is
// marked with its run in its scratch slot (TRUELENGTH, as a negative number;
// the host's own values there are never negative and are put back after),
// and each probe reads its run off its own CHARSXP. Probes that hit are
// settled; the others are left for the binary search only when they may
// still roll, else they miss. Returns the settled flags.
unsigned char *match_strings_by_cache(const SEXP *x, R_xlen_t nx, const SEXP *probe,
                                      R_xlen_t ni, bool may_roll, SearchState state) {
  R_xlen_t runs = nx > 0 ? 1 : 0;
  for (R_xlen_t r = 1; r < nx; ++r) runs += x[r] != x[r - 1];
  // Every allocation comes before the first slot is written.
  R_xlen_t *run_start = reinterpret_cast<R_xlen_t *>(R_alloc(runs + 1, sizeof(R_xlen_t)));
  SEXP *distinct = reinterpret_cast<SEXP *>(R_alloc(runs > 0 ? runs : 1, sizeof(SEXP)));
  unsigned char *settled = reinterpret_cast<unsigned char *>(R_alloc(ni > 0 ? ni : 1, 1));
  R_xlen_t at = 0;
  for (R_xlen_t r = 0; r < nx; ++r)
    if (r == 0 || x[r] != x[r - 1]) {
      run_start[at] = r;
      distinct[at++] = x[r];
    }
  run_start[runs] = nx;
  const korvane::ScratchSlotRecord saved = korvane::record_scratch_slots(distinct, runs);
  // A string repeated in separate runs would mean x is not sorted; the
  // caller checked that it is, so each string has one run.
  for (R_xlen_t u = 0; u < runs; ++u) korvane::set_scratch_slot(distinct[u], -(u + 1));
  for (R_xlen_t r = 0; r < ni; ++r) {
    settled[r] = 0;
    if (state.lo[r] < 0) continue;
    const SEXP v = probe[r];
    const R_xlen_t mark = v == NA_STRING ? 0 : korvane::scratch_slot(v);
    if (mark < 0 && -mark <= runs && distinct[-mark - 1] == v) {
      state.lo[r] = run_start[-mark - 1];
      state.hi[r] = run_start[-mark];
      settled[r] = 1;
    } else if (!may_roll || v == NA_STRING) {
      state.lo[r] = -1;
    }
  }
  for (R_xlen_t u = 0; u < runs; ++u) korvane::set_scratch_slot(distinct[u], 0);
  korvane::restore_scratch_slots(saved);
  return settled;
}

SEXP key_list_column(SEXP table, R_xlen_t c, const char *what, int kind) {
  SEXP column = VECTOR_ELT(table, c);
  if (!korvane::key_storage_fits(column, kind))
    KORVANE_INTERNAL_ERROR("keysearch: column %lld of %s is of type '%s', which kind code %d does not describe",
                           static_cast<long long>(c + 1), what, Rf_type2char(TYPEOF(column)), kind);
  return column;
}

}  // namespace

// The R side (key_lookup) builds every argument and checks what a user can
// get wrong, so a refused argument here is a fault of the library itself.
// icols, xcols: lists of probe and key columns, pair by pair of one storage
// type (the R side converts); x's columns are in key order. kinds: one kind
// code per pair. roll: 0 none, 1 forward, 2 backward, 3 nearest, 4 within.
// rolllimit: the largest distance a roll may reach. Returns list(first,
// last): 1-based rows of x for each probe row, 0 where nothing matched.
extern "C" SEXP keysearch(SEXP icols, SEXP xcols, SEXP kinds, SEXP roll,
                          SEXP rolllimit) {
  if (TYPEOF(icols) != VECSXP || TYPEOF(xcols) != VECSXP || XLENGTH(icols) == 0 ||
      XLENGTH(icols) != XLENGTH(xcols))
    KORVANE_INTERNAL_ERROR("keysearch: icols and xcols must be lists of equal length, at least 1");
  const R_xlen_t k = XLENGTH(icols);
  if (TYPEOF(kinds) != INTSXP || XLENGTH(kinds) != k)
    KORVANE_INTERNAL_ERROR("keysearch: kinds must be an integer vector with one code per key column");
  if (TYPEOF(roll) != INTSXP || XLENGTH(roll) != 1 || INTEGER(roll)[0] < kRollNone ||
      INTEGER(roll)[0] > kRollWithin)
    KORVANE_INTERNAL_ERROR("keysearch: roll must be one integer code from 0 to 4");
  if (TYPEOF(rolllimit) != REALSXP || XLENGTH(rolllimit) != 1 ||
      std::isnan(REAL(rolllimit)[0]) || REAL(rolllimit)[0] < 0)
    KORVANE_INTERNAL_ERROR("keysearch: rolllimit must be one number, 0 or more");
  const int *kind = INTEGER(kinds);
  const R_xlen_t ni = Rf_xlength(VECTOR_ELT(icols, 0));
  const R_xlen_t nx = Rf_xlength(VECTOR_ELT(xcols, 0));
  if (ni > INT_MAX || nx > INT_MAX)
    KORVANE_INTERNAL_ERROR("keysearch: at most %d rows can be searched", INT_MAX);
  const void **icells = reinterpret_cast<const void **>(R_alloc(k, sizeof(void *)));
  const void **xcells = reinterpret_cast<const void **>(R_alloc(k, sizeof(void *)));
  for (R_xlen_t c = 0; c < k; ++c) {
    if (kind[c] < korvane::kKind32 || kind[c] > korvane::kKindString)
      KORVANE_INTERNAL_ERROR("keysearch: kind code %d of column %lld is unknown", kind[c],
                             static_cast<long long>(c + 1));
    SEXP ic = key_list_column(icols, c, "icols", kind[c]);
    SEXP xc = key_list_column(xcols, c, "xcols", kind[c]);
    if (XLENGTH(ic) != ni || XLENGTH(xc) != nx)
      KORVANE_INTERNAL_ERROR("keysearch: column %lld differs in length from column 1",
                             static_cast<long long>(c + 1));
    // ALTREP columns are materialised here, before any thread runs.
    icells[c] = korvane::key_cells(ic, kind[c]);
    xcells[c] = korvane::key_cells(xc, kind[c]);
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP first = korvane::alloc_to_fill(INTSXP, ni);
  SET_VECTOR_ELT(result, 0, first);
  SEXP last = korvane::alloc_to_fill(INTSXP, ni);
  SET_VECTOR_ELT(result, 1, last);
  SearchState state;
  state.lo = reinterpret_cast<R_xlen_t *>(R_alloc(ni > 0 ? ni : 1, sizeof(R_xlen_t)));
  state.hi = reinterpret_cast<R_xlen_t *>(R_alloc(ni > 0 ? ni : 1, sizeof(R_xlen_t)));
  for (R_xlen_t r = 0; r < ni; ++r) {
    state.lo[r] = nx > 0 ? 0 : -1;
    state.hi[r] = nx;
  }
  const int roll_code = INTEGER(roll)[0];
  const double limit = REAL(rolllimit)[0];
  for (R_xlen_t c = 0; c < k; ++c) {
    const unsigned char *settled = nullptr;
    if (c == 0 && kind[0] == korvane::kKindString && ni > 0 && nx > 0) {
      settled = match_strings_by_cache(static_cast<const SEXP *>(xcells[0]), nx,
                                       static_cast<const SEXP *>(icells[0]), ni,
                                       k == 1 && roll_code != kRollNone, state);
    }
    korvane::with_key_kernel(kind[c], [&](auto kernel) {
      using Kernel = decltype(kernel);
      Windows windows;
      if (c == 0 && kind[0] != korvane::kKindString && nx >= kMinSplitRows &&
          ni >= kMinSplitProbes) {
        int *window = reinterpret_cast<int *>(R_alloc(ni, sizeof(int)));
        int *visit = reinterpret_cast<int *>(R_alloc(ni, sizeof(int)));
        R_xlen_t *count_at = reinterpret_cast<R_xlen_t *>(
            R_alloc((nx + kSplitStride - 1) / kSplitStride + 1, sizeof(R_xlen_t)));
        using Cell = typename Kernel::Cell;
        Cell *sample = reinterpret_cast<Cell *>(
            R_alloc((nx + kSplitStride - 1) / kSplitStride, sizeof(Cell)));
        windows = find_windows<Kernel>(static_cast<const Cell *>(xcells[0]), nx,
                                       static_cast<const Cell *>(icells[0]), ni, window,
                                       visit, count_at, sample);
      }
      narrow<Kernel>(xcells[c], icells[c], ni, c == k - 1, roll_code, limit, state, settled,
                     windows);
      return 0;
    });
  }
  int *f = INTEGER(first), *l = INTEGER(last);
  for (R_xlen_t r = 0; r < ni; ++r) {
    const bool hit = state.lo[r] >= 0;
    f[r] = hit ? static_cast<int>(state.lo[r] + 1) : 0;
    l[r] = hit ? static_cast<int>(state.hi[r]) : 0;
  }
  UNPROTECT(1);
  return result;
}
