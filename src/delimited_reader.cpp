// Delimited file reader: readdelimited(...) behind read_delimited(). This file
// owns the R side: the bytes (a memory-mapped file or a raw vector), the
// plan of pieces parsed on threads, the columns and the messages. The
// grammar of rows, fields and values is delimited_parser.h's.
//
// The work, in order: the separator and the header are decided from the
// first rows; the bytes are cut into pieces at row starts (quote parity by
// prefix sums) and the rows of each piece counted, so every column is
// allocated once at its final length; types are guessed from rows at the top
// and at the start of pieces spread over the file; then each thread parses
// whole pieces straight into the columns (strings as references into the
// bytes). A value that does not fit its column's guessed type widens the
// column, which is then read again alone. A piece that does not end where
// the next one begins (stray quotes mislead the parity) sends the whole read
// through an exact sequential plan. Strings are made on the main thread.
//
// All native memory and the mapping belong to one Job, released on every
// way out (R_UnwindProtect catches allocation errors and interrupts); a
// failure is returned as its message text, which R raises after release.
#include "korvane.h"
#include "delimited_parser.h"
#include "parallel.h"
#include "text_repeats.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace korvane::delimited;

const int kShownBytes = 60;
const int kSampleTopRows = 1000;
const int kSampleRowsPerPiece = 100;
const int kSamplePieces = 10;
const int kSniffRows = 30;

enum ErrorKind {
  kNoError = 0,
  kUnterminatedQuote,
  kTextAfterQuote,
  kTooFewFields,
  kTooManyFields,
  kBadValue,
  kFieldTooLong,  // longer than R's strings can be
  kBoundary  // the piece plan was wrong; not shown to the user
};

struct ParseError {
  ErrorKind kind;
  const char *row_start;
  const char *at;
  int column;
  std::int64_t fields;
  const char *text;
  std::size_t text_length;
};

// A cell of a character column until the main thread makes the strings.
struct StringRef {
  std::uint64_t offset;  // into the bytes, or (kCellRepeat) the row of an equal cell
  std::uint32_t length;
  std::uint32_t flags;   // korvane::kCellEscaped, kCellMissing, kCellRepeat
};

struct Column {
  Type type;       // the type being read
  bool forced;     // given by col_types
  bool keep;       // in the result
  bool factor;     // col_types "factor": text, levels made in R
  // A quoted empty field is missing here: the column is typed and the file
  // quotes its values of that type (so it quotes its empty ones too). Set
  // by col_types, or once a pass meets such a quoted value anywhere.
  bool empty_is_missing;
  int out;         // index in the result
  void *cells;     // int or double cells of the R vector, or StringRef
  // Text only: whether the references are a mapping of their own (and its
  // size), and the rows whose strings are made so far.
  bool mapped;
  std::size_t mapped_bytes;
  std::int64_t strings_made;
};

struct Piece {
  const char *nominal;  // where the cut was made
  const char *start;    // first row start after the cut
  const char *stop;     // the next piece's start
  std::int64_t rows;    // rows counted between start and stop
  std::int64_t first_row;
  bool truncated;       // nrows ends inside it
  // Filled by the parse.
  const char *reached;
  std::int64_t parsed;
  ParseError error;
  Type *needed;         // per column: the join of values that did not fit
  unsigned char *quotes;  // per column: kQuotedEmptyMet | kQuotedValueMet
};

// What a pass met in a typed column, for the whole file to decide what a
// quoted empty field is there (not the rows sampled, which depend on the
// thread count): missing where some value of the column's type is quoted
// too, else the empty string, which makes the column text.
const unsigned char kQuotedEmptyMet = 1;
const unsigned char kQuotedValueMet = 2;

