// The thread limit behind parallel.h: held here, set from R (korvane_threads())
// through the setthreads entry point, and the team sizing every loop uses.
#include "parallel.h"

#include <algorithm>

namespace {
// 0 until R sets it: then the OpenMP default, which honours OMP_NUM_THREADS
// and OMP_THREAD_LIMIT.
int user_thread_limit = 0;
}  // namespace

namespace korvane {

int thread_limit() {
  int limit = user_thread_limit;
#ifdef _OPENMP
  if (limit <= 0) limit = omp_get_max_threads();
  limit = std::min(limit, omp_get_thread_limit());
#else
  limit = 1;
#endif
  return std::max(1, limit);
}

int team_size(R_xlen_t work, R_xlen_t min_work_per_thread) {
  if (min_work_per_thread < 1) min_work_per_thread = 1;
  const R_xlen_t by_work = work / min_work_per_thread;
  if (by_work <= 1) return 1;
  return static_cast<int>(std::min<R_xlen_t>(by_work, thread_limit()));
}

}  // namespace korvane

// setthreads(n): n >= 1 sets the limit, 0 returns to the default; returns the
// limit in force before the call.
extern "C" SEXP setthreads(SEXP n) {
  const int previous = korvane::thread_limit();
  if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER ||
      INTEGER(n)[0] < 0)
    Rf_error("setthreads: n must be one non-negative integer");
  user_thread_limit = INTEGER(n)[0];
  return Rf_ScalarInteger(previous);
}
