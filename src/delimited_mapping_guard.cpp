// A mapped file that another program cuts short while it is read leaves
// pages of the mapping past the file's new end: touching one raises SIGBUS,
// which would end the R session. While a read holds its mapping, a SIGBUS
// handler puts a page of zeros where the missing one was, so that the scan
// (on whatever thread met it) carries on over bytes that no longer matter,
// and notes the fault; the read then fails with a message instead. A bus
// error anywhere else goes on to the handler that was there before (R's own,
// which reports it), as if this one had never been installed.
//
// The guard costs nothing while no page is missing: no check in the scan,
// only the handler's installation around the read.
#include "delimited_job.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace korvane {
namespace delimited {
namespace reader {

namespace {

// One range per read in progress: reads may nest (a progress function can
// start one), but never deeply.
constexpr int kGuardSlots = 16;

struct GuardedRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<int> faulted{0};
};

GuardedRange guarded[kGuardSlots];
// Installation and removal happen on R's main thread only, so these need no
// atomics; the handler reads the previous action, which is set before it is
// installed and kept until it is removed.
int guards_held = 0;
struct sigaction previous_action;
std::uintptr_t page_bytes = 4096;

void pass_on(int signal_number, siginfo_t *info, void *context) {
  if (previous_action.sa_flags & SA_SIGINFO) {
    previous_action.sa_sigaction(signal_number, info, context);
  } else if (previous_action.sa_handler == SIG_DFL || previous_action.sa_handler == SIG_IGN) {
    // The faulting access runs again on return and now meets the default
    // action, which ends the process as it would have without this handler.
    signal(signal_number, SIG_DFL);
  } else {
    previous_action.sa_handler(signal_number);
  }
}

void on_bus_error(int signal_number, siginfo_t *info, void *context) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardedRange &range : guarded) {
    if (at < range.begin.load(std::memory_order_acquire) || at >= range.end.load(std::memory_order_acquire))
      continue;
    void *page = reinterpret_cast<void *>(at & ~(page_bytes - 1));
    // mmap is a plain system call here, safe in a handler.
    if (mmap(page, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      range.faulted.store(1, std::memory_order_release);
      return;
    }
    break;
  }
  pass_on(signal_number, info, context);
}

bool install_handler() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_bytes = static_cast<std::uintptr_t>(page);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_bus_error;
  // On the alternate stack where the thread has one (R's main thread does,
  // for its own fault handlers), and other signals left as they are.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, &previous_action) == 0;
}

}  // namespace

int guard_mapping(const void *begin, std::size_t length) {
  if (guards_held == 0 && !install_handler()) return -1;
  for (int slot = 0; slot < kGuardSlots; ++slot) {
    GuardedRange &range = guarded[slot];
    if (range.end.load(std::memory_order_relaxed) != 0) continue;
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin);
    range.faulted.store(0, std::memory_order_relaxed);
    range.begin.store(from, std::memory_order_release);
    range.end.store(from + length, std::memory_order_release);
    ++guards_held;
    return slot;
  }
  if (guards_held == 0) sigaction(SIGBUS, &previous_action, nullptr);
  return -1;
}

bool mapping_faulted(int slot) {
  return slot >= 0 && guarded[slot].faulted.load(std::memory_order_acquire) != 0;
}

void unguard_mapping(int slot) {
  if (slot < 0) return;
  GuardedRange &range = guarded[slot];
  range.end.store(0, std::memory_order_release);
  range.begin.store(0, std::memory_order_release);
  if (--guards_held == 0) sigaction(SIGBUS, &previous_action, nullptr);
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
