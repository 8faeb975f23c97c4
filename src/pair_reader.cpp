// Pair file reader: readfile(path) reads a text file of integer pairs into a
// list of two integer vectors. This file owns the R side (the path, the
// file, the vectors and the messages); the bytes are parsed by pair_parser.h.
//
// The vectors start with room for 1,000,000 records (less for a regular file
// too small to hold that many) and are shortened in place at the end, so a
// file within that room costs one allocation per column and no copy; a
// longer file grows them. The file is read in large blocks and is closed on
// every way out of the call, including an R error raised by an allocation
// or an interrupt while it is open.
#include "korvane.h"
#include "errors.h"
#include "pair_parser.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using korvane::pairs::Columns;
using korvane::pairs::State;
using korvane::pairs::Status;

const R_xlen_t kInitialCapacity = 1000000;
const std::size_t kBlockBytes = 1 << 20;
const std::size_t kSmallestBlockBytes = 1 << 16;
// Bytes of a faulty line shown in its error message.
const int kShownBytes = 60;

struct ReadJob {
  FILE *file;
  SEXP result;                // the list of two columns, protected by readfile
  std::int64_t file_size;     // -1 when the file is not a regular file
  char *block;                // R_alloc memory of block_bytes
  std::size_t block_bytes;
  std::int64_t block_offset;  // input offset of block[0]
  std::size_t block_filled;   // bytes of the last read that held any
  State state;
  Columns columns;
  Status status;
  int read_errno;             // errno of a failed read, 0 otherwise
  bool pipe;                  // a named pipe, opened before its writer came
};

// The most records that `bytes` bytes can hold: "1,2" plus a separator is
// four bytes, and the last record needs no separator.
std::int64_t most_records(std::int64_t bytes) { return (bytes + 1) / 4 + 1; }

// The room for the next step of growth. For a regular file the density of
// the records read so far predicts how many the rest holds; the prediction
// is padded a little, kept to at least an eighth more (should the records
// get denser), and bounded by the most records the remaining bytes could
// hold. Input of unknown size grows by half each time.

R_xlen_t next_capacity(const ReadJob &job) {
  const std::int64_t count = job.columns.count;
  const std::int64_t remaining = job.file_size - job.state.offset;
  std::int64_t grown = count + count / 2 + 1;
  if (job.file_size > 0 && remaining > 0 && job.state.offset > 0) {
    const double density = static_cast<double>(count) / job.state.offset;
    const double predicted = count + density * remaining * 1.02 + 1024;
    const std::int64_t at_least = count + count / 8 + 1;
    const std::int64_t bound = count + most_records(remaining);
    grown = predicted > at_least ? static_cast<std::int64_t>(predicted) : at_least;
    if (grown > bound) grown = bound;
  }
  return static_cast<R_xlen_t>(grown);
}

void point_columns_at_result(ReadJob &job) {
  job.columns.first = INTEGER(VECTOR_ELT(job.result, 0));
  job.columns.second = INTEGER(VECTOR_ELT(job.result, 1));
  job.columns.capacity = korvane::allocated_length(VECTOR_ELT(job.result, 0));
}

// Replaces each column by a larger resizable vector holding the same cells.
// Nothing allocates between a new column's allocation and its store into the
// protected list, so it needs no protection of its own.
void grow_columns(ReadJob &job) {
  const R_xlen_t capacity = next_capacity(job);
  const R_xlen_t filled = job.columns.count;
  for (int column = 0; column < 2; ++column) {
    SEXP grown = korvane::alloc_resizable(INTSXP, capacity, capacity);
    korvane::copy_cell_block(INTEGER(grown), 0,
                             INTEGER(VECTOR_ELT(job.result, column)), 0,
                             filled, sizeof(int));
    SET_VECTOR_ELT(job.result, column, grown);
  }
  point_columns_at_result(job);
}

