// Differential fuzz target for src/delimited_parser.h. The reference is a
// small model tokenizer written for clarity (indices and std::string, one
// byte at a time); the parser must give the same rows and fields and stop
// with the same fault at the same byte. The input is also cut at random
// points into pieces planned as the reader plans them (quote parity, first
// row start, row count) and parsed piece by piece: whenever every piece ends
// where the next begins, the rows must be the model's, and for input whose
// quotes only open and close fields, the plan must hold. Values are checked
// too: numbers against strtod, and formatted doubles and date-times must
// read back exactly.
//
// Built with libFuzzer (tools/fuzz/run.sh delimited), or with
// -DDELIMITED_FUZZ_STANDALONE as a program that generates its own inputs
// (used by the test suite, which may have no clang).
#include "../../src/delimited_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace korvane::delimited;

struct Cell {
  std::string text;
  bool quoted;
  bool operator==(const Cell &o) const { return text == o.text && quoted == o.quoted; }
};
using Rows = std::vector<std::vector<Cell>>;

struct Outcome {
  Rows rows;
  int fault = 0;  // 0 none, 1 unterminated quote, 2 text after a quote
  std::size_t fault_at = 0;
  bool stray = false;  // a quote byte inside an unquoted field
};

bool blank(char c, char sep) { return (c == ' ' || c == '\t') && c != sep; }
bool line_end(char c) { return c == '\n' || c == '\r'; }

Outcome model(const std::string &in, char sep, char quote) {
  Outcome out;
  const std::size_t n = in.size();
  std::size_t i = 0;
  auto skip_line_end = [&](std::size_t k) { return in[k] == '\r' && k + 1 < n && in[k + 1] == '\n' ? k + 2 : k + 1; };
  while (i < n) {
    if (line_end(in[i])) {
      i = skip_line_end(i);
      continue;
    }
    std::vector<Cell> row;
    for (;;) {
      std::size_t j = i;
      while (j < n && blank(in[j], sep)) ++j;
      std::size_t k;
      if (quote && j < n && in[j] == quote) {
        std::string text;
        k = j + 1;
        for (;;) {
          if (k >= n) {
            out.fault = 1;
            out.fault_at = j;
            return out;
          }
          if (in[k] == quote) {
            if (k + 1 < n && in[k + 1] == quote) {
              text += quote;
              k += 2;
              continue;
            }
            break;
          }
          text += in[k++];
        }
        ++k;
        while (k < n && blank(in[k], sep)) ++k;
        row.push_back({text, true});
        if (k < n && in[k] != sep && !line_end(in[k])) {
          out.fault = 2;
          out.fault_at = k;
          return out;
        }
      } else {
        k = i;
        while (k < n && in[k] != sep && !line_end(in[k])) ++k;
        std::size_t b = i, e = k;
        while (b < e && blank(in[b], sep)) ++b;
        while (e > b && blank(in[e - 1], sep)) --e;
        std::string text = in.substr(b, e - b);
        if (quote && text.find(quote) != std::string::npos) out.stray = true;
        row.push_back({text, false});
      }
      if (k >= n) {
        out.rows.push_back(row);
        return out;
      }
      if (in[k] == sep) {
        i = k + 1;
        if (i >= n) {
          row.push_back({"", false});
          out.rows.push_back(row);
          return out;
        }
        continue;
      }
      out.rows.push_back(row);
      i = skip_line_end(k);
      break;
    }
  }
  return out;
}

