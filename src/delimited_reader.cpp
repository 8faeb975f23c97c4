// Delimited file reader: readdelimited(...) behind read_delimited(). The
// reader owns the R side: the bytes (a memory-mapped file or a raw vector),
// the plan of pieces parsed on threads, the columns and the messages. The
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
//
// The steps live in files of their own (delimited_job.h names them); this
// file holds the read in order and the entry point.
#include "delimited_job.h"
#include "delimited_strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace korvane::delimited;
using namespace korvane::delimited::reader;

bool holds_separator(const Field &f, char sep) {
  return f.length > 0 && std::memchr(f.begin, sep, f.length) != nullptr;
}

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
    // its first row, which is then judged by its content as before. A value
    // quoted because it holds the separator (a date under sep = "-") says
    // nothing of the kind either, unless the first row's field holds the
    // separator too: then both are quoted for it (negative numbers under
    // sep = "-" in a file without names) and the first row is judged by
    // its content.
    unsigned char *quoted_below = reinterpret_cast<unsigned char *>(R_alloc(first_count, 1));
    std::memset(quoted_below, 0, first_count);
    const char *r = q;
    RowStatus below;
    int k = 0;
    do {
      below = scan_row(r, end, job.dialect, [&](const Field &f) {
        if (k < first_count)
          quoted_below[k] = f.quoted && f.length > 0 && !f.escaped && classify(f.begin, f.length) != kString &&
                            (!holds_separator(f, job.dialect.sep) || holds_separator(job.header[k], job.dialect.sep));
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
    // A row of missing values (NA, or another na text) names nothing, as a
    // row of empty fields does not: it is the first row of data, which
    // files written without names start with as often as any other.
    bool all_text = true, any_name = false;
    for (k = 0; k < first_count; ++k) {
      const Field &f = job.header[k];
      if (f.length == 0) continue;
      any_name = any_name || !is_na(job, f);
      if (f.quoted && (below == RowStatus::kRow ? !quoted_below[k] : any_unquoted)) continue;
      if (!f.escaped && classify(f.begin, f.length) != kString) all_text = false;
    }
    header = all_text && any_name;
  }
  job.has_header = header;
  job.body = header ? q : p;
  if (job.fill) {
    // Rows may be longer than the first one: the widest of the top rows.
    // Only rows that are read count: a row past nrows adds no column.
    const char *r = job.body;
    for (int i = 0; i < kSampleTopRows && (job.nrows < 0 || i < job.nrows); ++i) {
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

  // The strings are the slow part: not made from bytes no longer the file's.
  if (input_changed(job)) return R_NilValue;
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
  // Whatever the bytes gave, a file that changed under the read is that
  // error: its rows, or a parse error among them, are not the file's.
  input_changed(job);
  const bool failed = job.failed;
  release(job);
  if (failed) {
    UNPROTECT(2);
    return Rf_mkString(job.message);
  }
  UNPROTECT(2);
  return result;
}
