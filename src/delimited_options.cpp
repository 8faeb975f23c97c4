// The column options of a delimited read: select and col_types, matched to
// the header's names as the file holds them.
#include "delimited_job.h"

#include <cstdio>

namespace korvane {
namespace delimited {
namespace reader {

namespace {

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

}  // namespace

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
        // Asked for by select and left out by col_types: neither can win
        // without dropping what the other said.
        if (job.select != R_NilValue && c.keep) {
          fail_job(job, "`select` keeps column \"%s\", which `col_types` skips",
                   CHAR(STRING_ELT(job.type_names, i)));
          return false;
        }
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

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
