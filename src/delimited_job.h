// The state of one delimited read, shared by the files of its steps: the
// input, the options, the plan of pieces, the columns and the message, all
// native memory owned by the Job. Also the steps' interface to each other,
// and the per-field tests the parse and the type sampling both inline.
#ifndef KORVANE_DELIMITED_JOB_H
#define KORVANE_DELIMITED_JOB_H

#include "korvane.h"
#include "delimited_parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane {
namespace delimited {
namespace reader {

const int kShownBytes = 60;
const int kSampleTopRows = 1000;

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
  int guard = -1;             // the mapping's slot in the bus error guard
  char *copy = nullptr;       // the file read whole, where it is not mapped
  const char *path = nullptr; // as the caller gave it, for messages
  // The mapped file as it was opened, to tell at the end whether another
  // program wrote to it meanwhile.
  std::int64_t size_at_open = 0;
  std::int64_t mtime_sec_at_open = 0;
  std::int64_t mtime_nsec_at_open = 0;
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

// Memory (delimited_job.cpp).
void free_references(Column &c);
void release_strings(Job &job);
void release(Job &job);
void *checked_malloc(Job &job, std::size_t bytes);
void *checked_calloc(std::size_t count, std::size_t size);

inline bool is_na(const Job &job, const Field &f) {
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

inline const char *end_of(const Job &job) { return job.base + job.length; }

// Messages (delimited_messages.cpp).
std::int64_t line_of(const Job &job, const char *at);
void show(const char *from, const char *end, std::size_t limit, bool stop_at_line, char *out,
          std::size_t out_size);
void fail_job(Job &job, const char *fmt, const char *a = "", const char *b = "");
const char *column_name(Job &job, int k, char *buffer, std::size_t size);
void describe(Job &job, const ParseError &e);

// The parse of one piece (delimited_cells.cpp).
void parse_piece(const Job &job, Piece &pc, const unsigned char *mask);

// The plan (delimited_plan.cpp) and the guessed types (delimited_types.cpp).
const char *skip_lines(const char *p, const char *end, std::int64_t lines);
std::int64_t count_fields(const char *&p, const char *end, const Dialect &d, RowStatus &status);
char detect_separator(const char *p, const char *end, char quote);
void plan_pieces(Job &job);
void guess_types(Job &job);

// Columns in R (delimited_columns.cpp) and the passes (delimited_passes.cpp).
void allocate_column(Job &job, int k);
void report_progress(Job &job, double done);
bool parse_pass(Job &job, const unsigned char *mask);

// Options (delimited_options.cpp) and input (delimited_input.cpp).
bool apply_options(Job &job);
bool open_input(Job &job, SEXP source);
// Whether the mapped file lost pages or was written to since it was
// opened; if so the job fails saying so (its bytes are not the file's).
bool input_changed(Job &job);

// The bus error guard over a mapping (delimited_mapping_guard.cpp): a slot,
// or -1 when none can be had (the file is then read, not mapped).
int guard_mapping(const void *begin, std::size_t length);
bool mapping_faulted(int slot);
void unguard_mapping(int slot);

}  // namespace reader
}  // namespace delimited
}  // namespace korvane

#endif
