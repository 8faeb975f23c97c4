// Allocating a delimited read's result columns in R at their final length
// (text columns as references, mapped when large).
#include "delimited_job.h"

#include <sys/mman.h>

namespace korvane {
namespace delimited {
namespace reader {

namespace {

SEXPTYPE storage_of(Type t) {
  switch (t) {
    case kEmpty:
    case kLogical: return LGLSXP;
    case kInteger: return INTSXP;
    case kString: return STRSXP;
    default: return REALSXP;
  }
}

}  // namespace

// Allocates column k's cells at the final length (text: references).
void allocate_column(Job &job, int k) {
  Column &c = job.columns[k];
  const R_xlen_t n = static_cast<R_xlen_t>(job.total_rows);
  // Callers have freed or dropped the cells this column had before.
  if (c.type == kString) {
    SET_VECTOR_ELT(job.result, c.out, Rf_allocVector(STRSXP, n));
    c.strings_made = 0;
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(StringRef);
    if (bytes >= kMappedReferenceBytes) {
      void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (mapped != MAP_FAILED) {
        c.cells = mapped;
        c.mapped = true;
        c.mapped_bytes = bytes;
        return;
      }
    }
    c.cells = checked_calloc(static_cast<std::size_t>(n), sizeof(StringRef));
    return;
  }
  SEXP v = korvane::alloc_to_fill(storage_of(c.type), n);
  SET_VECTOR_ELT(job.result, c.out, v);
  c.cells = storage_of(c.type) == REALSXP ? static_cast<void *>(REAL(v)) : static_cast<void *>(INTEGER(v));
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
