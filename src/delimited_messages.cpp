// The messages of a delimited read: line numbers, the text shown (escaped so
// that a message is valid anywhere), column names and the description of a
// parse error.
#include "delimited_job.h"

#include <cstdio>

namespace korvane {
namespace delimited {
namespace reader {

// Turns positions in the input into readable errors: describe takes a ParseError, gets line
// numbers from line_of, excerpts from show and column names from column_name, and writes one
// sentence into job.message. fail_job is the shorter way for callers that bring their own format.
// Both overwrite the message and set job.failed, so the last call wins. The input bytes are read
// again here, so they must still be held, not yet released.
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
  // Stops one byte short of out_size, which keeps room for the terminator written at the end.
  auto put = [&](const char *t) {
    for (; *t && n + 1 < out_size; ++t) out[n++] = *t;
  };
  std::size_t k = 0;
  const char *p = from;
  // k counts input bytes, not output, so an escape of four characters still uses up one of the
  // kShownBytes.
  for (; p < end && k < limit && k < static_cast<std::size_t>(kShownBytes); ++p, ++k) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (stop_at_line && (c == '\n' || c == '\r')) break;
    // Holds the longest escape, four characters such as \xc3, with its terminator. Quotes are
    // escaped too, as messages put the text between quotes.
    char piece[8] = {static_cast<char>(c), 0};
    if (c == '\t') std::snprintf(piece, sizeof piece, "\\t");
    else if (c == '\n') std::snprintf(piece, sizeof piece, "\\n");
    else if (c == '\r') std::snprintf(piece, sizeof piece, "\\r");
    else if (c == '"') std::snprintf(piece, sizeof piece, "\\\"");
    else if (c < 0x20 || c >= 0x7f) std::snprintf(piece, sizeof piece, "\\x%02x", c);
    put(piece);
  }
  // Dots mark text cut by kShownBytes: a 61-byte value shows 60 bytes and dots, a 60-byte one is
  // shown whole.
  if (p < end && k < limit && !(stop_at_line && (*p == '\n' || *p == '\r'))) put("...");
  else if (k == static_cast<std::size_t>(kShownBytes) && k < limit) put("...");
  out[n] = '\0';
}

namespace {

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

}  // namespace

// Text from the user belongs in a or b, not in fmt, which is read as a format; a format with a
// single %s ignores b.
void fail_job(Job &job, const char *fmt, const char *a, const char *b) {
  std::snprintf(job.message, sizeof job.message, fmt, a, b);
  job.failed = true;
}

// k counts from 0, so an unnamed first column is V1, the same fallback find_column matches. The
// result is the caller's buffer and lives only as long.
const char *column_name(Job &job, int k, char *buffer, std::size_t size) {
  if (job.has_header && job.header && k < job.ncol && job.header[k].length > 0) {
    show(job.header[k].begin, end_of(job), job.header[k].length, false, buffer, size);
  } else {
    std::snprintf(buffer, size, "V%d", k + 1);
  }
  return buffer;
}

void describe(Job &job, const ParseError &e) {
  // Room for kShownBytes escaped at four characters each, plus the dots and terminator: 244 of 256
  // bytes.
  char text[4 * kShownBytes + 16];
  char name[4 * kShownBytes + 16];
  const char *end = end_of(job);
  // Quoted fields may span lines, so a value error is numbered where the field is, not where its
  // row starts.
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
    // Here e.fields carries the field's length in bytes, not a count of fields.
    case kFieldTooLong:
      std::snprintf(job.message, sizeof job.message,
                    "line %lld, column `%s`: a field of %lld bytes is longer than R's strings can be "
                    "(2147483647 bytes)",
                    line, column_name(job, e.column, name, sizeof name), static_cast<long long>(e.fields));
      break;
    case kBadValue:
      // Not stopped at a line end: a line break within the value shows as \n.
      show(e.text, end, e.text_length, false, text, sizeof text);
      std::snprintf(job.message, sizeof job.message,
                    "line %lld, column `%s`: \"%s\" is not a valid %s", line,
                    column_name(job, e.column, name, sizeof name), text,
                    type_label(job.columns[e.column].type));
      break;
    // Takes kBoundary, which has no wording of its own; the job still fails below.
    default:
      std::snprintf(job.message, sizeof job.message, "could not parse the input");
  }
  job.failed = true;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
