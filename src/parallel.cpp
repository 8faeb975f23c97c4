// The thread limit behind parallel.h, set from R (korvane_threads()) through
// the setthreads entry point, and the team sizing every loop uses: the work,
// the limit, and how many of the machine's cores other processes leave idle.
//
// The load matters more than anything else here. With every core busy, a team
// that waits at a barrier for a thread the scheduler has not run yet waits a
// whole time slice: 15 threads on a machine loaded to 10-14 made a row
// reorder 15 times slower than one thread. So the team never exceeds the
// idle cores, read from the count of runnable tasks in /proc/loadavg (one
// small read, reused for a few milliseconds).
#include "parallel.h"
#include "errors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// 0 until R sets it: then the OpenMP default, which honours OMP_NUM_THREADS
// and OMP_THREAD_LIMIT.
std::atomic<int> user_thread_limit{0};

// A forked child (parallel::mclapply) inherits the parent's OpenMP state but
// not its threads; a team started there can hang, so the child stays on one.
std::atomic<bool> in_forked_child{false};

// Whether the team is held to the idle cores; the tests switch it off to
// reach several threads on a busy machine.
std::atomic<bool> load_aware{true};

// A reading of the runnable tasks is reused this long: a read costs a few
// microseconds, less than any loop worth threading, but calls come in loops.
constexpr long long kLoadReadingLifeNs = 10 * 1000 * 1000;
// After a team finishes, its workers keep running while they wait for the
// next one (about 10 ms with libgomp's default policy on the machines
// measured) and show up as runnable tasks meanwhile.
constexpr long long kWorkerSpinNs = 30 * 1000 * 1000;

// Times on the steady clock; 0 stands for never.
std::atomic<long long> load_read_at{0};
std::atomic<int> load_running{0};
std::atomic<long long> team_finished_at{0};
std::atomic<int> last_team{1};
// Teams of more than one thread run since the library was loaded.
std::atomic<long long> teams_started{0};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#ifdef __linux__
// The first line of a small system file into text; false when unreadable.
bool read_first_line(const char *path, char *text, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, text, size - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// The CPUs a container's quota grants (quota over period, rounded up), or 0
// when there is no quota: a container may see every core of its host while
// the scheduler lets it run on a few, and a team sized from the cores would
// then wait on itself. cgroup v2's cpu.max ("max 100000" or "200000
// 100000"), else v1's cfs files.
int quota_cpus() {
  char text[128];
  long long quota = -1, period = 0;
  if (read_first_line("/sys/fs/cgroup/cpu.max", text, sizeof text)) {
    if (std::strncmp(text, "max", 3) == 0) return 0;
    if (std::sscanf(text, "%lld %lld", &quota, &period) != 2) return 0;
  } else {
    char second[128];
    if (!read_first_line("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", text, sizeof text) ||
        !read_first_line("/sys/fs/cgroup/cpu/cpu.cfs_period_us", second, sizeof second) ||
        std::sscanf(text, "%lld", &quota) != 1 || std::sscanf(second, "%lld", &period) != 1)
      return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>((quota + period - 1) / period);
}
#endif

// Cores this process may run on (its affinity mask, held to a container's
// CPU quota), read once.
int usable_cores() {
  static const int cores = [] {
    int n = 0;
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
#endif
#ifdef _OPENMP
    if (n <= 0) n = omp_get_num_procs();
#endif
#ifdef __linux__
    const int granted = quota_cpus();
    if (granted > 0 && (n <= 0 || granted < n)) n = granted;
#endif
    return std::max(1, n);
  }();
  return cores;
}

// Runnable tasks on the machine, this thread included; -1 when unknown.
int read_running_tasks() {
#ifdef __linux__
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  // "0.96 0.46 0.18 2/257 5729": the fourth field is running/total.
  const char *p = text;
  for (int spaces = 0; *p && spaces < 3; ++p)
    if (*p == ' ') ++spaces;
  int running = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    running = running * 10 + (*p - '0');
    digits = true;
  }
  return digits && *p == '/' ? running : -1;
#else
  return -1;
#endif
}

// Cores that no other process is running on right now.
int idle_cores() {
  const long long now = now_ns();
  int running = load_running.load(std::memory_order_relaxed);
  const long long read_at = load_read_at.load(std::memory_order_relaxed);
  if (read_at == 0 || now - read_at > kLoadReadingLifeNs) {
    running = read_running_tasks();
    load_running.store(running, std::memory_order_relaxed);
    load_read_at.store(now, std::memory_order_relaxed);
  }
  const int cores = usable_cores();
  if (running < 0) return cores;
  int elsewhere = running - 1;
  const long long finished_at = team_finished_at.load(std::memory_order_relaxed);
  if (finished_at != 0 && now - finished_at < kWorkerSpinNs)
    elsewhere -= last_team.load(std::memory_order_relaxed) - 1;
  return std::max(1, cores - std::max(0, elsewhere));
}

#if !defined(_WIN32)
void mark_forked_child() { in_forked_child.store(true); }
[[maybe_unused]] const int fork_handler_installed =
    pthread_atfork(nullptr, nullptr, mark_forked_child);
#endif

}  // namespace