// A named pipe is read once a writer has written or come and gone (an
// empty input), the user free to interrupt the wait; the reads then block
// as they would have.
void wait_for_writer(ReadJob &job) {
  const int fd = fileno(job.file);
  if (job.pipe) {
    struct pollfd watched = {fd, POLLIN, 0};
    for (;;) {
      const int ready = poll(&watched, 1, 50);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
      R_CheckUserInterrupt();
    }
  }
  const int mode = fcntl(fd, F_GETFL);
  if (mode != -1) fcntl(fd, F_SETFL, mode & ~O_NONBLOCK);
}

// Runs under R_UnwindProtect: everything in here that may raise an R error
// (allocations, the interrupt check) leaves through close_on_jump.
SEXP read_all(void *data) {
  ReadJob &job = *static_cast<ReadJob *>(data);
  wait_for_writer(job);
  // A small regular file gets small columns, since the cells past the
  // records are all written once (see readfile), and a block no bigger than
  // it needs. The block keeps a floor for files that are longer than their
  // reported size (those of /proc report 0).
  R_xlen_t capacity = kInitialCapacity;
  job.block_bytes = kBlockBytes;
  if (job.file_size >= 0) {
    if (most_records(job.file_size) < capacity)
      capacity = static_cast<R_xlen_t>(most_records(job.file_size));
    if (job.file_size < static_cast<std::int64_t>(kBlockBytes))
      job.block_bytes = static_cast<std::size_t>(job.file_size) + 1;
    if (job.block_bytes < kSmallestBlockBytes) job.block_bytes = kSmallestBlockBytes;
  }
  job.block = R_alloc(job.block_bytes, 1);
  for (int column = 0; column < 2; ++column)
    SET_VECTOR_ELT(job.result, column,
                   korvane::alloc_resizable(INTSXP, capacity, capacity));
  point_columns_at_result(job);
  job.columns.count = 0;

  for (;;) {
    const std::size_t got = std::fread(job.block, 1, job.block_bytes, job.file);
    if (got == 0) {
      if (std::ferror(job.file)) {
        job.read_errno = errno != 0 ? errno : EIO;
        return R_NilValue;
      }
      job.status = korvane::pairs::finish(job.state, job.columns);
      if (job.status == Status::kFull) {
        // Cannot happen (room is taken when a record begins), but if it
        // did, growing and finishing again is the sound answer.
        grow_columns(job);
        job.status = korvane::pairs::finish(job.state, job.columns);
      }
      return R_NilValue;
    }
    // The block is only recorded when it holds bytes, so that a message
    // about a record cut off by the end can still show the last ones.
    job.block_offset = job.state.offset;
    job.block_filled = got;
    std::size_t used = 0;
    for (;;) {
      job.status = korvane::pairs::parse(job.state, job.columns,
                                         job.block + used,
                                         job.block_filled - used);
      if (job.status != Status::kFull) break;
      grow_columns(job);
      used = static_cast<std::size_t>(job.state.offset - job.block_offset);
    }
    if (job.status != Status::kNeedInput) return R_NilValue;
    R_CheckUserInterrupt();
  }
}

void close_on_jump(void *data, Rboolean jump) {
  ReadJob &job = *static_cast<ReadJob *>(data);
  if (jump && job.file) {
    std::fclose(job.file);
    job.file = nullptr;
  }
}

