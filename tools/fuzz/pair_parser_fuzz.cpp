// Differential fuzz target for src/pair_parser.h. The reference is the C
// library's own sscanf with the pattern "%d,%d\n", called record after
// record; the hand parser must read the same pairs and stop with the same
// outcome on the same line. The parser is also fed the input cut into pieces
// of varying sizes with a small output that keeps filling up, and must give
// the answer it gives for the whole input at once.
//
// Built with libFuzzer (tools/fuzz/run.sh), or with -DPAIR_FUZZ_STANDALONE
// as a self-contained program that generates its own inputs (used by the
// test suite, which may have no clang).
#include "../../src/pair_parser.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using korvane::pairs::Columns;
using korvane::pairs::State;
using korvane::pairs::Status;

struct Outcome {
  std::vector<std::int32_t> first, second;
  Status status = Status::kDone;
  std::int64_t error_line = 0;
  std::int64_t error_line_start = 0;
};

const char *status_name(Status status) {
  switch (status) {
    case Status::kNeedInput: return "need-input";
    case Status::kFull: return "full";
    case Status::kDone: return "done";
    case Status::kMismatch: return "mismatch";
    case Status::kOutOfRange: return "out-of-range";
  }
  return "?";
}

[[noreturn]] void fail(const std::string &input, const char *what,
                       const Outcome &want, const Outcome &got) {
  std::fprintf(stderr, "pair parser disagrees: %s\n", what);
  std::fprintf(stderr, "  want %s line %lld start %lld, %zu pairs\n",
               status_name(want.status), (long long)want.error_line,
               (long long)want.error_line_start, want.first.size());
  std::fprintf(stderr, "  got  %s line %lld start %lld, %zu pairs\n",
               status_name(got.status), (long long)got.error_line,
               (long long)got.error_line_start, got.first.size());
  std::fprintf(stderr, "  input (%zu bytes):", input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

bool same(const Outcome &a, const Outcome &b) {
  if (a.status != b.status || a.first != b.first || a.second != b.second)
    return false;
  if (a.status == Status::kDone) return true;
  return a.error_line == b.error_line && a.error_line_start == b.error_line_start;
}

const char kSpaces[] = " \t\n\v\f\r";

// Line (from 1) and line start of the byte at offset `at`.
void locate(const std::string &text, std::size_t at, std::int64_t *line,
            std::int64_t *line_start) {
  *line = 1;
  *line_start = 0;
  for (std::size_t k = 0; k < at; ++k)
    if (text[k] == '\n') {
      ++*line;
      *line_start = static_cast<std::int64_t>(k + 1);
    }
}

bool in_range(long long v) { return v >= -2147483647LL && v <= 2147483647LL; }

// The reference: the pattern applied by the C library, one record per call.
// Values come from a second call with %lld (which saturates instead of
// overflowing) so that numbers outside the 32-bit range are recognised; the
// digits both patterns consume are the same.
Outcome reference(const std::string &text) {
  Outcome out;
  const char *const base = text.c_str();
  const char *p = base;
  for (;;) {
    int a = 0, b = 0, used = -1;
    const int matched = std::sscanf(p, "%d,%d\n%n", &a, &b, &used);
    if (matched == EOF) {
      out.status = Status::kDone;
      return out;
    }
    const std::size_t record_start =
        static_cast<std::size_t>(p - base) + std::strspn(p, kSpaces);
    if (matched != 2 || used < 0) {
      out.status = Status::kMismatch;
      locate(text, record_start, &out.error_line, &out.error_line_start);
      return out;
    }
    long long wide_a = 0, wide_b = 0;
    if (std::sscanf(p, "%lld,%lld", &wide_a, &wide_b) != 2) std::abort();
    if (!in_range(wide_a)) {
      out.status = Status::kOutOfRange;
      locate(text, record_start, &out.error_line, &out.error_line_start);
      return out;
    }
    if (!in_range(wide_b)) {
      int comma_end = -1;
      if (std::sscanf(p, "%*d,%n", &comma_end) != 0 || comma_end < 0) std::abort();
      const char *second = p + comma_end;
      second += std::strspn(second, kSpaces);
      out.status = Status::kOutOfRange;
      locate(text, static_cast<std::size_t>(second - base), &out.error_line,
             &out.error_line_start);
      return out;
    }
    if (wide_a != a || wide_b != b) std::abort();
    out.first.push_back(a);
    out.second.push_back(b);
    p += used;
  }
}

// Runs the parser over `bytes` in pieces whose sizes cycle through
// `piece_sizes`, with an output of `capacity` cells that grows by `step`
// whenever it fills.
Outcome run_parser(const std::string &bytes, const std::vector<std::size_t> &piece_sizes,
                   std::int64_t capacity, std::int64_t step) {
  Outcome out;
  std::vector<std::int32_t> first(static_cast<std::size_t>(capacity)),
      second(static_cast<std::size_t>(capacity));
  Columns columns = {first.data(), second.data(), 0, capacity};
  State state;
  std::size_t at = 0, piece = 0;
  Status status = Status::kNeedInput;
  while (status == Status::kNeedInput && at < bytes.size()) {
    std::size_t size = piece_sizes[piece++ % piece_sizes.size()];
    if (size > bytes.size() - at) size = bytes.size() - at;
    std::size_t used = 0;
    for (;;) {
      status = korvane::pairs::parse(state, columns, bytes.data() + at + used,
                                     size - used);
      if (status != Status::kFull) break;
      if (columns.count != columns.capacity) std::abort();
      columns.capacity += step;
      first.resize(static_cast<std::size_t>(columns.capacity));
      second.resize(static_cast<std::size_t>(columns.capacity));
      columns.first = first.data();
      columns.second = second.data();
      used = static_cast<std::size_t>(state.offset) - at;
    }
    if (status == Status::kNeedInput &&
        state.offset != static_cast<std::int64_t>(at + size))
      std::abort();
    at += size;
  }
  if (status == Status::kNeedInput) status = korvane::pairs::finish(state, columns);
  if (status == Status::kFull) std::abort();  // room is taken when a record begins
  out.status = status;
  out.first.assign(first.begin(), first.begin() + columns.count);
  out.second.assign(second.begin(), second.begin() + columns.count);
  out.error_line = state.error_line;
  out.error_line_start = state.error_line_start;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool c_locale = std::setlocale(LC_ALL, "C") != nullptr;
  (void)c_locale;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  // sscanf sees a string, so the reference covers the bytes before a NUL.
  const std::string text = bytes.substr(0, bytes.find('\0'));

  const Outcome want = reference(text);
  const Outcome whole = run_parser(text, {text.size() + 1}, 64, 1024);
  if (!same(want, whole)) fail(text, "whole input against sscanf", want, whole);

  // Piece sizes and the output's capacity come from the input itself, so
  // the fuzzer explores the boundaries too.
  std::vector<std::size_t> pieces;
  for (std::size_t k = 0; k < 4 && k < size; ++k) pieces.push_back(1 + data[k] % 7);
  if (pieces.empty()) pieces.push_back(1);
  const Outcome split = run_parser(text, pieces, size % 3, 1 + size % 2);
  if (!same(whole, split)) fail(text, "pieces against whole input", whole, split);

  // A NUL can take no part in a record: past a clean prefix it is the start
  // of a failing record, and after a failure it changes nothing.
  if (text.size() != bytes.size()) {
    const Outcome full = run_parser(bytes, {bytes.size()}, 64, 1024);
    const bool consistent = whole.status == Status::kDone
                                ? full.status == Status::kMismatch
                                : full.status == whole.status &&
                                      full.error_line == whole.error_line &&
                                      full.error_line_start == whole.error_line_start;
    if (!consistent) fail(bytes, "input with a NUL against its prefix", whole, full);
  }
  return 0;
}

#ifdef PAIR_FUZZ_STANDALONE
#include "generated_inputs.h"
// Generates inputs from pieces that matter to the pattern (numbers at the
// range limits, signs, the comma, every kind of white space, stray bytes),
// which finds in seconds what random bytes find slowly.
int main(int argc, char **argv) {
  GeneratedInputs generated(argc, argv);
  const long runs = generated.runs;
  auto next = [&generated]() { return generated.next(); };
  static const char *const kPieces[] = {
      "0", "1", "7", "42", "123456", "2147483647", "2147483648", "-2147483647",
      "-2147483648", "-2147483649", "99999999999999999999", "000000000012",
      "-", "+", ",", ",", ",", " ", "  ", "\t", "\n", "\n", "\r\n", "\v", "\f",
      "\r", ";", "x", ".", "1,2\n", "-5,7\n", " 3, 4 \n", "\n\n",
      ""  /* stands for a NUL byte */};
  const std::size_t piece_count = sizeof kPieces / sizeof kPieces[0];
  std::string input;
  for (long run = 0; run < runs; ++run) {
    input.clear();
    const std::size_t length = next() % 64;
    for (std::size_t k = 0; k < length; ++k) {
      const std::size_t pick = next() % piece_count;
      if (pick == piece_count - 1) input.push_back('\0');
      else input += kPieces[pick];
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()),
                           input.size());
  }
  std::printf("%ld inputs agree\n", runs);
  return 0;
}
#endif