namespace korvane {

int thread_limit() {
  if (in_forked_child.load(std::memory_order_relaxed)) return 1;
  int limit = user_thread_limit.load(std::memory_order_relaxed);
#ifdef _OPENMP
  if (limit <= 0) limit = omp_get_max_threads();
  limit = std::min(limit, omp_get_thread_limit());
#else
  limit = 1;
#endif
  return std::max(1, std::min(limit, kMaxTeam));
}

int team_size(R_xlen_t work, R_xlen_t min_work_per_thread) {
  if (min_work_per_thread < 1) min_work_per_thread = 1;
  const R_xlen_t by_work = work / min_work_per_thread;
  if (by_work <= 1) return 1;
  int team = static_cast<int>(std::min<R_xlen_t>(by_work, thread_limit()));
  if (team > 1 && load_aware.load(std::memory_order_relaxed))
    team = std::min(team, idle_cores());
  return team;
}

void note_team_finished(int team) {
  teams_started.fetch_add(1, std::memory_order_relaxed);
  last_team.store(team, std::memory_order_relaxed);
  team_finished_at.store(now_ns(), std::memory_order_relaxed);
}

}  // namespace korvane

extern "C" {

// setthreads(n): n >= 1 sets the limit, 0 returns to the default; returns the
// limit in force before the call.
SEXP setthreads(SEXP n) {
  const int previous = korvane::thread_limit();
  if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER ||
      INTEGER(n)[0] < 0)
    KORVANE_INTERNAL_ERROR("setthreads: n must be one non-negative integer, "
                           "not %s of length %lld",
                           Rf_type2char(TYPEOF(n)),
                           static_cast<long long>(Rf_xlength(n)));
  user_thread_limit.store(INTEGER(n)[0]);
  return Rf_ScalarInteger(previous);
}

// forkedchild(flag): TRUE marks this process as a forked child, whose teams
// stay on one thread (the R side says so when the library is first loaded in
// a child, before which no fork handler of ours was installed); NULL leaves
// the mark. Returns whether the process was marked before the call.
SEXP forkedchild(SEXP flag) {
  const bool before = in_forked_child.load();
  if (flag != R_NilValue) {
    if (TYPEOF(flag) != LGLSXP || XLENGTH(flag) != 1 || LOGICAL(flag)[0] != TRUE)
      KORVANE_INTERNAL_ERROR("forkedchild: flag must be TRUE or NULL, not %s of length %lld",
                             Rf_type2char(TYPEOF(flag)),
                             static_cast<long long>(Rf_xlength(flag)));
    in_forked_child.store(true);
  }
  return Rf_ScalarLogical(before);
}

// threadsinfo(load_aware): TRUE or FALSE sets whether teams are held to the
// idle cores, NULL leaves it. Returns the limit, the usable cores, the cores
// idle now, and the number of teams of several threads run so far.
SEXP threadsinfo(SEXP aware) {
  if (aware != R_NilValue) {
    if (TYPEOF(aware) != LGLSXP || XLENGTH(aware) != 1 ||
        LOGICAL(aware)[0] == NA_LOGICAL)
      KORVANE_INTERNAL_ERROR("threadsinfo: load_aware must be TRUE, FALSE or "
                             "NULL, not %s of length %lld",
                             Rf_type2char(TYPEOF(aware)),
                             static_cast<long long>(XLENGTH(aware)));
    load_aware.store(LOGICAL(aware)[0] != 0);
  }
  SEXP info = PROTECT(Rf_allocVector(REALSXP, 4));
  REAL(info)[0] = korvane::thread_limit();
  REAL(info)[1] = usable_cores();
  REAL(info)[2] = idle_cores();
  REAL(info)[3] = static_cast<double>(teams_started.load());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char *labels[] = {"limit", "cores", "idle", "teams"};
  for (int k = 0; k < 4; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(info, R_NamesSymbol, names);
  UNPROTECT(2);
  return info;
}

}  // extern "C"
