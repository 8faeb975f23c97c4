// Delimited file writer: writedelimited(...) behind write_delimited(). The
// rows are written a block at a time: the main thread gathers the block's
// strings (pointers and lengths, translated to UTF-8 where marked
// otherwise), the threads format their share of the rows into their own
// buffers, and the block goes to the file in one writev call. Value formats
// (shortest doubles that read back exactly, ISO 8601 dates and times) are
// delimited_parser.h's, shared with the reader.
//
// The file descriptor and the buffers belong to one Job, released on every
// way out, an interrupt between blocks included (R_UnwindProtect).
#include "korvane.h"
#include "delimited_parser.h"
#include "parallel.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using namespace korvane::delimited;

// Column kinds, as R sends them.
enum Kind { kLogicalKind = 0, kIntegerKind, kDoubleKind, kStringKind, kFactorKind, kDateKind, kDateTimeKind };
enum QuoteMode { kQuoteNeeded = 0, kQuoteAll, kQuoteNone };

const R_xlen_t kBlockRows = 1 << 18;
const int kMaxThreads = 256;

struct Text {
  const char *chars;  // nullptr: missing
  int length;
};

struct Buffer {
  char *data;
  std::size_t used;
  std::size_t capacity;
  bool failed;
};

struct Column {
  int kind;
  const int *ints;
  const double *doubles;
  Text *texts;   // block cells of a string column; levels of a factor
  int level_count;
};

struct Job {
  int fd = -1;
  const char *path = nullptr;  // as the caller gave it, for messages
  SEXP columns = R_NilValue, kinds = R_NilValue, levels = R_NilValue, names = R_NilValue;
  int ncol = 0;
  R_xlen_t nrow = 0;
  Column *cols = nullptr;
  Buffer buffers[kMaxThreads];
  int buffer_count = 0;
  char sep = ',';
  // The separator is a byte that formatted numbers, logicals or dates may
  // hold, and quoting is on: such values are checked for it.
  bool sep_in_values = false;
  char quote = '"';
  int quote_mode = kQuoteNeeded;
  const char *na = "";
  int na_length = 0;
  // The na text as the reader matches it, without the blanks that it drops
  // around an unquoted field: text equal to this must be quoted.
  const char *na_core = "";
  int na_core_length = 0;
  bool header = true;
  bool line_end_first = false;  // appending to a last line without its line end
  char message[512];
  bool failed = false;
};

void release(Job &job) {
  if (job.cols) {
    for (int k = 0; k < job.ncol; ++k) std::free(job.cols[k].texts);
    std::free(job.cols);
    job.cols = nullptr;
  }
  for (int t = 0; t < job.buffer_count; ++t) {
    std::free(job.buffers[t].data);
    job.buffers[t].data = nullptr;
  }
  job.buffer_count = 0;
  if (job.fd >= 0) close(job.fd);
  job.fd = -1;
}

void release_on_jump(void *data, Rboolean jump) {
  if (jump) release(*static_cast<Job *>(data));
}

inline bool reserve(Buffer &b, std::size_t more) {
  if (b.used + more <= b.capacity) return true;
  std::size_t capacity = b.capacity ? b.capacity * 2 : 1 << 16;
  while (capacity < b.used + more) capacity *= 2;
  char *grown = static_cast<char *>(std::realloc(b.data, capacity));
  if (!grown) {
    b.failed = true;
    return false;
  }
  b.data = grown;
  b.capacity = capacity;
  return true;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

void set_na_core(Job &job) {
  const char *start = job.na;
  const char *end = job.na + job.na_length;
  while (start < end && is_blank(*start)) ++start;
  while (end > start && is_blank(end[-1])) --end;
  job.na_core = start;
  job.na_core_length = static_cast<int>(end - start);
}

inline bool needs_quotes(const Job &job, const char *s, int n) {
  if (job.quote_mode == kQuoteAll) return true;
  if (job.quote_mode == kQuoteNone || !job.quote) return false;
  // Empty text, text equal to a missing-value marker, and text with blanks
  // at either end would not read back as itself without quotes.
  if (n == 0) return true;
  if ((n == job.na_core_length && std::memcmp(s, job.na_core, n) == 0) || (n == 2 && s[0] == 'N' && s[1] == 'A'))
    return true;
  if (s[0] == ' ' || s[0] == '\t' || s[n - 1] == ' ' || s[n - 1] == '\t') return true;
  for (int i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == job.sep || c == job.quote || c == '\n' || c == '\r') return true;
  }
  return false;
}

