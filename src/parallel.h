// The one way this library runs work on several threads. Every threaded loop
// goes through parallel_chunks() or parallel_items(): they size the team from
// the amount of work (so small inputs stay on one thread), the user's setting
// (korvane_threads(), option korvane.threads, KORVANE_THREADS) and the
// machine (cores already busy with other work are left to it). Bodies must
// not touch the R API and must give the same result on any number of
// threads. Builds without OpenMP: everything runs inline.
#ifndef KORVANE_PARALLEL_H
#define KORVANE_PARALLEL_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace korvane {

// No team grows past this, whatever the setting: the library's loops are
// bound by memory long before.
constexpr int kMaxTeam = 256;

// The most threads a call may use, as the user set it (at least 1).
int thread_limit();

// Threads for `work` units when each thread should get at least
// `min_work_per_thread` of them: 1 for small work, never above the limit, and
// never more than the cores that other processes leave idle.
int team_size(R_xlen_t work, R_xlen_t min_work_per_thread);

// Called by the master thread when a team of `team` threads has finished: the
// workers wait a moment before they sleep, and the load reading discounts them
// for that long so that one call does not shrink the next one's team.
void note_team_finished(int team);

// Splits [0, n) into one contiguous chunk per thread and runs
// body(begin, end, thread) for each. Chunks depend on the team size only, so
// a body whose result depends on chunk boundaries must combine in chunk order.
// The team size can change from one call to the next (the machine's load
// does): a computation in several passes that must cut its work the same way
// in each fixes its chunks with chunk_count() and runs them as items.
template <class Body>
void parallel_chunks(R_xlen_t n, R_xlen_t min_work_per_thread, Body &&body) {
  if (n <= 0) return;
#ifdef _OPENMP
  const int team = team_size(n, min_work_per_thread);
  if (team > 1) {
#pragma omp parallel num_threads(team)
    {
      const int t = omp_get_thread_num();
      const int size = omp_get_num_threads();
      const R_xlen_t begin = static_cast<R_xlen_t>((static_cast<double>(n) * t) / size);
      const R_xlen_t end = t + 1 == size ? n : static_cast<R_xlen_t>((static_cast<double>(n) * (t + 1)) / size);
      body(begin, end, t);
    }
    note_team_finished(team);
    return;
  }
#else
  (void)min_work_per_thread;
#endif
  body(R_xlen_t(0), n, 0);
}

// Runs body(k) for every item k below n, handed out to threads in small
// blocks (for items of uneven cost: columns, groups).
template <class Body>
void parallel_items(R_xlen_t n, R_xlen_t min_items_per_thread, Body &&body) {
  if (n <= 0) return;
#ifdef _OPENMP
  const int team = team_size(n, min_items_per_thread);
  if (team > 1) {
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (R_xlen_t k = 0; k < n; ++k) body(k);
    note_team_finished(team);
    return;
  }
#else
  (void)min_items_per_thread;
#endif
  for (R_xlen_t k = 0; k < n; ++k) body(k);
}

// Splits rows into `units` fixed ranges and runs body(unit, begin, end) for
// each on the threads. The ranges depend on `units` only, never on how many
// threads the host hands out, so two passes see the same rows per unit and
// scratch sized for `units` is never outgrown.
template <class Body>
void for_row_units(R_xlen_t nrow, int units, Body &&body) {
  parallel_chunks(units, 1, [&](R_xlen_t first, R_xlen_t last, int) {
    for (R_xlen_t u = first; u < last; ++u) {
      const R_xlen_t begin = static_cast<R_xlen_t>(static_cast<double>(nrow) * u / units);
      const R_xlen_t end = u + 1 == units ? nrow
          : static_cast<R_xlen_t>(static_cast<double>(nrow) * (u + 1) / units);
      body(static_cast<int>(u), begin, end);
    }
  });
}

// The team parallel_chunks() would use, for callers that size per-thread
// scratch before the loop (and then run it with for_row_units(), since the
// next call to parallel_chunks() may read the load anew).
inline int chunk_count(R_xlen_t n, R_xlen_t min_work_per_thread) {
  return n <= 0 ? 1 : team_size(n, min_work_per_thread);
}

}  // namespace korvane

#endif
