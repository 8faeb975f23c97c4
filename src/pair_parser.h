// Parser of integer pair text, the bytes-only half of readfile. It accepts
// exactly the records that the formatted-input pattern "%d,%d\n" reads one
// after another: white space before each number is skipped, a number is an
// optional sign and at least one decimal digit, the comma follows the first
// number at once, and any run of white space (none included) may follow the
// second. Input may arrive in pieces of any size; the parser resumes where the
// previous piece ended, so a record may straddle two reads.
//
// Nothing here knows about R: the caller owns the output cells and the input
// bytes, which keeps the parser testable and fuzzable on its own.
#ifndef KORVANE_PAIR_PARSER_H
#define KORVANE_PAIR_PARSER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {
namespace pairs {

// Where the parser stands inside a record. Each state is a point between two
// bytes, so a piece of input can end at any of them.
enum class Phase : unsigned char {
  kRecordStart,   // skipping white space before a record's first number
  kFirstSign,     // after the first number's sign, a digit must follow
  kFirstDigits,   // inside the first number's digits
  kSecondStart,   // after the comma, skipping white space
  kSecondSign,    // after the second number's sign
  kSecondDigits,  // inside the second number's digits
};

enum class Status {
  kNeedInput,  // the piece is used up; give the next one or call finish()
  kFull,       // a record begins but every output cell is taken; add room
  kDone,       // end of input reached after a whole number of records
  kMismatch,   // a record does not fit the pattern
  kOutOfRange  // a number is outside the 32-bit range or is INT32_MIN
};

// Output cells, owned by the caller. `count` cells of each array are filled;
// when a record begins with count == capacity the parser stops with kFull,
// and the caller may point first/second at larger arrays holding the same
// cells and call parse() again with the unread rest of the piece.
struct Columns {
  std::int32_t *first;
  std::int32_t *second;
  std::int64_t count;
  std::int64_t capacity;
};

// Magnitudes are held saturated just past the largest valid one, so that any
// run of digits fits in 64 bits and still reads as out of range.
constexpr std::int64_t kLargestMagnitude = 2147483647;  // INT32_MAX
constexpr std::int64_t kSaturated = kLargestMagnitude + 1;

struct State {
  Phase phase = Phase::kRecordStart;
  bool negative = false;
  bool first_negative = false;
  std::int64_t magnitude = 0;
  std::int64_t first_magnitude = 0;
  std::int64_t offset = 0;      // bytes consumed so far, over all pieces
  std::int64_t line = 1;        // line of the next byte, from 1
  std::int64_t line_start = 0;  // offset of the first byte of that line
  std::int64_t record_line = 1;
  std::int64_t record_line_start = 0;
  // Set by kMismatch and kOutOfRange: the line at fault and where it begins.
  // A mismatch names the line where the failing record begins; a number out
  // of range names the line holding the number.
  std::int64_t error_line = 0;
  std::int64_t error_line_start = 0;
};

inline bool is_space(unsigned char c) {
  // The C locale's white space: ' ', \t, \n, \v, \f, \r.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool is_digit(unsigned char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

inline std::int64_t add_digit(std::int64_t magnitude, unsigned char c) {
  const std::int64_t next = magnitude * 10 + (c - '0');
  return next < kSaturated ? next : kSaturated;
}

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KORVANE_PAIRS_WORDS 1
#if defined(__SSE2__)
#define KORVANE_PAIRS_SSE2 1
#endif
#endif

#ifdef KORVANE_PAIRS_WORDS
const std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
const std::uint64_t kZeroDigits = 0x3030303030303030ULL;

inline std::uint64_t load_word(const unsigned char *p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The value of the first `length` (1 to 8) digits of word, the first digit
// in its lowest byte. Moved to the top of the word, they read as an
// eight-digit number with leading zeros, summed in pairs, fours, then all.
// A borrow from a byte after the digits spoils only bytes that are dropped.
inline std::int64_t digits_value(std::uint64_t word, int length) {
  std::uint64_t digits = (word - kZeroDigits) << (8 * (8 - length));
  digits = digits * 10 + (digits >> 8);
  digits = (((digits & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((digits >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
  return static_cast<std::int64_t>(digits);
}
#endif

// Consumes the run of digits at p, adding them to magnitude. Where eight
// bytes can be read at once, the run's length and value come from one word;
// the remaining digits, and every digit near the end of the piece, go one at
// a time.
inline const unsigned char *take_digits(const unsigned char *p,
                                        const unsigned char *end,
                                        std::int64_t &magnitude) {
#ifdef KORVANE_PAIRS_WORDS
  if (end - p >= 8) {
    const std::uint64_t word = load_word(p);
    // A byte is a digit when its high nibble is 3 both as it is and with 6
    // added. A carry out of a byte at or above 0xFA can spoil only the bytes
    // after it, which lie past the first non-digit, all the length needs.
    const std::uint64_t not_digit =
        ((word & kHighNibbles) ^ kZeroDigits) |
        (((word + 0x0606060606060606ULL) & kHighNibbles) ^ kZeroDigits);
    const int length = not_digit ? __builtin_ctzll(not_digit) / 8 : 8;
    if (length > 0) {
      static const std::int64_t kPowersOfTen[9] = {
          1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
      const std::int64_t next =
          magnitude * kPowersOfTen[length] + digits_value(word, length);
      magnitude = next < kSaturated ? next : kSaturated;
      p += length;
      if (length < 8) return p;
    }
  }
#endif
  while (p != end && is_digit(*p)) magnitude = add_digit(magnitude, *p++);
  return p;
}

#ifdef KORVANE_PAIRS_SSE2
// A number of at most nine digits, so never out of range, whose bytes and
// the eight after its start can be read.
inline std::int32_t short_number(const unsigned char *p, unsigned length,
                                 bool negative) {
  const std::uint64_t word = load_word(p);
  const std::int64_t value =
      length <= 8 ? digits_value(word, static_cast<int>(length))
                  : digits_value(word, 8) * 10 + (p[8] - '0');
  return static_cast<std::int32_t>(negative ? -value : value);
}

// The common record, read from one 16-byte view: an optional sign, one to
// nine digits, the comma, an optional sign, one to nine digits, and the byte
// that ends the second number inside the view. The positions of all parts
// come from bit masks of the view, so records do not wait on one another
// digit by digit. Returns the bytes taken (the ending byte is left for the
// caller), or 0 when the record has any other shape; the general path then
// reads it, so this path changes no outcome. 32 bytes from p must be
// readable.
inline unsigned whole_record(const unsigned char *p, std::int32_t *first,
                             std::int32_t *second) {
  const __m128i view = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i from_zero = _mm_sub_epi8(view, _mm_set1_epi8('0'));
  const __m128i digit =
      _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
  const __m128i minus = _mm_cmpeq_epi8(view, _mm_set1_epi8('-'));
  const __m128i plus = _mm_cmpeq_epi8(view, _mm_set1_epi8('+'));
  // Bits 16 and up of not_digit are set, so every run of digits ends.
  const unsigned not_digit = ~static_cast<unsigned>(_mm_movemask_epi8(digit));
  const unsigned minuses = static_cast<unsigned>(_mm_movemask_epi8(minus));
  const unsigned signs = minuses | static_cast<unsigned>(_mm_movemask_epi8(plus));
  const unsigned commas = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(view, _mm_set1_epi8(','))));

  const unsigned start1 = signs & 1;
  const unsigned length1 = __builtin_ctz(not_digit >> start1);
  if (length1 - 1 > 8) return 0;
  const unsigned comma = start1 + length1;
  if (!((commas >> comma) & 1)) return 0;
  const unsigned start2 = comma + 1 + ((signs >> (comma + 1)) & 1);
  const unsigned length2 = __builtin_ctz(not_digit >> start2);
  if (length2 - 1 > 8) return 0;
  const unsigned stop = start2 + length2;
  if (stop >= 16) return 0;
  *first = short_number(p + start1, length1, minuses & 1);
  *second = short_number(p + start2, length2, (minuses >> (start2 - 1)) & 1);
  return stop;
}
#endif

// Skips white space from p, counting line ends; `base` is the input offset
// of `begin`. Returns the first other byte, or end.
inline const unsigned char *skip_space(const unsigned char *p,
                                       const unsigned char *end,
                                       const unsigned char *begin,
                                       std::int64_t base, std::int64_t &line,
                                       std::int64_t &line_start) {
  for (; p != end; ++p) {
    const unsigned char c = *p;
    if (!is_space(c)) break;
    if (c == '\n') {
      ++line;
      line_start = base + (p + 1 - begin);
    }
  }
  return p;
}

// Starts a number at p: takes an optional sign, without a branch on it.
inline const unsigned char *take_sign(const unsigned char *p,
                                      std::int64_t &magnitude, bool &negative) {
  const unsigned char c = *p;
  magnitude = 0;
  negative = c == '-';
  return p + ((c == '-') | (c == '+'));
}

// Consumes bytes from data[0, size) (which continue the input where the
// previous call stopped) until the piece is used up, the output is full, or
// a record fails. On kFull, state.offset tells how much of the input has been
// consumed; resume with the bytes from there.
inline Status parse(State &s, Columns &out, const char *data, std::size_t size) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  const unsigned char *const begin = p;
  const unsigned char *const end = p + size;
  // The offset at `begin`, so that positions need no per-byte bookkeeping.
  const std::int64_t base = s.offset;
  // The hot fields live in locals for the loop and go back to the state on
  // every way out.
  std::int64_t magnitude = s.magnitude;
  bool negative = s.negative;
  std::int64_t line = s.line;
  std::int64_t line_start = s.line_start;
  std::int64_t count = out.count;
  std::int32_t *const first = out.first;
  std::int32_t *const second = out.second;
  Status status = Status::kNeedInput;

  switch (s.phase) {
    case Phase::kRecordStart: goto record_start;
    case Phase::kFirstSign: goto first_sign;
    case Phase::kFirstDigits: goto first_digits;
    case Phase::kSecondStart: goto second_start;
    case Phase::kSecondSign: goto second_sign;
    case Phase::kSecondDigits: goto second_digits;
  }

record_start:
  p = skip_space(p, end, begin, base, line, line_start);
  if (p == end) {
    s.phase = Phase::kRecordStart;
    goto leave;
  }
  if (count == out.capacity) {
    s.phase = Phase::kRecordStart;
    status = Status::kFull;
    goto leave;
  }
#ifdef KORVANE_PAIRS_SSE2
  if (end - p >= 32) {
    const unsigned taken = whole_record(p, first + count, second + count);
    if (taken) {
      ++count;
      p += taken;
      goto record_start;
    }
  }
#endif
  s.record_line = line;
  s.record_line_start = line_start;
  p = take_sign(p, magnitude, negative);
first_sign:
  if (p == end) {
    s.phase = Phase::kFirstSign;
    goto leave;
  }
  if (!is_digit(*p)) goto mismatch;
first_digits:
  p = take_digits(p, end, magnitude);
  if (p == end) {
    s.phase = Phase::kFirstDigits;
    goto leave;
  }
  if (*p != ',') goto mismatch;
  ++p;
  s.first_magnitude = magnitude;
  s.first_negative = negative;

second_start:
  p = skip_space(p, end, begin, base, line, line_start);
  if (p == end) {
    s.phase = Phase::kSecondStart;
    goto leave;
  }
  p = take_sign(p, magnitude, negative);
second_sign:
  if (p == end) {
    s.phase = Phase::kSecondSign;
    goto leave;
  }
  if (!is_digit(*p)) goto mismatch;
second_digits:
  p = take_digits(p, end, magnitude);
  if (p == end) {
    s.phase = Phase::kSecondDigits;
    goto leave;
  }
  // The second number ends at any other byte; white space after it is the
  // next record's leading white space, and anything else starts that record.
  if (s.first_magnitude > kLargestMagnitude || magnitude > kLargestMagnitude) {
    status = Status::kOutOfRange;
    if (s.first_magnitude > kLargestMagnitude) {
      s.error_line = s.record_line;
      s.error_line_start = s.record_line_start;
    } else {
      s.error_line = line;
      s.error_line_start = line_start;
    }
    goto leave;
  }
  first[count] = static_cast<std::int32_t>(s.first_negative ? -s.first_magnitude
                                                            : s.first_magnitude);
  second[count] = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  ++count;
  goto record_start;

mismatch:
  status = Status::kMismatch;
  s.error_line = s.record_line;
  s.error_line_start = s.record_line_start;

leave:
  s.offset = base + (p - begin);
  s.magnitude = magnitude;
  s.negative = negative;
  s.line = line;
  s.line_start = line_start;
  out.count = count;
  return status;
}

// Ends the input: a record cut off by the end fails, a second number that
// runs up to the end completes its record.
inline Status finish(State &s, Columns &out) {
  switch (s.phase) {
    case Phase::kRecordStart:
      return Status::kDone;
    case Phase::kSecondDigits: {
      // Parsing the end as one byte of white space completes the record
      // through the one code path that stores records; the byte is never
      // read past, and a newline-free space leaves the line count alone.
      const char space = ' ';
      const Status status = parse(s, out, &space, 1);
      s.offset -= 1;
      return status == Status::kNeedInput ? Status::kDone : status;
    }
    default:
      s.error_line = s.record_line;
      s.error_line_start = s.record_line_start;
      return Status::kMismatch;
  }
}

}  // namespace pairs
}  // namespace korvane

#endif
