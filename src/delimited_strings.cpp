// Making the strings of a text column's rows, then giving back the pages of
// their references.
#include "delimited_strings.h"

#include <sys/mman.h>
#include <unistd.h>

namespace korvane {
namespace delimited {
namespace reader {

// Makes the strings of text column k's rows from its strings so far up to
// `to`, then gives back the whole pages of their references. False (the job
// failed) when a cell cannot be a string.
bool make_strings(Job &job, int k, std::int64_t to) {
  Column &c = job.columns[k];
  const std::int64_t from = c.strings_made;
  if (to <= from) return true;
  SEXP v = VECTOR_ELT(job.result, c.out);
  StringRef *refs = static_cast<StringRef *>(c.cells) + from;
  const std::int64_t n = to - from;
  korvane::mark_repeated_cells(refs, n, job.base);
  for (std::int64_t i = 0; i < n; ++i) {
    const StringRef &r = refs[i];
    if (holds_nul(job, k, r)) return false;
    SET_STRING_ELT(v, static_cast<R_xlen_t>(from + i),
                   r.flags & korvane::kCellRepeat ? STRING_ELT(v, static_cast<R_xlen_t>(from + r.offset))
                                                  : make_string(job, r));
    if ((i & 0xfffff) == 0xfffff) R_CheckUserInterrupt();
  }
  c.strings_made = to;
  if (c.mapped) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(c.cells);
    const std::uintptr_t first = (at + from * sizeof(StringRef) + page - 1) / page * page;
    const std::uintptr_t last = (at + to * sizeof(StringRef)) / page * page;
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
  }
  return true;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
