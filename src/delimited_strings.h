// Making the R strings of a delimited read's text cells, on the main thread.
// The per-cell helpers are inline here, where make_strings() and the header
// names use them.
#ifndef KORVANE_DELIMITED_STRINGS_H
#define KORVANE_DELIMITED_STRINGS_H

#include "delimited_job.h"
#include "text_repeats.h"

#include <cstdio>

namespace korvane {
namespace delimited {
namespace reader {

inline SEXP make_string(Job &job, const StringRef &r) {
  if (r.flags & korvane::kCellMissing) return NA_STRING;
  const char *text = job.base + r.offset;
  std::size_t length = r.length;
  if (r.flags & korvane::kCellEscaped) {
    if (job.scratch_length < length) {
      std::free(job.scratch);
      job.scratch = nullptr;
      job.scratch = static_cast<char *>(checked_malloc(job, length));
      job.scratch_length = length;
    }
    length = unescape(Field{text, length, true, true}, job.dialect.quote, job.scratch);
    text = job.scratch;
  }
  return Rf_mkCharLenCE(text, static_cast<int>(length), job.encoding);
}

// R strings cannot hold a nul byte: a cell with one fails the read with
// its line and column rather than R's bare complaint.
inline bool holds_nul(Job &job, int k, const StringRef &r) {
  if (r.flags & (korvane::kCellMissing | korvane::kCellRepeat)) return false;
  const char *text = job.base + r.offset;
  if (!std::memchr(text, 0, r.length)) return false;
  char shown[4 * kShownBytes + 16];
  char name[4 * kShownBytes + 16];
  show(text, end_of(job), r.length, false, shown, sizeof shown);
  std::snprintf(job.message, sizeof job.message,
                "line %lld, column `%s`: \"%s\" holds a nul byte, which R strings cannot",
                static_cast<long long>(line_of(job, text)), column_name(job, k, name, sizeof name), shown);
  job.failed = true;
  return true;
}

bool make_strings(Job &job, int k, std::int64_t to);

}  // namespace reader
}  // namespace delimited
}  // namespace korvane

#endif
