// Delimited text parser, the bytes-only half of read_delimited and the value
// formatting shared with write_delimited. It owns the grammar: rows split by
// LF, CRLF or CR; fields split by one separator byte; a field that starts
// with the quote byte (after blanks) runs to the matching quote, doubled
// quotes standing for one, separators and line ends inside kept; blanks
// around an unquoted field dropped. It also owns the value grammar of each
// column type, the type lattice used for guessing, and the fast scan that
// finds row boundaries inside a large buffer.
//
// Nothing here knows about R: the caller owns the bytes and the output, so
// the parser can be fuzzed on its own (tools/fuzz/delimited_parser_fuzz.cpp).
#ifndef KORVANE_DELIMITED_PARSER_H
#define KORVANE_DELIMITED_PARSER_H

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace korvane {
namespace delimited {

// Column types in guessing order. kEmpty is a column that held only missing
// values so far; it becomes logical if nothing else turns up.
enum Type : std::uint8_t {
  kEmpty = 0,
  kLogical,
  kInteger,
  kDouble,
  kDate,
  kDateTime,
  kString,
  kTypeCount
};

// The narrowest type holding both a and b. Numbers widen to double, a date
// widens to a date-time (midnight); anything else mixed is text, so no value
// is ever lost to a type it does not fit.
inline Type join(Type a, Type b) {
  if (a == b || b == kEmpty) return a;
  if (a == kEmpty) return b;
  if ((a == kInteger && b == kDouble) || (a == kDouble && b == kInteger)) return kDouble;
  if ((a == kDate && b == kDateTime) || (a == kDateTime && b == kDate)) return kDateTime;
  return kString;
}

// The separator and quote bytes, with a table of the bytes that end an
// unquoted field (the separator and both line-end bytes).
struct Dialect {
  char sep;
  char quote;  // 0: no quoting
  bool ends_field[256];
  explicit Dialect(char sep_byte = ',', char quote_byte = '"') : sep(sep_byte), quote(quote_byte) {
    std::memset(ends_field, 0, sizeof ends_field);
    ends_field[static_cast<unsigned char>(sep)] = true;
    ends_field[static_cast<unsigned char>('\n')] = true;
    ends_field[static_cast<unsigned char>('\r')] = true;
  }
};

// One field: its content (inside the quotes for a quoted field, blanks
// trimmed for an unquoted one). `escaped` says doubled quotes are inside.
struct Field {
  const char *begin;
  std::size_t length;
  bool quoted;
  bool escaped;
};

enum class RowStatus {
  kRow,             // a row of fields; pos is at the next row
  kBlank,           // an empty line, skipped; pos is at the next row
  kEnd,             // no bytes left
  kUnterminated,    // a quote opened and never closed; pos at the quote
  kTextAfterQuote,  // a closing quote followed by text; pos at that text
};

inline bool is_blank(char c, char sep) { return (c == ' ' || c == '\t') && c != sep; }

inline const char *after_line_end(const char *p, const char *end) {
  return (*p == '\r' && p + 1 < end && p[1] == '\n') ? p + 2 : p + 1;
}

// Marks (0x80) the bytes of w equal to the byte that `pattern` repeats;
// the lowest mark is exact, those above it may be false.
inline std::uint64_t bytes_equal(std::uint64_t w, std::uint64_t pattern) {
  const std::uint64_t x = w ^ pattern;
  return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

// The first byte at or after p that ends an unquoted field (the separator
// or a line-end byte), or end. Eight bytes at a time while eight remain:
// fields are short, and a byte-by-byte loop took most of the scan.
inline const char *field_end(const char *p, const char *end, const Dialect &d) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t sep = ones * static_cast<unsigned char>(d.sep);
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t marks = bytes_equal(w, sep) | bytes_equal(w, ones * '\n') | bytes_equal(w, ones * '\r');
    if (marks) return p + (__builtin_ctzll(marks) >> 3);  // the first byte is the lowest
    p += 8;
  }
#endif
  while (p < end && !d.ends_field[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Reads one row from pos, calling on_field(const Field &) for each field in
// order, and moves pos past the row's line end.
template <class OnField>
inline RowStatus scan_row(const char *&pos, const char *end, const Dialect &d,
                          OnField &&on_field) {
  const char *p = pos;
  if (p >= end) return RowStatus::kEnd;
  if (*p == '\n' || *p == '\r') {
    pos = after_line_end(p, end);
    return RowStatus::kBlank;
  }
  const char sep = d.sep;
  for (;;) {
    const char *start = p;
    while (p < end && is_blank(*p, sep)) ++p;
    if (d.quote && p < end && *p == d.quote) {
      const char *open = p;
      const char *content = ++p;
      bool escaped = false;
      const char *close;
      for (;;) {
        close = static_cast<const char *>(std::memchr(p, d.quote, end - p));
        if (!close) {
          pos = open;
          return RowStatus::kUnterminated;
        }
        if (close + 1 < end && close[1] == d.quote) {
          escaped = true;
          p = close + 2;
          continue;
        }
        break;
      }
      p = close + 1;
      while (p < end && is_blank(*p, sep)) ++p;
      on_field(Field{content, static_cast<std::size_t>(close - content), true, escaped});
      if (p >= end) {
        pos = p;
        return RowStatus::kRow;
      }
      const char c = *p;
      if (c == sep) {
        ++p;
        if (p >= end) {  // a separator at the very end opens one empty field
          on_field(Field{p, 0, false, false});
          pos = p;
          return RowStatus::kRow;
        }
        continue;
      }
      if (c == '\n' || c == '\r') {
        pos = after_line_end(p, end);
        return RowStatus::kRow;
      }
      pos = p;
      return RowStatus::kTextAfterQuote;
    }
    p = field_end(start, end, d);
    const char *b = start, *e = p;
    while (b < e && is_blank(*b, sep)) ++b;
    while (e > b && is_blank(e[-1], sep)) --e;
    on_field(Field{b, static_cast<std::size_t>(e - b), false, false});
    if (p >= end) {
      pos = p;
      return RowStatus::kRow;
    }
    if (*p == sep) {
      ++p;
      if (p >= end) {
        on_field(Field{p, 0, false, false});
        pos = p;
        return RowStatus::kRow;
      }
      continue;
    }
    pos = after_line_end(p, end);
    return RowStatus::kRow;
  }
}

// Copies a quoted field's content with each doubled quote made single; the
// output needs at most f.length bytes. Returns the length written.
inline std::size_t unescape(const Field &f, char quote, char *out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < f.length; ++i) {
    out[n++] = f.begin[i];
    if (f.begin[i] == quote && i + 1 < f.length && f.begin[i + 1] == quote) ++i;
  }
  return n;
}

// ---- Row boundaries inside a large buffer -------------------------------
// A piece of the buffer is parsed from the first row start after its
// nominal start. Counting quote bytes in every piece gives, by prefix sums,
// whether a piece begins inside a quoted field; that holds for every file
// whose quotes only open and close fields, and the caller checks it against
// the exact parse (each piece must end where the next begins).

inline std::int64_t count_quotes(const char *b, const char *e, char quote) {
  if (!quote) return 0;
  std::int64_t n = 0;
  for (const char *p = b; p < e; ++n, ++p) {
    p = static_cast<const char *>(std::memchr(p, quote, e - p));
    if (!p) break;
  }
  return n;
}

// The first row start after b (strictly), reading b onwards as inside
// quotes when in_quote; `end` if there is none.
inline const char *first_row_start_after(const char *b, const char *end, char quote,
                                         bool in_quote) {
  for (const char *p = b; p < end; ++p) {
    const char c = *p;
    if (quote && c == quote) in_quote = !in_quote;
    else if (!in_quote && (c == '\n' || c == '\r')) return after_line_end(p, end);
  }
  return end;
}

// Rows (blank lines not counted) that start in [b, e), b a row start, by
// the quote-parity reading above.
inline std::int64_t count_rows(const char *b, const char *e, const char *end, char quote) {
  std::int64_t rows = 0;
  bool in_quote = false;
  const char *line = b;
  const char *p = b;
  if ((!quote || !std::memchr(b, quote, e - b)) && !std::memchr(b, '\r', e - b)) {
    // No quotes and no CR: every LF ends a line, found at memchr's pace.
    while (p < e) {
      const char *lf = static_cast<const char *>(std::memchr(p, '\n', e - p));
      if (!lf) break;
      if (lf != line) ++rows;
      p = lf + 1;
      line = p;
    }
    return rows + (line < e);
  }
  while (p < e) {
    const char c = *p;
    if (quote && c == quote) {
      in_quote = !in_quote;
      ++p;
    } else if (!in_quote && (c == '\n' || c == '\r')) {
      if (p != line) ++rows;
      p = after_line_end(p, end);
      line = p;
    } else {
      ++p;
    }
  }
  if (line < e) ++rows;  // the last row, its line end beyond e or missing
  return rows;
}

// ---- Values -------------------------------------------------------------

inline bool parse_logical(const char *s, std::size_t n, int &out) {
  switch (n) {
    case 1:
      if (s[0] == 'T') { out = 1; return true; }
      if (s[0] == 'F') { out = 0; return true; }
      return false;
    case 4:
      if (!std::memcmp(s, "TRUE", 4) || !std::memcmp(s, "True", 4) || !std::memcmp(s, "true", 4)) {
        out = 1;
        return true;
      }
      return false;
    case 5:
      if (!std::memcmp(s, "FALSE", 5) || !std::memcmp(s, "False", 5) || !std::memcmp(s, "false", 5)) {
        out = 0;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// A 32-bit integer other than the one R keeps for NA (INT32_MIN).
inline bool parse_int32(const char *s, std::size_t n, std::int32_t &out) {
  std::size_t i = 0;
  bool negative = false;
  if (n && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == n) return false;
  std::uint64_t v = 0;
  for (; i < n; ++i) {
    const unsigned digit = static_cast<unsigned char>(s[i]) - '0';
    if (digit > 9) return false;
    v = v * 10 + digit;
    if (v > 2147483647u) return false;
  }
  out = negative ? -static_cast<std::int32_t>(v) : static_cast<std::int32_t>(v);
  return true;
}

// A plain decimal, [sign]digits[.digits], of at most 19 digits with at most
// 22 after the point, whose digits read as an integer a double holds
// exactly: that integer over a power of ten (itself exact) is then the
// correctly rounded value, one rounding of one exact operation, so the
// general conversion is not needed. False for any other text, which
// parse_double reads the general way.
inline bool parse_plain_decimal(const char *s, std::size_t n, double &out) {
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
  static const double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = n && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  const std::size_t whole_from = i;
  std::uint64_t digits = 0;  // wraps past 19 digits, which are refused below
  while (i < n && static_cast<unsigned char>(s[i]) - '0' <= 9u) digits = digits * 10 + (s[i++] - '0');
  const std::size_t whole = i - whole_from;
  std::size_t fraction = 0;
  if (i < n && s[i] == '.') {
    const std::size_t fraction_from = ++i;
    while (i < n && static_cast<unsigned char>(s[i]) - '0' <= 9u) digits = digits * 10 + (s[i++] - '0');
    fraction = i - fraction_from;
    if (fraction == 0) return false;
  }
  if (i != n || whole == 0 || whole + fraction > 19 || fraction > 22 ||
      digits > (std::uint64_t(1) << 53))
    return false;
  const double value = static_cast<double>(digits) / kPowersOfTen[fraction];
  out = s[0] == '-' ? -value : value;
  return true;
#else
  // Arithmetic wider than double would round twice.
  (void)s;
  (void)n;
  (void)out;
  return false;
#endif
}

// Whether the n bytes at s spell the lower-case ASCII word w, in any case.
inline bool equals_folded(const char *s, std::size_t n, const char *w) {
  for (std::size_t i = 0; i < n; ++i, ++w)
    if (!*w || (static_cast<unsigned char>(s[i]) | 0x20) != static_cast<unsigned char>(*w)) return false;
  return !*w;
}

// Decimal with optional exponent (correctly rounded); infinity and NaN as
// R's as.numeric() takes them: a sign or none, then inf, infinity or nan in
// any case (numpy writes inf and nan, other tools Infinity), so a column of
// such files is numbers as base R reads it, not text.
inline bool parse_double(const char *s, std::size_t n, double &out) {
  if (n == 0) return false;
  if (parse_plain_decimal(s, n, out)) return true;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == n) return false;
  const char *body = s + i;
  const std::size_t rest = n - i;
  if (equals_folded(body, rest, "inf") || equals_folded(body, rest, "infinity")) {
    out = s[0] == '-' ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return true;
  }
  if (equals_folded(body, rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const unsigned char lead = static_cast<unsigned char>(body[0]);
  if (!(lead - '0' <= 9u || lead == '.')) return false;
  // from_chars takes a minus sign but not a plus.
  const char *from = s[0] == '+' ? body : s;
  double value = 0;
  const std::from_chars_result r = std::from_chars(from, s + n, value);
  if (r.ptr != s + n) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range: strtod gives the rounded infinity, zero or
    // subnormal; numbers use '.' whatever the locale, as in R. Long text is
    // read whole too, as its leading zeros, digits and exponent together
    // say which way it leaves the range.
    char buffer[128];
    char *copy = n < sizeof buffer ? buffer : static_cast<char *>(std::malloc(n + 1));
    if (!copy) return false;  // read as text: nothing is lost
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    value = std::strtod(copy, nullptr);
    if (copy != buffer) std::free(copy);
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = value;
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

inline void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

inline bool two_digits(const char *s, unsigned &out) {
  const unsigned a = static_cast<unsigned char>(s[0]) - '0';
  const unsigned b = static_cast<unsigned char>(s[1]) - '0';
  if (a > 9 || b > 9) return false;
  out = a * 10 + b;
  return true;
}

inline bool valid_date(std::int64_t y, unsigned m, unsigned d) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap);
}

// The date at the start of s as days since 1970-01-01, and its length:
// yyyy-mm-dd, or an ISO 8601 expanded year, a sign then four to nine digits
// (+10000-01-01, -0001-11-28), which is how format_date writes the years
// outside 0..9999. The sign is required for those, as ISO 8601 has it, so
// that no unsigned text (a code such as 12345-01-01) changes type: only text
// that starts with a sign and reads as a whole date is newly a date.
inline bool parse_date_prefix(const char *s, std::size_t n, std::int64_t &days, std::size_t &used) {
  std::int64_t y = 0;
  std::size_t i = 0;
  if (n && (s[0] == '+' || s[0] == '-')) {
    i = 1;
    while (i < n && i <= 9 && static_cast<unsigned char>(s[i]) - '0' <= 9u)
      y = y * 10 + (s[i++] - '0');
    if (i < 5 || (i < n && static_cast<unsigned char>(s[i]) - '0' <= 9u)) return false;
    if (s[0] == '-') y = -y;
  } else {
    unsigned c, yy;
    if (n < 4 || !two_digits(s, c) || !two_digits(s + 2, yy)) return false;
    y = c * 100 + yy;
    i = 4;
  }
  unsigned m, d;
  if (i + 6 > n || s[i] != '-' || s[i + 3] != '-' || !two_digits(s + i + 1, m) ||
      !two_digits(s + i + 4, d) || !valid_date(y, m, d))
    return false;
  days = days_from_civil(y, m, d);
  used = i + 6;
  return true;
}

// A date alone (see parse_date_prefix) as days since 1970-01-01.
inline bool parse_date(const char *s, std::size_t n, std::int64_t &days) {
  std::size_t used;
  return parse_date_prefix(s, n, days, used) && used == n;
}

// Seconds of a date-time: whole seconds plus the fraction read from text of
// the form ".ddd" (empty for none). The writer searches for the shortest
// fraction that this gives back exactly, so both sides must use it.
//
// In the second before the epoch (whole -1) the sum -1 + f can only land on
// multiples of 2^-53, coarser than the doubles there, so the value is read
// as the decimal it is, -(1 - .ddd): the complement's digits are exact, and
// reading them rounds once, which gives every double of (-1, 0) a text.
inline double seconds_from_parts(std::int64_t whole, const char *fraction, std::size_t n) {
  if (n <= 1) return static_cast<double>(whole);
  double f = 0;
  if (whole == -1 && n < 512) {
    std::size_t last = n;  // the last nonzero digit
    for (std::size_t i = n - 1; i >= 1; --i)
      if (fraction[i] != '0') {
        last = i;
        break;
      }
    if (last == n) return -1.0;
    char complement[514] = {'-', '0', '.'};
    for (std::size_t i = 1; i < last; ++i) complement[i + 2] = static_cast<char>('9' - fraction[i] + '0');
    complement[last + 2] = static_cast<char>('9' + 1 - fraction[last] + '0');
    std::from_chars(complement, complement + last + 3, f);
    return f;
  }
  std::from_chars(fraction, fraction + n, f);
  return static_cast<double>(whole) + f;
}

// yyyy-mm-dd[T ]hh:mm[:ss[.fff]][Z|+hh[:mm]|-hh[:mm]] as seconds since the
// epoch in UTC. A date alone is midnight; 24:00 is the next day's.
inline bool parse_datetime(const char *s, std::size_t n, double &out) {
  std::int64_t days;
  std::size_t b;  // the date's length, 10 but for expanded years
  if (n < 10 || !parse_date_prefix(s, n, days, b)) return false;
  if (n == b) {
    out = static_cast<double>(days * 86400);
    return true;
  }
  if (n < b + 6 || (s[b] != 'T' && s[b] != ' ') || s[b + 3] != ':') return false;
  unsigned h, mi, sec = 0;
  // 24:00 is ISO 8601's end of the day, the instant the next one starts
  // (as R's as.POSIXct also reads it); any later time of hour 24 is none.
  if (!two_digits(s + b + 1, h) || !two_digits(s + b + 4, mi) || h > 24 || mi > 59 ||
      (h == 24 && mi != 0))
    return false;
  std::size_t i = b + 6;
  const char *fraction = s;
  std::size_t fraction_length = 0;
  if (i < n && s[i] == ':') {
    // A leap second (:60) has no POSIXct of its own: the next second's
    // would stand for two instants, so such text stays text.
    if (i + 3 > n || !two_digits(s + i + 1, sec) || sec > 59 || (h == 24 && sec != 0)) return false;
    i += 3;
    if (i < n && s[i] == '.') {
      fraction = s + i;
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(s[j]) - '0' <= 9u) {
        if (h == 24 && s[j] != '0') return false;
        ++j;
      }
      if (j == i + 1) return false;
      fraction_length = j - i;
      i = j;
    }
  }
  std::int64_t offset = 0;
  if (i < n) {
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      const int sign = s[i] == '-' ? -1 : 1;
      unsigned oh, om = 0;
      if (i + 3 > n || !two_digits(s + i + 1, oh) || oh > 23) return false;
      i += 3;
      // The minutes are optional, but a colon promises them: "+05:" is text.
      const bool colon = i < n && s[i] == ':';
      if (colon) ++i;
      if (i < n || colon) {
        if (i + 2 > n || !two_digits(s + i, om) || om > 59) return false;
        i += 2;
      }
      offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
      return false;
    }
  }
  if (i != n) return false;
  const std::int64_t whole = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  out = seconds_from_parts(whole, fraction, fraction_length);
  return true;
}

// The narrowest type whose grammar the text fits (never kEmpty: missing
// values are the caller's to spot).
inline Type classify(const char *s, std::size_t n) {
  int logical;
  std::int32_t integer;
  double number;
  std::int64_t days;
  if (n == 0) return kString;
  if (parse_logical(s, n, logical)) return kLogical;
  if (parse_int32(s, n, integer)) return kInteger;
  if (parse_double(s, n, number)) return kDouble;
  if (parse_date(s, n, days)) return kDate;
  if (n > 10 && parse_datetime(s, n, number)) return kDateTime;
  return kString;
}

// Whether text fits type t (for t below kString). Fills the matching out.
inline bool fits(Type t, const char *s, std::size_t n, int &as_int, double &as_double) {
  std::int32_t i32;
  std::int64_t days;
  switch (t) {
    case kEmpty: return false;
    case kLogical: return parse_logical(s, n, as_int);
    case kInteger:
      if (!parse_int32(s, n, i32)) return false;
      as_int = i32;
      return true;
    case kDouble: return parse_double(s, n, as_double);
    case kDate:
      if (!parse_date(s, n, days)) return false;
      as_double = static_cast<double>(days);
      return true;
    case kDateTime: return parse_datetime(s, n, as_double);
    default: return true;
  }
}

// ---- Formatting (write_delimited) -----------------------------------------

// Shortest text that reads back as exactly x; a whole number gets ".0" so
// that a column of doubles reads back as doubles. Finite x only. Returns
// the length (at most 32).
inline int format_double(double x, char *out) {
  const std::to_chars_result r = std::to_chars(out, out + 32, x);
  int n = static_cast<int>(r.ptr - out);
  bool plain = true;
  for (int i = 0; i < n; ++i)
    if (out[i] == '.' || out[i] == 'e') plain = false;
  if (plain) {
    out[n++] = '.';
    out[n++] = '0';
  }
  return n;
}

inline int format_int(std::int32_t x, char *out) {
  return static_cast<int>(std::to_chars(out, out + 16, x).ptr - out);
}

inline int put_number(char *out, std::int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return width;
}

// yyyy-mm-dd; a year outside 0..9999 as ISO 8601 expands it, a sign and at
// least four digits (+10000-01-01, -0001-11-28), which parse_date reads.
inline int format_date(std::int64_t days, char *out) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  int n = 0;
  if (y < 0 || y > 9999) {
    out[n++] = y < 0 ? '-' : '+';
    const std::int64_t magnitude = y < 0 ? -y : y;
    int width = 4;
    for (std::int64_t v = magnitude / 10000; v > 0; v /= 10) ++width;
    n += put_number(out + n, magnitude, width);
  } else {
    n = put_number(out, y, 4);
  }
  out[n++] = '-';
  n += put_number(out + n, m, 2);
  out[n++] = '-';
  n += put_number(out + n, d, 2);
  return n;
}

// yyyy-mm-ddThh:mm:ss[.f]Z with the shortest fraction that reads back to x.
// Finite x only; at most 400 bytes (64 for any time to a 1e-17 second).
inline int format_datetime(double x, char *out) {
  const double floor_x = std::floor(x);
  std::int64_t whole = static_cast<std::int64_t>(floor_x);
  // The fraction is settled before the whole second is written, so that one
  // rounding up to a whole second carries into the seconds and on through
  // the minutes, hours and date.
  char digits[400];
  int count = 0;  // bytes of the fraction from its '.', 0 for none
  const double fraction = x - floor_x;
  if (x == floor_x) {
    // A whole second: no fraction.
  } else if (whole == -1) {
    // The second before the epoch reads as -(1 - .ddd) (seconds_from_parts):
    // the shortest digits of -x, complemented, read back as x exactly.
    const std::to_chars_result r =
        std::to_chars(digits, digits + sizeof digits, -x, std::chars_format::fixed);
    count = static_cast<int>(r.ptr - digits) - 1;
    int last = count;
    while (last > 1 && digits[last] == '0') --last;
    for (int i = 2; i < last; ++i) digits[i] = static_cast<char>('9' - digits[i] + '0');
    digits[last] = static_cast<char>('9' + 1 - digits[last] + '0');
    count = last;
  } else if (fraction >= 1) {
    // Within half a double of the next second: that second is the nearest
    // text (only reachable where x - floor(x) rounds).
    ++whole;
  } else {
    // Short correctly rounded fixed-point forms of the fraction first; when
    // none up to 17 digits reads back as x, the shortest form of the
    // fraction itself does, since x - floor(x) is exact for every x outside
    // (-1, 0).
    bool found = false;
    for (int precision = 1; precision <= 17 && !found; ++precision) {
      const std::to_chars_result r =
          std::to_chars(digits, digits + sizeof digits, fraction, std::chars_format::fixed, precision);
      if (digits[0] != '0') continue;  // rounded up to 1
      count = static_cast<int>(r.ptr - digits) - 1;  // from the '.'
      found = seconds_from_parts(whole, digits + 1, count) == x;
    }
    if (!found) {
      const std::to_chars_result r =
          std::to_chars(digits, digits + sizeof digits, fraction, std::chars_format::fixed);
      count = digits[0] == '0' ? static_cast<int>(r.ptr - digits) - 1 : 0;
    }
  }
  const std::int64_t days = whole >= 0 ? whole / 86400 : -((-whole + 86399) / 86400);
  const std::int64_t in_day = whole - days * 86400;
  int n = format_date(days, out);
  out[n++] = 'T';
  n += put_number(out + n, in_day / 3600, 2);
  out[n++] = ':';
  n += put_number(out + n, in_day / 60 % 60, 2);
  out[n++] = ':';
  n += put_number(out + n, in_day % 60, 2);
  std::memcpy(out + n, digits + 1, count);  // from the '.', the leading 0 left out
  n += count;
  out[n++] = 'Z';
  return n;
}

}  // namespace delimited
}  // namespace korvane

#endif
