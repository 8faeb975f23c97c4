// The process-wide cell width and type name tables, filled once on demand.
#include "korvane.h"

extern "C" {

// Indexed by SEXPTYPE; a type without a row in setSizes, such as CPLXSXP, keeps the zero of static
// storage.
int sizes[32];
int sizesSet;
char type_name_rows[20][100];

SEXP setSizes(void) {
  struct Row {
    SEXPTYPE type;
    int width;
    const char *name;
  };
  static const Row rows[] = {
      {LGLSXP, static_cast<int>(sizeof(int)), "logical"},
      {INTSXP, static_cast<int>(sizeof(int)), "integer"},
      {REALSXP, static_cast<int>(sizeof(double)), "numeric"},
      {STRSXP, static_cast<int>(sizeof(SEXP)), "character"},
      {VECSXP, static_cast<int>(sizeof(SEXP)), "list"},
  };
  for (const Row &row : rows) {
    sizes[row.type] = row.width;
    // Copies at most 99 bytes, so the zeroed last byte still ends the name.
    std::strncpy(type_name_rows[row.type], row.name,
                 sizeof type_name_rows[row.type] - 1);
  }
  sizesSet = 1;
  return R_NilValue;
}

}  // extern "C"

namespace korvane {

const char *type_name(int type_code) {
  // The bound is the row count of type_name_rows, VECSXP (19) being the last; a code in range but
  // not filled gives an empty string, not "unknown".
  if (type_code < 0 || type_code >= 20) return "unknown";
  return type_name_rows[type_code];
}

}  // namespace korvane
