// Releasing a delimited read's native memory and mapping, on every way out,
// and the allocations that raise when memory runs out.
#include "delimited_job.h"

#include <sys/mman.h>
#include <unistd.h>

namespace korvane {
namespace delimited {
namespace reader {

void free_references(Column &c) {
  if (c.mapped && c.cells) munmap(c.cells, c.mapped_bytes);
  else std::free(c.cells);
  c.cells = nullptr;
  c.mapped = false;
  c.mapped_bytes = 0;
}

void release_strings(Job &job) {
  if (!job.columns) return;
  for (int k = 0; k < job.ncol; ++k)
    if (job.columns[k].keep && job.columns[k].type == kString) free_references(job.columns[k]);
}

void release(Job &job) {
  release_strings(job);
  free_and_clear(job.columns);
  free_and_clear(job.header);
  free_and_clear(job.pieces);
  free_and_clear(job.needed_cells);
  free_and_clear(job.scratch);
  free_and_clear(job.na);
  free_and_clear(job.na_length);
  // Unguarded before it is unmapped: the range may be mapped anew by then.
  unguard_mapping(job.guard);
  job.guard = -1;
  if (job.map) munmap(job.map, job.map_length);
  job.map = nullptr;
  free_and_clear(job.copy);
  if (job.fd >= 0) close(job.fd);
  job.fd = -1;
}

void *checked_malloc(Job &job, std::size_t bytes) {
  void *p = std::malloc(bytes ? bytes : 1);
  if (!p) Rf_error("read_delimited: out of memory (%.0f bytes)", static_cast<double>(bytes));
  (void)job;
  return p;
}

void *checked_calloc(std::size_t count, std::size_t size) {
  void *p = std::calloc(count ? count : 1, size ? size : 1);
  if (!p) Rf_error("read_delimited: out of memory");
  return p;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