// Writes text, quoted as the mode asks (and, for a name, when it would not
// read as text: the reader takes a first row holding a number, logical or
// date for data unless such a field is quoted). The buffer has room for
// 2n + 2.
inline void put_text(const Job &job, Buffer &b, const char *s, int n, bool name = false) {
  char *out = b.data + b.used;
  if (needs_quotes(job, s, n) ||
      (name && job.quote_mode == kQuoteNeeded && job.quote && classify(s, n) != kString)) {
    *out++ = job.quote;
    for (int i = 0; i < n; ++i) {
      if (s[i] == job.quote) *out++ = job.quote;
      *out++ = s[i];
    }
    *out++ = job.quote;
  } else {
    std::memcpy(out, s, n);
    out += n;
  }
  b.used = static_cast<std::size_t>(out - b.data);
}

// A number, logical, date or date-time formatted at b.data + from is quoted
// when it holds the separator (a sep of "-", ".", "e", ":" or a digit), which
// would otherwise split it into fields, or when it is the text of `na` (a
// value of -999 under na = "-999"), which would read back as missing; the
// reader takes the quoted value for its type. The cell has room for the two
// quotes. A missing value stays bare, so that it reads back as missing.
inline void quote_value_if_needed(const Job &job, Buffer &b, std::size_t from, bool missing) {
  if (missing || job.quote_mode == kQuoteNone || !job.quote) return;
  char *value = b.data + from;
  const std::size_t n = b.used - from;
  const bool is_na_text = n == static_cast<std::size_t>(job.na_core_length) && n > 0 &&
                          std::memcmp(value, job.na_core, n) == 0;
  if (!is_na_text && !(job.sep_in_values && std::memchr(value, job.sep, n))) return;
  std::memmove(value + 1, value, n);
  value[0] = job.quote;
  value[n + 1] = job.quote;
  b.used += 2;
}

inline bool put_na(const Job &job, Buffer &b) {
  std::memcpy(b.data + b.used, job.na, job.na_length);
  b.used += job.na_length;
  return true;
}

// The days that the reader reads back: years of at most nine digits either
// side of zero, as format_date writes them. A date or date-time outside
// (or not finite) is written as missing.
constexpr double kFirstWritableDay = static_cast<double>(days_from_civil(-999999999, 1, 1));
constexpr double kLastWritableDay = static_cast<double>(days_from_civil(999999999, 12, 31));

inline bool writable_date(double days) {
  return std::isfinite(days) && std::floor(days) >= kFirstWritableDay &&
         std::floor(days) <= kLastWritableDay;
}

// The last second is left out, so that a fraction rounding up to the next
// second cannot carry past the last day.
inline bool writable_datetime(double seconds) {
  return std::isfinite(seconds) && seconds >= kFirstWritableDay * 86400 &&
         seconds < (kLastWritableDay + 1) * 86400 - 1;
}

// Room one cell may need, beyond its text.
const std::size_t kCellRoom = 420;

