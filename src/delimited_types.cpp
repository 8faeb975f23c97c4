// Guessing the column types of a delimited read from rows at the top and at
// the start of pieces spread over the file.
#include "delimited_job.h"

namespace korvane {
namespace delimited {
namespace reader {

namespace {

const int kSampleRowsPerPiece = 100;
const int kSamplePieces = 10;

// Joins the classes of sampled values into each guessed column's type. A
// quoted empty field is left to the pass, which sees the whole column.
void sample_rows(Job &job, const char *p, std::int64_t rows, Type *guess) {
  const char *end = end_of(job);
  for (std::int64_t r = 0; r < rows && p < end;) {
    int k = 0;
    const RowStatus status = scan_row(p, end, job.dialect, [&](const Field &f) {
      if (k < job.ncol && !is_na(job, f) && !quoted_empty(f) && !job.columns[k].forced) {
        const Type t = f.escaped ? kString : classify(f.begin, f.length);
        guess[k] = join(guess[k], t);
      }
      ++k;
    });
    if (status == RowStatus::kBlank) continue;
    if (status != RowStatus::kRow) return;
    ++r;
  }
}

}  // namespace

void guess_types(Job &job) {
  Type *guess = reinterpret_cast<Type *>(R_alloc(job.ncol > 0 ? job.ncol : 1, sizeof(Type)));
  for (int k = 0; k < job.ncol; ++k) guess[k] = job.columns[k].forced ? job.columns[k].type : kEmpty;
  std::int64_t top = job.total_rows < kSampleTopRows ? job.total_rows : kSampleTopRows;
  sample_rows(job, job.body, top, guess);
  const int step = job.piece_count / kSamplePieces + 1;
  for (int k = step; k < job.piece_count; k += step) {
    const Piece &pc = job.pieces[k];
    sample_rows(job, pc.start, pc.rows < kSampleRowsPerPiece ? pc.rows : kSampleRowsPerPiece, guess);
  }
  // A column given a type by col_types takes a quoted empty field as
  // missing; elsewhere the pass finds out (kQuotedEmptyMet).
  for (int k = 0; k < job.ncol; ++k) {
    Column &c = job.columns[k];
    c.empty_is_missing = c.forced;
    if (!c.forced) c.type = guess[k];
  }
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