struct Job {
  // Input.
  const char *base = nullptr;
  std::size_t length = 0;
  int fd = -1;
  void *map = nullptr;
  std::size_t map_length = 0;
  // Options.
  Dialect dialect;
  char sep_option = 0;     // 0: auto
  int header_option = -1;  // -1: auto
  int na_count = 0;
  const char **na = nullptr;
  std::size_t *na_length = nullptr;
  std::uint64_t na_lengths = 0;  // bit n set: some na string has length n (64 and up share bit 63)
  std::int64_t skip = 0;
  std::int64_t nrows = -1;
  bool fill = false;
  cetype_t encoding = CE_NATIVE;
  SEXP type_names = R_NilValue, type_codes = R_NilValue, select = R_NilValue;
  SEXP progress = R_NilValue;
  // Plan.
  const char *body = nullptr;
  int ncol = 0;
  Column *columns = nullptr;
  Field *header = nullptr;
  bool has_header = false;
  int piece_count = 0;
  Piece *pieces = nullptr;
  Type *needed_cells = nullptr;
  std::int64_t total_rows = 0;
  bool exact = false;
  // Result.
  SEXP result = R_NilValue;  // protected by the entry point's list slot
  SEXP holder = R_NilValue;
  char *scratch = nullptr;
  std::size_t scratch_length = 0;
  char message[1024];
  bool failed = false;
};

// The strings' cells are freed as soon as they are made into R strings and
// again by release(), so every pointer is cleared when it is freed.
template <class T>
void free_and_clear(T *&memory) {
  std::free(memory);
  memory = nullptr;
}

// A large column's text references are mapped rather than allocated, so
// that the pages of rows whose strings are made go back to the system while
// later rows are read: the references of a round of pieces are alive at
// once, not the column's.
constexpr std::size_t kMappedReferenceBytes = std::size_t(1) << 22;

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
  if (job.map) munmap(job.map, job.map_length);
  job.map = nullptr;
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

bool is_na(const Job &job, const Field &f) {
  if (f.quoted) return false;
  if (f.length < 64 && !((job.na_lengths >> f.length) & 1)) return false;
  for (int i = 0; i < job.na_count; ++i)
    if (job.na_length[i] == f.length && std::memcmp(job.na[i], f.begin, f.length) == 0)
      return true;
  return false;
}

// A quoted empty field: the empty string in a text column, missing in a
// typed one (files that quote every field quote their empty numbers too).
inline bool quoted_empty(const Field &f) { return f.quoted && f.length == 0; }

const char *end_of(const Job &job) { return job.base + job.length; }

// ---- Messages -------------------------------------------------------------

std::int64_t line_of(const Job &job, const char *at) {
  std::int64_t line = 1;
  const char *end = end_of(job);
  for (const char *p = job.base; p < at && p < end; ++p) {
    if (*p == '\n') ++line;
    else if (*p == '\r' && !(p + 1 < end && p[1] == '\n')) ++line;
  }
  return line;
}

// Up to kShownBytes of text from `from` (to its line end when stop_at_line),
// control and non-ASCII bytes escaped so the message is valid anywhere.
void show(const char *from, const char *end, std::size_t limit, bool stop_at_line, char *out,
          std::size_t out_size) {
  std::size_t n = 0;
  auto put = [&](const char *t) {
    for (; *t && n + 1 < out_size; ++t) out[n++] = *t;
  };
  std::size_t k = 0;
  const char *p = from;
  for (; p < end && k < limit && k < static_cast<std::size_t>(kShownBytes); ++p, ++k) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (stop_at_line && (c == '\n' || c == '\r')) break;
    char piece[8] = {static_cast<char>(c), 0};
    if (c == '\t') std::snprintf(piece, sizeof piece, "\\t");
    else if (c == '\n') std::snprintf(piece, sizeof piece, "\\n");
    else if (c == '\r') std::snprintf(piece, sizeof piece, "\\r");
    else if (c == '"') std::snprintf(piece, sizeof piece, "\\\"");
    else if (c < 0x20 || c >= 0x7f) std::snprintf(piece, sizeof piece, "\\x%02x", c);
    put(piece);
  }
  if (p < end && k < limit && !(stop_at_line && (*p == '\n' || *p == '\r'))) put("...");
  else if (k == static_cast<std::size_t>(kShownBytes) && k < limit) put("...");
  out[n] = '\0';
}

const char *type_label(Type t) {
  switch (t) {
    case kLogical: return "logical";
    case kInteger: return "integer";
    case kDouble: return "double";
    case kDate: return "Date (yyyy-mm-dd)";
    case kDateTime: return "POSIXct (ISO 8601 date and time)";
    default: return "character";
  }
}

void fail_job(Job &job, const char *fmt, const char *a = "", const char *b = "") {
  std::snprintf(job.message, sizeof job.message, fmt, a, b);
  job.failed = true;
}