void format_rows(const Job &job, Buffer &b, R_xlen_t block_start, R_xlen_t from, R_xlen_t to) {
  for (R_xlen_t i = from; i < to; ++i) {
    const R_xlen_t row = block_start + i;
    for (int k = 0; k < job.ncol; ++k) {
      const Column &c = job.cols[k];
      const Text *text = nullptr;
      if (c.kind == kStringKind) {
        text = &c.texts[i];
      } else if (c.kind == kFactorKind) {
        const int code = c.ints[row];
        if (code != NA_INTEGER && code >= 1 && code <= c.level_count) text = &c.texts[code - 1];
        else text = nullptr;
      }
      const std::size_t room = kCellRoom + job.na_length +
                               (text && text->chars ? 2 * static_cast<std::size_t>(text->length) : 0);
      if (!reserve(b, room)) return;
      if (k > 0) b.data[b.used++] = job.sep;
      char *out = b.data + b.used;
      bool missing = false;
      switch (c.kind) {
        case kLogicalKind: {
          const int v = c.ints[row];
          if (v == NA_LOGICAL) missing = put_na(job, b);
          else if (v) { std::memcpy(out, "TRUE", 4); b.used += 4; }
          else { std::memcpy(out, "FALSE", 5); b.used += 5; }
          break;
        }
        case kIntegerKind: {
          const int v = c.ints[row];
          if (v == NA_INTEGER) missing = put_na(job, b);
          else b.used += format_int(v, out);
          break;
        }
        case kDoubleKind: {
          const double v = c.doubles[row];
          if (ISNA(v)) missing = put_na(job, b);
          else if (std::isnan(v)) { std::memcpy(out, "NaN", 3); b.used += 3; }
          else if (std::isinf(v)) {
            if (v < 0) { std::memcpy(out, "-Inf", 4); b.used += 4; }
            else { std::memcpy(out, "Inf", 3); b.used += 3; }
          } else {
            b.used += format_double(v, out);
          }
          break;
        }
        case kDateKind: {
          const double v = c.doubles[row];
          if (!writable_date(v)) missing = put_na(job, b);
          else b.used += format_date(static_cast<std::int64_t>(std::floor(v)), out);
          break;
        }
        case kDateTimeKind: {
          const double v = c.doubles[row];
          if (!writable_datetime(v)) missing = put_na(job, b);
          else b.used += format_datetime(v, out);
          break;
        }
        default:
          if (!text || !text->chars) put_na(job, b);
          else put_text(job, b, text->chars, text->length);
      }
      if (c.kind != kStringKind && c.kind != kFactorKind) quote_value_if_needed(job, b, out - b.data, missing);
    }
    b.data[b.used++] = '\n';
  }
}

Text text_of(SEXP s) {
  if (s == NA_STRING) return Text{nullptr, 0};
  if (Rf_getCharCE(s) == CE_LATIN1 || Rf_getCharCE(s) == CE_BYTES) {
    if (Rf_getCharCE(s) == CE_BYTES) return Text{CHAR(s), LENGTH(s)};
    const char *t = Rf_translateCharUTF8(s);
    return Text{t, static_cast<int>(std::strlen(t))};
  }
  return Text{CHAR(s), LENGTH(s)};
}

