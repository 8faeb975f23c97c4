// The plan of a delimited read: the lines skipped, the separator sniffed,
// and the body cut into pieces at row starts (quote parity by prefix sums,
// or an exact sequential scan) with the rows of each counted.
#include "delimited_job.h"
#include "parallel.h"

namespace korvane {
namespace delimited {
namespace reader {

namespace {

const int kSniffRows = 30;

}  // namespace

const char *skip_lines(const char *p, const char *end, std::int64_t lines) {
  for (std::int64_t i = 0; i < lines && p < end; ++i) {
    while (p < end && *p != '\n' && *p != '\r') ++p;
    if (p < end) p = after_line_end(p, end);
  }
  return p;
}

std::int64_t count_fields(const char *&p, const char *end, const Dialect &d, RowStatus &status) {
  std::int64_t fields = 0;
  do {
    status = scan_row(p, end, d, [&](const Field &) { ++fields; });
  } while (status == RowStatus::kBlank);
  return fields;
}

// The candidate whose first rows all have one count of fields above one,
// in the order , tab | ; space; else the one most rows agree on. A
// candidate whose first row does not parse is out (a quoted field holding a
// comma in a ';' file is text after a closing quote to ','), and one that
// parses every row sniffed comes before one that meets a fault in them.
char detect_separator(const char *p, const char *end, char quote) {
  static const char kCandidates[] = {',', '\t', '|', ';', ' '};
  // The quote byte cannot also separate: it is no candidate, nor the
  // fallback.
  char best = quote == ',' ? '\t' : ',';
  int best_rank = -1, best_agreeing = 0;
  for (char sep : kCandidates) {
    if (sep == quote) continue;
    const Dialect d(sep, quote);
    const char *q = p;
    std::int64_t first = -1;
    int rows = 0, agreeing = 0;
    bool consistent = true, clean = true;
    for (; rows < kSniffRows; ++rows) {
      RowStatus status;
      const std::int64_t n = count_fields(q, end, d, status);
      if (status != RowStatus::kRow) {
        clean = status == RowStatus::kEnd;
        break;
      }
      if (first < 0) first = n;
      if (n == first) ++agreeing;
      else consistent = false;
    }
    if (rows == 0 || first <= 1) continue;
    // Consistent over inconsistent, then clean over faulty; among the
    // consistent the earlier candidate wins, among the rest the most rows.
    const int rank = (consistent ? 2 : 0) + (clean ? 1 : 0);
    if (rank > best_rank || (rank == best_rank && !consistent && agreeing > best_agreeing)) {
      best_rank = rank;
      best_agreeing = agreeing;
      best = sep;
    }
  }
  return best;
}

namespace {

void alloc_pieces(Job &job, int count) {
  std::free(job.pieces);
  job.pieces = nullptr;
  std::free(job.needed_cells);
  job.needed_cells = nullptr;
  job.pieces = static_cast<Piece *>(checked_calloc(count, sizeof(Piece)));
  // One block: every piece's needed types, then every piece's quote marks.
  const std::size_t cells = static_cast<std::size_t>(count) * job.ncol;
  job.needed_cells = static_cast<Type *>(checked_calloc(2 * cells, 1));
  job.piece_count = count;
  for (int k = 0; k < count; ++k) {
    job.pieces[k].needed = job.needed_cells + static_cast<std::size_t>(k) * job.ncol;
    job.pieces[k].quotes = reinterpret_cast<unsigned char *>(job.needed_cells + cells) +
                           static_cast<std::size_t>(k) * job.ncol;
  }
}

}  // namespace

// Cuts the body into pieces and counts their rows: by quote parity on
// threads, or (exact) by parsing rows one after another.
void plan_pieces(Job &job) {
  const char *end = end_of(job);
  const std::size_t bytes = static_cast<std::size_t>(end - job.body);
  const int threads = korvane::thread_limit();
  std::size_t piece_bytes = bytes / (static_cast<std::size_t>(threads) * 4 + 1);
  if (piece_bytes < (256u << 10)) piece_bytes = 256u << 10;
  if (piece_bytes > (16u << 20)) piece_bytes = 16u << 20;
  const int count = static_cast<int>(bytes / piece_bytes + 1);
  alloc_pieces(job, count);
  for (int k = 0; k < count; ++k)
    job.pieces[k].nominal = job.body + static_cast<std::size_t>(k) * piece_bytes;
  const char quote = job.dialect.quote;
  Piece *pieces = job.pieces;
  if (!job.exact) {
    std::int64_t *quotes = reinterpret_cast<std::int64_t *>(R_alloc(count, sizeof(std::int64_t)));
    korvane::parallel_items(count, 1, [&](R_xlen_t k) {
      const char *b = pieces[k].nominal;
      const char *e = k + 1 < count ? pieces[k + 1].nominal : end;
      quotes[k] = count_quotes(b, e, quote);
    });
    bool odd = false;
    for (int k = 0; k < count; ++k) {
      const bool in_quote = odd;
      odd ^= (quotes[k] & 1) != 0;
      quotes[k] = in_quote;
    }
    korvane::parallel_items(count, 1, [&](R_xlen_t k) {
      pieces[k].start = k == 0 ? job.body
                               : first_row_start_after(pieces[k].nominal, end, quote, quotes[k] != 0);
    });
    for (int k = 0; k < count; ++k) {
      pieces[k].stop = k + 1 < count ? pieces[k + 1].start : end;
      if (pieces[k].stop < pieces[k].start) pieces[k].stop = pieces[k].start;
    }
    korvane::parallel_items(count, 1, [&](R_xlen_t k) {
      pieces[k].rows = count_rows(pieces[k].start, pieces[k].stop, end, quote);
    });
  } else {
    const char *p = job.body;
    int k = 0;
    pieces[0].start = p;
    std::int64_t rows = 0;
    while (p < end) {
      RowStatus status = scan_row(p, end, job.dialect, [](const Field &) {});
      if (status == RowStatus::kRow) ++rows;
      else if (status != RowStatus::kBlank) break;  // the parse reports it
      while (k + 1 < count && p > pieces[k + 1].nominal) {
        pieces[k].rows = rows;
        rows = 0;
        pieces[++k].start = p;
      }
    }
    if (p < end) {
      // An error stops the scan: the piece holding it takes the rest.
      rows += 1;
      p = end;
    }
    pieces[k].rows = rows;
    for (int j = k + 1; j < count; ++j) {
      pieces[j].start = end;
      pieces[j].rows = 0;
    }
    for (int j = 0; j < count; ++j) pieces[j].stop = j + 1 < count ? pieces[j + 1].start : end;
  }
  std::int64_t total = 0;
  for (int k = 0; k < count; ++k) {
    Piece &pc = pieces[k];
    pc.first_row = total;
    pc.truncated = false;
    if (job.nrows >= 0 && total + pc.rows >= job.nrows) {
      if (total + pc.rows > job.nrows) pc.truncated = true;
      pc.rows = job.nrows - total;
      for (int j = k + 1; j < count; ++j) {
        pieces[j].rows = 0;
        pieces[j].first_row = job.nrows;
        pieces[j].truncated = true;
      }
      total = job.nrows;
      break;
    }
    total += pc.rows;
  }
  job.total_rows = total;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