const char *column_name(Job &job, int k, char *buffer, std::size_t size) {
  if (job.has_header && job.header && k < job.ncol && job.header[k].length > 0) {
    show(job.header[k].begin, end_of(job), job.header[k].length, false, buffer, size);
  } else {
    std::snprintf(buffer, size, "V%d", k + 1);
  }
  return buffer;
}

void describe(Job &job, const ParseError &e) {
  char text[4 * kShownBytes + 16];
  char name[4 * kShownBytes + 16];
  const char *end = end_of(job);
  const long long line = static_cast<long long>(
      line_of(job, e.kind == kBadValue || e.kind == kFieldTooLong ? e.at : e.row_start));
  switch (e.kind) {
    case kUnterminatedQuote:
      show(e.at, end, static_cast<std::size_t>(end - e.at), true, text, sizeof text);
      std::snprintf(job.message, sizeof job.message,
                    "line %lld: a quoted field is never closed: \"%s\"",
                    static_cast<long long>(line_of(job, e.at)), text);
      break;
    case kTextAfterQuote: {
      // The line shown is the one numbered: where the text after the quote
      // is, which a quoted line end puts below the row's start.
      const char *from = e.at;
      while (from > e.row_start && from[-1] != '\n' && from[-1] != '\r') --from;
      show(from, end, static_cast<std::size_t>(end - from), true, text, sizeof text);
      std::snprintf(job.message, sizeof job.message,
                    "line %lld: text follows a closing quote: \"%s\"",
                    static_cast<long long>(line_of(job, e.at)), text);
      break;
    }
    case kTooFewFields:
    case kTooManyFields:
      show(e.row_start, end, static_cast<std::size_t>(end - e.row_start), true, text, sizeof text);
      std::snprintf(job.message, sizeof job.message,
                    "line %lld has %lld fields where %d are expected%s: \"%s\"", line,
                    static_cast<long long>(e.fields), job.ncol,
                    e.kind == kTooFewFields ? " (fill = TRUE gives NA for missing fields)"
                    // Past the rows that set the width, fill cannot widen.
                    : job.fill ? " (with fill = TRUE the widest of the first 1000 rows sets the width)"
                               : "",
                    text);
      break;
    case kFieldTooLong:
      std::snprintf(job.message, sizeof job.message,
                    "line %lld, column `%s`: a field of %lld bytes is longer than R's strings can be "
                    "(2147483647 bytes)",
                    line, column_name(job, e.column, name, sizeof name), static_cast<long long>(e.fields));
      break;
    case kBadValue:
      show(e.text, end, e.text_length, false, text, sizeof text);
      std::snprintf(job.message, sizeof job.message,
                    "line %lld, column `%s`: \"%s\" is not a valid %s", line,
                    column_name(job, e.column, name, sizeof name), text,
                    type_label(job.columns[e.column].type));
      break;
    default:
      std::snprintf(job.message, sizeof job.message, "could not parse the input");
  }
  job.failed = true;
}

// ---- Cells ----------------------------------------------------------------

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

// ---- Plan -------------------------------------------------------------------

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

// ---- Columns in R -----------------------------------------------------------

SEXPTYPE storage_of(Type t) {
  switch (t) {
    case kEmpty:
    case kLogical: return LGLSXP;
    case kInteger: return INTSXP;
    case kString: return STRSXP;
    default: return REALSXP;
  }
}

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