// Copies up to kShownBytes of the line that begins at input offset
// line_start into `shown`, with control and non-ASCII bytes escaped (the
// message must be valid text in any encoding, whatever the file holds),
// "..." marking a cut.
// The file is reread from the line's start when it can seek; otherwise the
// part of the line still in the block is shown.
void describe_line(ReadJob &job, std::int64_t line_start, char *shown,
                   std::size_t shown_size) {
  unsigned char raw[kShownBytes + 1];
  std::size_t raw_length = 0;
  bool cut_at_front = false;
  const long seek_to = static_cast<long>(line_start);
  if (seek_to == line_start && std::fseek(job.file, seek_to, SEEK_SET) == 0) {
    raw_length = std::fread(raw, 1, sizeof raw, job.file);
  } else {
    std::int64_t from = line_start;
    if (from < job.block_offset) {
      from = job.block_offset;
      cut_at_front = true;
    }
    const std::int64_t available =
        job.block_offset + static_cast<std::int64_t>(job.block_filled) - from;
    raw_length = available < 0 ? 0
                 : available < static_cast<std::int64_t>(sizeof raw)
                     ? static_cast<std::size_t>(available)
                     : sizeof raw;
    if (raw_length > 0)
      std::memcpy(raw, job.block + (from - job.block_offset), raw_length);
  }
  std::size_t line_length = 0;
  while (line_length < raw_length && raw[line_length] != '\n') ++line_length;
  const bool cut_at_back = line_length > static_cast<std::size_t>(kShownBytes);
  if (cut_at_back) line_length = kShownBytes;
  else if (line_length > 0 && raw[line_length - 1] == '\r') --line_length;

  std::size_t n = 0;
  auto put = [&](const char *text) {
    for (; *text && n + 1 < shown_size; ++text) shown[n++] = *text;
  };
  if (cut_at_front) put("...");
  for (std::size_t k = 0; k < line_length; ++k) {
    const unsigned char c = raw[k];
    char piece[5] = {static_cast<char>(c), 0, 0, 0, 0};
    if (c == '\t') std::snprintf(piece, sizeof piece, "\\t");
    else if (c < 0x20 || c >= 0x7f) std::snprintf(piece, sizeof piece, "\\x%02x", c);
    put(piece);
  }
  if (cut_at_back) put("...");
  shown[n] = '\0';
}

void check_path(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) == 0)
    Rf_error("path must be a character string naming a file");
  if (STRING_ELT(path, 0) == NA_STRING) Rf_error("path must not be NA");
}

}  // namespace

extern "C" SEXP readfile(SEXP path) {
  check_path(path);
  // Allocations while the file is open run under R_UnwindProtect, which
  // closes it if they fail; these two come first so that nothing before
  // that point needs the file closed behind it.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP unwind = PROTECT(R_MakeUnwindCont());
  ReadJob job = {};
  job.result = result;
  job.status = Status::kNeedInput;
  job.file_size = -1;

  // The expanded name lives in a buffer of the host's that the next call
  // to the expander overwrites, so it is used at once.
  // Non-blocking, so that a pipe without a writer yet does not stop the
  // session where no interrupt reaches it; read_all waits for one.
  const int fd = open(R_ExpandFileName(CHAR(STRING_ELT(path, 0))), O_RDONLY | O_NONBLOCK);
  job.file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (fd >= 0 && !job.file) close(fd);
  if (!job.file) Rf_error("file not found");
  struct stat info;
  const bool known = fstat(fd, &info) == 0;
  if (known && S_ISREG(info.st_mode)) job.file_size = static_cast<std::int64_t>(info.st_size);
  job.pipe = known && S_ISFIFO(info.st_mode);

  R_UnwindProtect(read_all, &job, close_on_jump, &job, unwind);

  // Only the message text is built while the file is still open; it is
  // closed before any error is raised.
  char shown[4 * kShownBytes + 8];
  const long long error_line = job.state.error_line;
  if (job.status == Status::kMismatch || job.status == Status::kOutOfRange)
    describe_line(job, job.state.error_line_start, shown, sizeof shown);
  std::fclose(job.file);
  job.file = nullptr;

  if (job.read_errno != 0)
    Rf_error("could not read the file: %s", std::strerror(job.read_errno));
  if (job.status != Status::kDone && job.status != Status::kMismatch &&
      job.status != Status::kOutOfRange)
    KORVANE_INTERNAL_ERROR("readfile: the reader stopped in state %d with no "
                           "read error",
                           static_cast<int>(job.status));
  if (job.status == Status::kMismatch)
    Rf_error("line %lld is not two integers separated by a comma: \"%s\"",
             error_line, shown);
  if (job.status == Status::kOutOfRange)
    Rf_error("line %lld holds a number outside the integer range "
             "(-2147483647 to 2147483647): \"%s\"",
             error_line, shown);

  // The shortening leaves NA in the cells past the records.
  for (int column = 0; column < 2; ++column)
    korvane::set_length_in_place(VECTOR_ELT(result, column), job.columns.count);
  UNPROTECT(2);
  return result;
}
