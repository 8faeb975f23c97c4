// Storing the fields of a piece's rows into the column cells (numbers in
// place, text as references into the bytes), the per-field work of a read.
#include "delimited_job.h"
#include "text_repeats.h"

#include <climits>

namespace korvane {
namespace delimited {
namespace reader {

namespace {

inline void store_missing(Column &c, std::int64_t row) {
  switch (c.type) {
    case kEmpty:
    case kLogical:
    case kInteger: static_cast<int *>(c.cells)[row] = NA_INTEGER; break;
    case kDouble:
    case kDate:
    case kDateTime: static_cast<double *>(c.cells)[row] = NA_REAL; break;
    default: {
      StringRef &r = static_cast<StringRef *>(c.cells)[row];
      r.offset = 0;
      r.length = 0;
      r.flags = korvane::kCellMissing;
    }
  }
}

// Stores one field; false when it does not fit a forced type.
inline bool store(const Job &job, Column &c, Type &needed, unsigned char &quotes, std::int64_t row,
                  const Field &f) {
  if (c.type == kString) {
    StringRef &r = static_cast<StringRef *>(c.cells)[row];
    if (is_na(job, f)) {
      r.offset = 0;
      r.length = 0;
      r.flags = korvane::kCellMissing;
    } else {
      r.offset = static_cast<std::uint64_t>(f.begin - job.base);
      r.length = static_cast<std::uint32_t>(f.length);
      r.flags = f.escaped ? korvane::kCellEscaped : 0;
    }
    return true;
  }
  // Text columns returned above. A quoted empty field elsewhere is stored
  // missing; unless the column quotes its values somewhere, the pass then
  // reads it again as text (see kQuotedEmptyMet).
  if (is_na(job, f)) {
    store_missing(c, row);
    return true;
  }
  if (quoted_empty(f)) {
    if (!c.empty_is_missing) quotes |= kQuotedEmptyMet;
    store_missing(c, row);
    return true;
  }
  int as_int = 0;
  double as_double = 0;
  if (!f.escaped && fits(c.type, f.begin, f.length, as_int, as_double)) {
    if (c.type <= kInteger) static_cast<int *>(c.cells)[row] = as_int;
    else static_cast<double *>(c.cells)[row] = as_double;
    if (f.quoted) quotes |= kQuotedValueMet;
    return true;
  }
  store_missing(c, row);
  if (c.forced) return false;
  const Type t = f.escaped ? kString : classify(f.begin, f.length);
  if (f.quoted && t != kString) quotes |= kQuotedValueMet;
  needed = join(needed, t);
  return true;
}

}  // namespace

// Parses the rows of one piece into the columns marked in `mask`.
void parse_piece(const Job &job, Piece &pc, const unsigned char *mask) {
  const char *end = end_of(job);
  const char *p = pc.start;
  const std::int64_t limit = pc.first_row + pc.rows;
  std::int64_t row = pc.first_row;
  pc.error.kind = kNoError;
  const int ncol = job.ncol;
  while (p < pc.stop && row < limit) {
    const char *row_start = p;
    int k = 0;
    ParseError bad{};
    const RowStatus status = scan_row(p, end, job.dialect, [&](const Field &f) {
      if (k < ncol && bad.kind == kNoError && mask[k]) {
        Column &c = job.columns[k];
        // Text is kept as 32-bit lengths, as R's strings are.
        if (f.length > static_cast<std::size_t>(INT_MAX)) {
          bad.kind = kFieldTooLong;
          bad.column = k;
          bad.fields = static_cast<std::int64_t>(f.length);
          bad.at = f.begin;
        } else if (!store(job, c, pc.needed[k], pc.quotes[k], row, f)) {
          bad.kind = kBadValue;
          bad.column = k;
          bad.text = f.begin;
          bad.text_length = f.length;
          bad.at = f.begin;
        }
      }
      ++k;
    });
    if (status == RowStatus::kBlank) continue;
    if (status == RowStatus::kEnd) break;
    if (status == RowStatus::kUnterminated || status == RowStatus::kTextAfterQuote) {
      pc.error.kind = status == RowStatus::kUnterminated ? kUnterminatedQuote : kTextAfterQuote;
      pc.error.row_start = row_start;
      pc.error.at = p;
      break;
    }
    if (k > ncol || (k < ncol && !job.fill)) {
      pc.error.kind = k > ncol ? kTooManyFields : kTooFewFields;
      pc.error.row_start = row_start;
      pc.error.fields = k;
      break;
    }
    if (bad.kind != kNoError) {
      pc.error = bad;
      pc.error.row_start = row_start;
      break;
    }
    for (; k < ncol; ++k)
      if (mask[k]) store_missing(job.columns[k], row);
    ++row;
  }
  pc.reached = p;
  pc.parsed = row - pc.first_row;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