void report_progress(Job &job, double done) {
  if (job.progress == R_NilValue) return;
  SEXP call = PROTECT(Rf_lang2(job.progress, Rf_ScalarReal(done)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

SEXP make_string(Job &job, const StringRef &r) {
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
bool holds_nul(Job &job, int k, const StringRef &r) {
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

enum PieceVerdict { kPieceSound, kPieceFaulty, kPieceMisplanned };

// Whether a parsed piece read the rows its plan counted and stopped where
// the next begins (a fault in its rows comes first).
PieceVerdict piece_verdict(const Piece &pc) {
  if (pc.error.kind != kNoError) return kPieceFaulty;
  if (pc.parsed != pc.rows) return kPieceMisplanned;
  if (!pc.truncated && pc.reached != pc.stop) {
    // Blank lines between the last row and the stop are fine.
    const char *p = pc.reached;
    while (p < pc.stop && (*p == '\n' || *p == '\r')) ++p;
    if (p != pc.stop) return kPieceMisplanned;
  }
  return kPieceSound;
}

// After a round of pieces: while every piece so far is sound, the masked
// text columns get their strings up to the round's last row, so that only a
// round's references are held. False once a piece is not (the pass then
// decides what to report, and read_body makes any strings left), or when a
// cell cannot be a string (the job has failed).
bool make_round_strings(Job &job, const unsigned char *mask, int from, int n) {
  std::int64_t to = 0;
  for (int k = from; k < from + n; ++k) {
    const Piece &pc = job.pieces[k];
    if (piece_verdict(pc) != kPieceSound) return false;
    to = pc.first_row + pc.parsed;
    if (pc.truncated) break;
  }
  for (int k = 0; k < job.ncol; ++k)
    if (mask[k] && job.columns[k].type == kString && !make_strings(job, k, to)) return false;
  return true;
}

// Parses every piece into the masked columns, a round of pieces at a time
// with an interrupt check between rounds. Returns false on a wrong plan.
bool parse_pass(Job &job, const unsigned char *mask) {
  const int round = korvane::thread_limit() * 2;
  for (int k = 0; k < job.piece_count; ++k) {
    std::memset(job.pieces[k].needed, 0, job.ncol);
    std::memset(job.pieces[k].quotes, 0, job.ncol);
  }
  bool sound = true;
  for (int from = 0; from < job.piece_count; from += round) {
    const int n = job.piece_count - from < round ? job.piece_count - from : round;
    korvane::parallel_items(n, 1, [&](R_xlen_t i) { parse_piece(job, job.pieces[from + i], mask); });
    R_CheckUserInterrupt();
    sound = sound && make_round_strings(job, mask, from, n);
    if (job.failed) return true;
    report_progress(job, static_cast<double>(job.pieces[from + n - 1].stop - job.body) /
                             static_cast<double>(end_of(job) - job.body + 1));
  }
  // The first error or wrong boundary, in input order, decides.
  for (int k = 0; k < job.piece_count; ++k) {
    const Piece &pc = job.pieces[k];
    switch (piece_verdict(pc)) {
      case kPieceFaulty:
        describe(job, pc.error);
        return true;
      case kPieceMisplanned:
        return false;
      case kPieceSound:
        break;
    }
    if (pc.truncated) break;
  }
  return true;
}

// ---- Options ----------------------------------------------------------------

// The bytes a Latin-1 file holds for UTF-8 text, in `out` (room for the
// text's length); false when the text has a character Latin-1 lacks.
bool utf8_to_latin1(const char *text, char *out) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  std::size_t n = 0;
  for (; *p; ++p) {
    if (*p < 0x80) {
      out[n++] = static_cast<char>(*p);
    } else if ((*p == 0xC2 || *p == 0xC3) && (p[1] & 0xC0) == 0x80) {
      out[n++] = static_cast<char>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
      ++p;
    } else {
      return false;
    }
  }
  out[n] = '\0';
  return true;
}

// The column a name from R (UTF-8) means: compared with the header's bytes
// as the file holds them, so a Latin-1 file's names are found too. A name
// that is no UTF-8 text of Latin-1 characters (marked as bytes, say) is
// taken as the file's own bytes, as callers could always give them.
int find_column(Job &job, SEXP name) {
  const char *wanted = CHAR(name);
  if (job.encoding == CE_LATIN1) {
    char *bytes = R_alloc(std::strlen(wanted) + 1, 1);
    if (utf8_to_latin1(wanted, bytes)) wanted = bytes;
  }
  const std::size_t length = std::strlen(wanted);
  char fallback[32];
  for (int k = 0; k < job.ncol; ++k) {
    if (job.has_header && job.header[k].length > 0) {
      const Field &h = job.header[k];
      if (h.escaped) {
        char *copy = R_alloc(h.length + 1, 1);
        const std::size_t n = unescape(h, job.dialect.quote, copy);
        if (n == length && std::memcmp(copy, wanted, n) == 0) return k;
      } else if (h.length == length && std::memcmp(h.begin, wanted, length) == 0) {
        return k;
      }
    } else {
      std::snprintf(fallback, sizeof fallback, "V%d", k + 1);
      if (std::strcmp(fallback, wanted) == 0) return k;
    }
  }
  return -1;
}

// Codes from R: 0 logical, 1 integer, 2 double, 3 character, 4 factor,
// 5 Date, 6 POSIXct, 7 skip.
bool apply_options(Job &job) {
  for (int k = 0; k < job.ncol; ++k) {
    job.columns[k].keep = job.select == R_NilValue;
    job.columns[k].type = kEmpty;
  }
  if (job.select != R_NilValue) {
    const R_xlen_t n = XLENGTH(job.select);
    for (R_xlen_t i = 0; i < n; ++i) {
      int k;
      if (TYPEOF(job.select) == STRSXP) {
        k = find_column(job, STRING_ELT(job.select, i));
        if (k < 0) {
          fail_job(job, "`select` names a column the file does not have: \"%s\"",
                   CHAR(STRING_ELT(job.select, i)));
          return false;
        }
      } else {
        k = INTEGER(job.select)[i] - 1;
        if (k < 0 || k >= job.ncol) {
          char number[32];
          std::snprintf(number, sizeof number, "%d", INTEGER(job.select)[i]);
          char count[32];
          std::snprintf(count, sizeof count, "%d", job.ncol);
          fail_job(job, "`select` asks for column %s but the file has %s columns", number, count);
          return false;
        }
      }
      job.columns[k].keep = true;
    }
  }
  if (job.type_names != R_NilValue) {
    static const Type kCodes[] = {kLogical, kInteger, kDouble, kString, kString, kDate, kDateTime, kString};
    const R_xlen_t n = XLENGTH(job.type_names);
    for (R_xlen_t i = 0; i < n; ++i) {
      const int k = find_column(job, STRING_ELT(job.type_names, i));
      if (k < 0) {
        fail_job(job, "`col_types` names a column the file does not have: \"%s\"",
                 CHAR(STRING_ELT(job.type_names, i)));
        return false;
      }
      const int code = INTEGER(job.type_codes)[i];
      Column &c = job.columns[k];
      if (code == 7) {
        c.keep = false;
        continue;
      }
      c.forced = true;
      c.type = kCodes[code];
      c.factor = code == 4;
    }
  }
  return true;
}

// ---- The read ---------------------------------------------------------------

SEXP read_body(void *data) {
  Job &job = *static_cast<Job *>(data);
  const char *end = end_of(job);
  const char *p = job.base;
  if (job.length >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
    p += 3;
    if (job.encoding == CE_NATIVE) job.encoding = CE_UTF8;
  }
  p = skip_lines(p, end, job.skip);
  while (p < end && (*p == '\n' || *p == '\r')) ++p;
  job.dialect = Dialect(job.sep_option ? job.sep_option : detect_separator(p, end, job.dialect.quote),
                        job.dialect.quote);

  // The first row: names or data.
  int capacity = 16;
  job.header = static_cast<Field *>(checked_malloc(job, capacity * sizeof(Field)));
  int first_count = 0;
  const char *q = p;
  RowStatus status = scan_row(q, end, job.dialect, [&](const Field &f) {
    if (first_count == capacity) {
      Field *grown = static_cast<Field *>(std::realloc(job.header, 2 * capacity * sizeof(Field)));
      if (!grown) return;  // reported below as out of memory
      job.header = grown;
      capacity *= 2;
    }
    job.header[first_count++] = f;
  });
  if (status == RowStatus::kUnterminated || status == RowStatus::kTextAfterQuote) {
    ParseError e{};
    e.kind = status == RowStatus::kUnterminated ? kUnterminatedQuote : kTextAfterQuote;
    e.row_start = p;
    e.at = q;
    describe(job, e);
    return R_NilValue;
  }
  job.ncol = first_count;
  bool header = job.header_option == 1;
  if (job.header_option < 0 && first_count > 0) {
    // A quoted field of the first row is text (a name such as "2019" over
    // numbers) unless the row below quotes a value that is not text in the
    // same column: a file that quotes its numbers says nothing by quoting
    // its first row, which is then judged by its content as before.
    unsigned char *quoted_below = reinterpret_cast<unsigned char *>(R_alloc(first_count, 1));
    std::memset(quoted_below, 0, first_count);
    const char *r = q;
    RowStatus below;
    int k = 0;
    do {
      below = scan_row(r, end, job.dialect, [&](const Field &f) {
        if (k < first_count)
          quoted_below[k] = f.quoted && f.length > 0 && !f.escaped && classify(f.begin, f.length) != kString;
        ++k;
      });
    } while (below == RowStatus::kBlank);
    // With no row below, quotes tell only when the row also has fields
    // without them (quotes chosen where needed, as by a header of names
    // over no rows); a lone row that quotes everything is judged by content
    // (one quoted row of numbers is that row of data).
    bool any_unquoted = false;
    for (k = 0; k < first_count; ++k) {
      const Field &f = job.header[k];
      // A name that is text also says the row names columns.
      any_unquoted = any_unquoted || !f.quoted ||
                     (f.length > 0 && (f.escaped || classify(f.begin, f.length) == kString));
    }
    bool all_text = true, any_name = false;
    for (k = 0; k < first_count; ++k) {
      const Field &f = job.header[k];
      if (f.length == 0) continue;
      any_name = true;
      if (f.quoted && (below == RowStatus::kRow ? !quoted_below[k] : any_unquoted)) continue;
      if (!f.escaped && classify(f.begin, f.length) != kString) all_text = false;
    }
    header = all_text && any_name;
  }
  job.has_header = header;
  job.body = header ? q : p;
  if (job.fill) {
    // Rows may be longer than the first one: the widest of the top rows.
    const char *r = job.body;
    for (int i = 0; i < kSampleTopRows; ++i) {
      RowStatus s;
      const std::int64_t n = count_fields(r, end, job.dialect, s);
      if (s != RowStatus::kRow) break;
      if (n > job.ncol) job.ncol = static_cast<int>(n);
    }
  }
  if (job.ncol > first_count) {
    Field *grown = static_cast<Field *>(std::realloc(job.header, job.ncol * sizeof(Field)));
    if (!grown) Rf_error("read_delimited: out of memory");
    job.header = grown;
    for (int k = first_count; k < job.ncol; ++k) job.header[k] = Field{p, 0, false, false};
  }
  job.columns = static_cast<Column *>(checked_calloc(job.ncol, sizeof(Column)));
  if (!apply_options(job)) return R_NilValue;

  int kept = 0;
  for (int k = 0; k < job.ncol; ++k)
    if (job.columns[k].keep) job.columns[k].out = kept++;
  job.result = Rf_allocVector(VECSXP, kept);
  SET_VECTOR_ELT(job.holder, 0, job.result);
  unsigned char *mask = reinterpret_cast<unsigned char *>(R_alloc(job.ncol + 1, 1));

  for (;;) {
    plan_pieces(job);
    guess_types(job);
    for (int k = 0; k < job.ncol; ++k) {
      mask[k] = job.columns[k].keep;
      if (mask[k]) allocate_column(job, k);
    }
    // Each pass widens the columns whose values did not fit and reads them
    // again; types only rise, so this ends within the lattice's height.
    bool plan_ok = true;
    for (int pass = 0; pass < kTypeCount + 1; ++pass) {
      plan_ok = parse_pass(job, mask);
      if (!plan_ok || job.failed) break;
      bool again = false;
      for (int k = 0; k < job.ncol; ++k) {
        mask[k] = 0;
        Column &c = job.columns[k];
        if (!c.keep || c.forced) continue;
        Type widest = c.type;
        unsigned char quotes = 0;
        for (int j = 0; j < job.piece_count; ++j) {
          widest = join(widest, job.pieces[j].needed[k]);
          quotes |= job.pieces[j].quotes[k];
        }
        // The quoted empty fields were stored missing, which they are where
        // the column quotes its values too; else they are text.
        if (quotes & kQuotedValueMet) c.empty_is_missing = true;
        else if (quotes & kQuotedEmptyMet) widest = join(widest, kString);
        if (widest != c.type) {
          if (c.type == kString) free_references(c);
          c.cells = nullptr;
          c.type = widest;
          allocate_column(job, k);
          mask[k] = 1;
          again = true;
        }
      }
      if (!again) break;
    }
    if (job.failed) return R_NilValue;
    if (plan_ok) break;
    if (job.exact) {
      fail_job(job, "could not split the input into rows");
      return R_NilValue;
    }
    release_strings(job);
    for (int k = 0; k < job.ncol; ++k) job.columns[k].cells = nullptr;
    job.exact = true;
  }

  for (int k = 0; k < job.ncol; ++k) {
    Column &c = job.columns[k];
    if (!c.keep || c.type != kString) continue;
    if (!make_strings(job, k, job.total_rows)) return R_NilValue;
    free_references(c);
  }
  report_progress(job, 1);

  // Names and types for R to finish the columns.
  SEXP names = Rf_allocVector(STRSXP, kept);
  Rf_setAttrib(job.result, R_NamesSymbol, names);
  SEXP types = Rf_allocVector(INTSXP, kept);
  Rf_setAttrib(job.result, Rf_install("types"), types);
  for (int k = 0; k < job.ncol; ++k) {
    const Column &c = job.columns[k];
    if (!c.keep) continue;
    INTEGER(types)[c.out] = c.factor ? 100 : static_cast<int>(c.type);
    if (job.has_header && job.header[k].length > 0) {
      const Field &h = job.header[k];
      StringRef r{static_cast<std::uint64_t>(h.begin - job.base), static_cast<std::uint32_t>(h.length),
                  h.escaped ? korvane::kCellEscaped : 0u};
      if (holds_nul(job, k, r)) return R_NilValue;
      SET_STRING_ELT(names, c.out, make_string(job, r));
    } else {
      char name[32];
      std::snprintf(name, sizeof name, "V%d", k + 1);
      SET_STRING_ELT(names, c.out, Rf_mkChar(name));
    }
  }
  return job.result;
}

void release_on_jump(void *data, Rboolean jump) {
  if (jump) release(*static_cast<Job *>(data));
}

bool open_input(Job &job, SEXP source) {
  if (TYPEOF(source) == RAWSXP) {
    // R's data pointer of an empty vector is no address to read from.
    job.length = static_cast<std::size_t>(XLENGTH(source));
    job.base = job.length ? reinterpret_cast<const char *>(RAW(source)) : "";
    return true;
  }
  const char *path = R_ExpandFileName(CHAR(STRING_ELT(source, 0)));
  // Non-blocking, so that opening a pipe, which is refused below, does not
  // wait for a writer; a regular file reads as it would otherwise.
  job.fd = open(path, O_RDONLY | O_NONBLOCK);
  if (job.fd < 0) {
    std::snprintf(job.message, sizeof job.message, "cannot open '%s': %s",
                  CHAR(STRING_ELT(source, 0)), std::strerror(errno));
    return false;
  }
  struct stat info;
  if (fstat(job.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::snprintf(job.message, sizeof job.message, "'%s' is not a regular file",
                  CHAR(STRING_ELT(source, 0)));
    return false;
  }
  job.length = static_cast<std::size_t>(info.st_size);
  if (job.length == 0) {
    job.base = "";
    return true;
  }
  job.map = mmap(nullptr, job.length, PROT_READ, MAP_PRIVATE, job.fd, 0);
  if (job.map == MAP_FAILED) {
    job.map = nullptr;
    std::snprintf(job.message, sizeof job.message, "cannot map '%s': %s",
                  CHAR(STRING_ELT(source, 0)), std::strerror(errno));
    return false;
  }
  job.map_length = job.length;
  // Read ahead from the start; the threads then parse parts of the file far
  // apart, which sequential advice (one reader front to back) would not suit.
  madvise(job.map, job.length, MADV_WILLNEED);
  job.base = static_cast<const char *>(job.map);
  return true;
}

}  // namespace

// readdelimited(source, sep, header, na, quote, skip, nrows, type_names,
// type_codes, select, fill, encoding, progress): source is a path or a raw
// vector; sep and quote are one-byte strings ("" for auto and no quoting);
// header is NA for auto; nrows is negative for all; encoding 0 native,
// 1 UTF-8, 2 Latin-1; progress is NULL or a function of the fraction done.
// Returns the list of columns (names, and a "types" attribute of codes for
// R to finish), or a message string when the input is at fault.
extern "C" SEXP readdelimited(SEXP source, SEXP sep, SEXP header, SEXP na, SEXP quote, SEXP skip,
                              SEXP nrows, SEXP type_names, SEXP type_codes, SEXP select, SEXP fill,
                              SEXP encoding, SEXP progress) {
  if (!((TYPEOF(source) == STRSXP && XLENGTH(source) == 1 && STRING_ELT(source, 0) != NA_STRING) ||
        TYPEOF(source) == RAWSXP))
    Rf_error("readdelimited: source must be a path or a raw vector");
  if (TYPEOF(sep) != STRSXP || XLENGTH(sep) != 1 || TYPEOF(quote) != STRSXP || XLENGTH(quote) != 1 ||
      TYPEOF(na) != STRSXP || TYPEOF(header) != LGLSXP || XLENGTH(header) != 1 ||
      TYPEOF(fill) != LGLSXP || XLENGTH(fill) != 1)
    Rf_error("readdelimited: malformed arguments");
  if ((type_names != R_NilValue &&
       (TYPEOF(type_names) != STRSXP || TYPEOF(type_codes) != INTSXP ||
        XLENGTH(type_names) != XLENGTH(type_codes))) ||
      (select != R_NilValue && TYPEOF(select) != STRSXP && TYPEOF(select) != INTSXP))
    Rf_error("readdelimited: malformed column options");
  for (R_xlen_t i = 0; type_codes != R_NilValue && i < XLENGTH(type_codes); ++i)
    if (INTEGER(type_codes)[i] < 0 || INTEGER(type_codes)[i] > 7)
      Rf_error("readdelimited: malformed column type code");

  SEXP holder = PROTECT(Rf_allocVector(VECSXP, 1));
  SEXP unwind = PROTECT(R_MakeUnwindCont());
  const int na_count = static_cast<int>(XLENGTH(na));
  const char **na_text = reinterpret_cast<const char **>(R_alloc(na_count + 1, sizeof(char *)));
  std::size_t *na_length = reinterpret_cast<std::size_t *>(R_alloc(na_count + 1, sizeof(std::size_t)));
  for (int i = 0; i < na_count; ++i) {
    na_text[i] = STRING_ELT(na, i) == NA_STRING ? "NA" : CHAR(STRING_ELT(na, i));
    na_length[i] = std::strlen(na_text[i]);
  }

  Job job;
  job.holder = holder;
  job.message[0] = '\0';
  job.sep_option = CHAR(STRING_ELT(sep, 0))[0];
  job.dialect = Dialect(',', CHAR(STRING_ELT(quote, 0))[0]);
  job.header_option = LOGICAL(header)[0] == NA_LOGICAL ? -1 : LOGICAL(header)[0];
  job.na_count = na_count;
  // A skip past any file (Inf, 1e20) skips it all; the cast alone would wrap.
  const double lines_to_skip = Rf_asReal(skip);
  job.skip = lines_to_skip >= 9e18 ? INT64_MAX : static_cast<std::int64_t>(lines_to_skip);
  const double n = Rf_asReal(nrows);
  job.nrows = (ISNAN(n) || n < 0 || n > 9e18) ? -1 : static_cast<std::int64_t>(n);
  job.fill = LOGICAL(fill)[0] == TRUE;
  const int code = Rf_asInteger(encoding);
  job.encoding = code == 1 ? CE_UTF8 : code == 2 ? CE_LATIN1 : CE_NATIVE;
  job.type_names = type_names;
  job.type_codes = type_codes;
  job.select = select;
  job.progress = progress;

  // From here native memory and the file are held: every R call that may
  // jump runs inside read_body, and release_on_jump gives them back.
  if (!open_input(job, source)) {
    release(job);
    UNPROTECT(2);
    return Rf_mkString(job.message);
  }
  job.na = static_cast<const char **>(std::malloc((na_count + 1) * sizeof(char *)));
  job.na_length = static_cast<std::size_t *>(std::malloc((na_count + 1) * sizeof(std::size_t)));
  if (!job.na || !job.na_length) {
    release(job);
    Rf_error("read_delimited: out of memory");
  }
  for (int i = 0; i < na_count; ++i) {
    job.na[i] = na_text[i];
    job.na_length[i] = na_length[i];
    job.na_lengths |= std::uint64_t(1) << (na_length[i] < 63 ? na_length[i] : 63);
  }
  SEXP result = R_UnwindProtect(read_body, &job, release_on_jump, &job, unwind);
  const bool failed = job.failed;
  release(job);
  if (failed) {
    UNPROTECT(2);
    return Rf_mkString(job.message);
  }
  UNPROTECT(2);
  return result;
}