// Rows of [p, stop) by the parser; a fault ends it.
bool parse_range(const char *base, const char *p, const char *stop, const char *end, const Dialect &d,
                 Rows &rows, Outcome &fault, const char **reached, std::int64_t limit = -1) {
  std::int64_t count = 0;
  while (p < stop && (limit < 0 || count < limit)) {
    std::vector<Cell> row;
    const RowStatus s = scan_row(p, end, d, [&](const Field &f) {
      Cell c{std::string(f.begin, f.length), f.quoted};
      if (f.escaped) {
        std::string t(f.length, '\0');
        t.resize(unescape(f, d.quote, &t[0]));
        c.text = t;
      }
      row.push_back(c);
    });
    if (s == RowStatus::kBlank) continue;
    if (s == RowStatus::kEnd) break;
    if (s == RowStatus::kUnterminated || s == RowStatus::kTextAfterQuote) {
      fault.fault = s == RowStatus::kUnterminated ? 1 : 2;
      fault.fault_at = static_cast<std::size_t>(p - base);
      *reached = p;
      return false;
    }
    rows.push_back(row);
    ++count;
  }
  *reached = p;
  return true;
}

[[noreturn]] void disagree(const std::string &in, const char *what) {
  std::fprintf(stderr, "disagreement: %s on input of %zu bytes:\n", what, in.size());
  for (unsigned char c : in) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void check_values(const std::string &in) {
  // Number grammar against strtod on what both accept.
  double mine;
  if (parse_double(in.data(), in.size(), mine) && in.find_first_of("IN") == std::string::npos) {
    const double theirs = std::strtod(in.c_str(), nullptr);
    if (!(mine == theirs || (mine != mine && theirs != theirs))) disagree(in, "parse_double vs strtod");
  }
  std::int32_t i32;
  if (parse_int32(in.data(), in.size(), i32)) {
    if (std::strtoll(in.c_str(), nullptr, 10) != i32) disagree(in, "parse_int32 vs strtoll");
    if (classify(in.data(), in.size()) != kInteger && classify(in.data(), in.size()) != kLogical)
      disagree(in, "classify of an integer");
  }
}

void check_formats(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  if (!std::isfinite(x)) return;
  char text[420];
  const int n = format_double(x, text);
  double back;
  if (!parse_double(text, n, back) || std::memcmp(&back, &x, sizeof x) != 0)
    disagree(std::string(text, n), "format_double does not read back");
  // Years 0 to 9999 (the four-digit form), the second before the epoch,
  // where the fraction alone cannot hold the doubles, and the span the
  // writer takes (1e14 seconds either way, years of a sign and more digits).
  const double times[] = {-6.2e10 + std::fmod(std::fabs(x), 3.15e11), -std::fmod(std::fabs(x), 1.0),
                          std::fmod(x, 1e14)};
  for (double t : times) {
    const int m = format_datetime(t, text);
    double t_back;
    if (!parse_datetime(text, m, t_back) || t_back != t)
      disagree(std::string(text, m), "format_datetime does not read back");
  }
  const std::int64_t days = static_cast<std::int64_t>(std::fmod(x, 1e9));
  const int m = format_date(days, text);
  std::int64_t days_back;
  if (!parse_date(text, m, days_back) || days_back != days || classify(text, m) != kDate)
    disagree(std::string(text, m), "format_date does not read back");
}

void one_input(const std::string &in, char sep, char quote, std::uint64_t cuts) {
  const Dialect d(sep, quote);
  const Outcome expected = model(in, sep, quote);
  const char *base = in.data();
  const char *end = base + in.size();

  Rows rows;
  Outcome fault;
  const char *reached;
  parse_range(base, base, end, end, d, rows, fault, &reached);
  if (fault.fault != expected.fault || (fault.fault && fault.fault_at != expected.fault_at))
    disagree(in, "fault");
  if (!(rows == expected.rows)) disagree(in, "rows");

  // The reader's plan over random cuts.
  std::vector<const char *> nominal{base};
  for (int k = 0; k < 4; ++k) {
    if (in.empty()) break;
    nominal.push_back(base + (cuts >> (k * 12)) % in.size());
  }
  std::sort(nominal.begin(), nominal.end());
  const std::size_t count = nominal.size();
  std::vector<std::int64_t> quotes(count);
  for (std::size_t k = 0; k < count; ++k)
    quotes[k] = count_quotes(nominal[k], k + 1 < count ? nominal[k + 1] : end, quote);
  std::vector<const char *> start(count), stop(count);
  bool odd = false;
  for (std::size_t k = 0; k < count; ++k) {
    start[k] = k == 0 ? base : first_row_start_after(nominal[k], end, quote, odd);
    odd ^= (quotes[k] & 1) != 0;
  }
  bool plan_holds = true;
  Rows joined;
  for (std::size_t k = 0; k < count && plan_holds; ++k) {
    stop[k] = k + 1 < count ? std::max(start[k], start[k + 1]) : end;
    if (k + 1 < count && start[k + 1] < start[k]) plan_holds = false;
    const std::int64_t expected_rows = count_rows(start[k], stop[k], end, quote);
    Outcome piece_fault;
    const std::size_t before = joined.size();
    const bool clean = parse_range(base, start[k], stop[k], end, d, joined, piece_fault, &reached, expected_rows);
    if (!clean) break;  // a fault: the whole-input check covers it
    const char *p = reached;
    while (p < stop[k] && (*p == '\n' || *p == '\r')) ++p;
    if (static_cast<std::int64_t>(joined.size() - before) != expected_rows || p != stop[k]) plan_holds = false;
  }
  if (!expected.fault) {
    if (plan_holds && !(joined == expected.rows)) disagree(in, "rows of a plan that holds");
    if (!plan_holds && !expected.stray) disagree(in, "plan fails without stray quotes");
  }
}

const char kSeps[] = {',', '\t', '|', ';', ' '};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t cuts;
  std::memcpy(&cuts, data + 1, 8);
  const std::string in(reinterpret_cast<const char *>(data) + 9, size - 9);
  const char sep = kSeps[data[0] % 5];
  const char quote = (data[0] >> 3) & 1 ? '\'' : (data[0] >> 4) & 1 ? 0 : '"';
  one_input(in, sep, quote, cuts);
  check_values(in.substr(0, 40));
  check_formats(cuts);
  return 0;
}

