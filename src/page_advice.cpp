// Large vectors that a kernel is about to fill: asked of the operating system
// in huge pages where it offers them on request. A fresh block of tens of MB
// otherwise takes one page fault per 4 KiB on first touch, which on some
// hosts costs as much as the kernel's own work over the block; with 2 MiB
// pages the same block takes a few dozen. The advice changes no contents and
// no ownership, only how the untouched pages will be backed.
#include "korvane.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvane {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
// Below this the block holds at most a huge page or two, not worth a call.
constexpr std::size_t kAdviceFloor = std::size_t(8) << 20;
}  // namespace

void advise_large_pages(void *data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kAdviceFloor) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  // Only whole huge pages inside the block: the advice never reaches memory
  // that belongs to a neighbour. A refusal (an old kernel) is harmless.
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

SEXP alloc_to_fill(SEXPTYPE type, R_xlen_t n) {
  SEXP x = Rf_allocVector(type, n);
  // Character vectors and lists come back already written (every cell set),
  // so only vectors of plain cells have untouched pages to advise.
  std::size_t width = 0;
  switch (type) {
    case INTSXP: case LGLSXP: width = sizeof(int); break;
    case REALSXP: width = sizeof(double); break;
    case CPLXSXP: width = sizeof(Rcomplex); break;
    case RAWSXP: width = 1; break;
    default: return x;
  }
  advise_large_pages(DATAPTR(x), static_cast<std::size_t>(n) * width);
  return x;
}

}  // namespace korvane