bool write_all(Job &job, struct iovec *pieces, int count) {
  while (count > 0) {
    const ssize_t wrote = writev(job.fd, pieces, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      std::snprintf(job.message, sizeof job.message, "could not write '%s': %s", job.path, std::strerror(errno));
      job.failed = true;
      return false;
    }
    std::size_t left = static_cast<std::size_t>(wrote);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char *>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

// Whether the file's last line lacks its line end, as readers allow: rows
// appended to it would run on from its last field. A file that cannot be
// read is taken as ending its line, and so is anything but a regular file
// (a pipe has no last byte to look at; non-blocking, its open never waits).
bool ends_inside_line(const char *file) {
  const int probe = open(file, O_RDONLY | O_NONBLOCK);
  if (probe < 0) return false;
  bool inside = false;
  struct stat info;
  char last = 0;
  if (fstat(probe, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      pread(probe, &last, 1, info.st_size - 1) == 1)
    inside = last != '\n' && last != '\r';
  close(probe);
  return inside;
}

// The file opened for writing. A pipe that no one reads yet would block
// open() where an interrupt cannot reach it: it is opened without waiting,
// and retried until a reader comes or the user interrupts. Nothing is held
// here that an interrupt would leak. Writes then block as usual.
int open_for_writing(const char *file, bool appending) {
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (appending ? O_APPEND : O_TRUNC);
  int fd;
  while ((fd = open(file, flags, 0666)) < 0 && errno == ENXIO) {
    R_CheckUserInterrupt();
    usleep(20000);
  }
  if (fd >= 0) {
    const int mode = fcntl(fd, F_GETFL);
    if (mode != -1) fcntl(fd, F_SETFL, mode & ~O_NONBLOCK);
  }
  return fd;
}

SEXP write_body(void *data) {
  Job &job = *static_cast<Job *>(data);
  job.cols = static_cast<Column *>(std::calloc(job.ncol ? job.ncol : 1, sizeof(Column)));
  if (!job.cols) Rf_error("write_delimited: out of memory");
  const R_xlen_t block = job.nrow < kBlockRows ? (job.nrow > 0 ? job.nrow : 1) : kBlockRows;
  for (int k = 0; k < job.ncol; ++k) {
    Column &c = job.cols[k];
    SEXP v = VECTOR_ELT(job.columns, k);
    c.kind = INTEGER(job.kinds)[k];
    if (c.kind == kDoubleKind || c.kind == kDateKind || c.kind == kDateTimeKind) c.doubles = REAL(v);
    else if (c.kind != kStringKind) c.ints = c.kind == kLogicalKind ? LOGICAL(v) : INTEGER(v);
    if (c.kind == kStringKind) {
      c.texts = static_cast<Text *>(std::malloc(block * sizeof(Text)));
      if (!c.texts) Rf_error("write_delimited: out of memory");
    } else if (c.kind == kFactorKind) {
      SEXP lv = VECTOR_ELT(job.levels, k);
      c.level_count = static_cast<int>(XLENGTH(lv));
      c.texts = static_cast<Text *>(std::malloc((c.level_count + 1) * sizeof(Text)));
      if (!c.texts) Rf_error("write_delimited: out of memory");
      for (int i = 0; i < c.level_count; ++i) c.texts[i] = text_of(STRING_ELT(lv, i));
    }
  }
  const int threads = korvane::chunk_count(block, 4096);
  job.buffer_count = threads < kMaxThreads ? threads : kMaxThreads;
  for (int t = 0; t < job.buffer_count; ++t) job.buffers[t] = Buffer{nullptr, 0, 0, false};
  struct iovec pieces[kMaxThreads];

  if (job.line_end_first) {
    char line_end = '\n';
    pieces[0].iov_base = &line_end;
    pieces[0].iov_len = 1;
    if (!write_all(job, pieces, 1)) return R_NilValue;
  }
  if (job.header) {
    Buffer &b = job.buffers[0];
    for (int k = 0; k < job.ncol; ++k) {
      const Text t = text_of(STRING_ELT(job.names, k));
      if (!reserve(b, 2 * static_cast<std::size_t>(t.length) + 4)) Rf_error("write_delimited: out of memory");
      if (k > 0) b.data[b.used++] = job.sep;
      if (t.chars) put_text(job, b, t.chars, t.length, true);
    }
    if (!reserve(b, 1)) Rf_error("write_delimited: out of memory");
    b.data[b.used++] = '\n';
    pieces[0].iov_base = b.data;
    pieces[0].iov_len = b.used;
    if (!write_all(job, pieces, 1)) return R_NilValue;
    b.used = 0;
  }

  for (R_xlen_t start = 0; start < job.nrow; start += block) {
    const R_xlen_t n = job.nrow - start < block ? job.nrow - start : block;
    const void *vmax = vmaxget();
    for (int k = 0; k < job.ncol; ++k) {
      Column &c = job.cols[k];
      if (c.kind != kStringKind) continue;
      SEXP v = VECTOR_ELT(job.columns, k);
      for (R_xlen_t i = 0; i < n; ++i) c.texts[i] = text_of(STRING_ELT(v, start + i));
    }
    // The team is sized from the block alone, so every block splits alike.
    const int team = korvane::chunk_count(n, 4096) < job.buffer_count ? korvane::chunk_count(n, 4096)
                                                                       : job.buffer_count;
    R_xlen_t bounds[kMaxThreads + 1];
    for (int t = 0; t <= team; ++t)
      bounds[t] = static_cast<R_xlen_t>((static_cast<double>(n) * t) / team);
    korvane::parallel_items(team, 1, [&](R_xlen_t t) {
      // Formatting works on a local copy: the buffers' counters sit side by
      // side, and writing them per cell would share cache lines among threads.
      Buffer b = job.buffers[t];
      b.used = 0;
      format_rows(job, b, start, bounds[t], bounds[t + 1]);
      job.buffers[t] = b;
    });
    int count = 0;
    for (int t = 0; t < team; ++t) {
      if (job.buffers[t].failed) Rf_error("write_delimited: out of memory");
      if (job.buffers[t].used == 0) continue;
      pieces[count].iov_base = job.buffers[t].data;
      pieces[count].iov_len = job.buffers[t].used;
      ++count;
    }
    vmaxset(vmax);
    if (!write_all(job, pieces, count)) return R_NilValue;
    R_CheckUserInterrupt();
  }
  return R_NilValue;
}

}  // namespace

// writedelimited(columns, kinds, levels, names, path, sep, na, quote_mode,
// header, append): columns a list of vectors with kind codes (0 logical,
// 1 integer, 2 double, 3 character, 4 factor, 5 Date, 6 POSIXct, all
// prepared by R), levels a list holding each factor's levels, quote_mode
// 0 needed, 1 all, 2 none. Returns NULL, or a message string on failure.
extern "C" SEXP writedelimited(SEXP columns, SEXP kinds, SEXP levels, SEXP names, SEXP path, SEXP sep,
                               SEXP na, SEXP quote_mode, SEXP header, SEXP append) {
  if (TYPEOF(columns) != VECSXP || TYPEOF(kinds) != INTSXP || XLENGTH(kinds) != XLENGTH(columns) ||
      TYPEOF(levels) != VECSXP || XLENGTH(levels) != XLENGTH(columns) || TYPEOF(names) != STRSXP ||
      XLENGTH(names) != XLENGTH(columns) || TYPEOF(path) != STRSXP || XLENGTH(path) != 1 ||
      TYPEOF(sep) != STRSXP || XLENGTH(sep) != 1 || TYPEOF(na) != STRSXP || XLENGTH(na) != 1 ||
      STRING_ELT(na, 0) == NA_STRING)
    Rf_error("writedelimited: malformed arguments");
  const int ncol = static_cast<int>(XLENGTH(columns));
  const R_xlen_t nrow = ncol ? XLENGTH(VECTOR_ELT(columns, 0)) : 0;
  for (int k = 0; k < ncol; ++k) {
    SEXP v = VECTOR_ELT(columns, k);
    const int kind = INTEGER(kinds)[k];
    const SEXPTYPE want = kind == kLogicalKind ? LGLSXP
                          : kind == kIntegerKind || kind == kFactorKind ? INTSXP
                          : kind == kStringKind ? STRSXP : REALSXP;
    if (kind < 0 || kind > kDateTimeKind || TYPEOF(v) != want || XLENGTH(v) != nrow ||
        (kind == kFactorKind && TYPEOF(VECTOR_ELT(levels, k)) != STRSXP))
      Rf_error("writedelimited: column %d does not match its kind", k + 1);
  }
  SEXP unwind = PROTECT(R_MakeUnwindCont());
  Job job;
  job.columns = columns;
  job.kinds = kinds;
  job.levels = levels;
  job.names = names;
  job.ncol = ncol;
  job.nrow = nrow;
  job.sep = CHAR(STRING_ELT(sep, 0))[0];
  job.na = CHAR(STRING_ELT(na, 0));
  job.na_length = static_cast<int>(std::strlen(job.na));
  set_na_core(job);
  // A one-column table's missing cell written as nothing but blanks would
  // be a blank line, which readers skip: the row would be lost. There
  // missing cells are NA, which reads back as missing.
  if (job.na_core_length == 0 && job.ncol == 1) {
    job.na = "NA";
    job.na_length = 2;
    set_na_core(job);
  }
  job.quote_mode = Rf_asInteger(quote_mode);
  job.sep_in_values = job.quote_mode != kQuoteNone && job.quote && job.sep != '\0' &&
                      (std::isalnum(static_cast<unsigned char>(job.sep)) ||
                       std::strchr("+-.:", job.sep) != nullptr);
  job.header = Rf_asLogical(header) == TRUE;
  job.message[0] = '\0';
  const bool appending = Rf_asLogical(append) == TRUE;
  job.path = CHAR(STRING_ELT(path, 0));
  const char *file = R_ExpandFileName(job.path);
  if (appending) job.line_end_first = ends_inside_line(file);
  job.fd = open_for_writing(file, appending);
  if (job.fd < 0) {
    std::snprintf(job.message, sizeof job.message, "cannot open '%s' for writing: %s",
                  CHAR(STRING_ELT(path, 0)), std::strerror(errno));
    UNPROTECT(1);
    return Rf_mkString(job.message);
  }
  R_UnwindProtect(write_body, &job, release_on_jump, &job, unwind);
  const int closed = close(job.fd);
  job.fd = -1;
  if (closed != 0 && !job.failed) {
    std::snprintf(job.message, sizeof job.message, "could not write '%s': %s", job.path, std::strerror(errno));
    job.failed = true;
  }
  release(job);
  UNPROTECT(1);
  return job.failed ? Rf_mkString(job.message) : R_NilValue;
}