#ifdef DELIMITED_FUZZ_STANDALONE
#include "generated_inputs.h"
// Generates inputs from pieces that matter to the grammar (quotes doubled
// and stray, every line end, blanks, separators, numbers at the edges of
// their range), which finds in seconds what random bytes find slowly.
int main(int argc, char **argv) {
  GeneratedInputs generated(argc, argv);
  const long runs = generated.runs;
  auto next = [&generated]() { return generated.next(); };
  static const char *const kPieces[] = {
      "a", "x y", "1", "-2", "2.5", "1e5", ".5", "5.", "Inf", "-Inf", "NaN", "2147483647",
      "2147483648", "TRUE", "F", "2024-02-29", "2024-02-29T10:11:12.5Z", "", ",", ",", "\t", "|",
      ";", " ", "  ", "\"", "\"\"", "\"q,\n\"", "\"a\"\"b\"", "'", "''", "'p|q'", "\n", "\n",
      "\r\n", "\r", "\n\n", "5\" x", "\"x\"y", "\xef\xbb\xbf", "\xff", "0.1", "1e400", "-0"};
  const std::size_t kCount = sizeof kPieces / sizeof kPieces[0];
  for (long r = 0; r < runs; ++r) {
    std::string in;
    const int pieces = static_cast<int>(next() % 24);
    for (int k = 0; k < pieces; ++k) in += kPieces[next() % kCount];
    std::string input(9, '\0');
    input[0] = static_cast<char>(next());
    const std::uint64_t cuts = next();
    std::memcpy(&input[1], &cuts, 8);
    input += in;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
    const std::string number = kPieces[next() % kCount];
    check_values(number + (next() % 2 ? kPieces[next() % kCount] : ""));
  }
  std::printf("%ld inputs agree\n", runs);
  return 0;
}
#endif
