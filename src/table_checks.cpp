// Checks every exported function makes of the table it was given, each in one
// native pass so that a call costs the same whatever the column count:
// tablecheck (the shape of a table), firstunmovable (columns rows cannot
// move in), keyinorder (whether a recorded key still holds) and
// bindinglocked and packagedata (whether the caller's table may be changed),
// and rownumbers (row numbers an argument names).
// Problems come back as values, not errors, so that the R functions report
// them against the user's call in their own words.
#include "korvane.h"
#include "key_compare.h"
#include "parallel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

bool is_column_type(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP: case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP:
    case STRSXP: case RAWSXP: case VECSXP:
      return true;
    default:
      return false;
  }
}

// Columns whose cells are not one a row: a matrix of several columns has
// more cells than rows, and a data frame or a broken-down time (POSIXlt) is
// a list of its columns or fields; taken for a list column, a row reorder
// would move those instead (and their count passes for the column's length).
const char *compound_kind(SEXP x) {
  // A matrix of several columns has more cells than rows.
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) == INTSXP && XLENGTH(dim) >= 2 && XLENGTH(x) != INTEGER(dim)[0])
    return "a matrix of several columns";
  if (TYPEOF(x) != VECSXP) return nullptr;
  if (Rf_inherits(x, "data.frame")) return "a data frame";
  if (Rf_inherits(x, "POSIXlt")) return "a broken-down time (POSIXlt)";
  return nullptr;
}

SEXP message(const char *text) { return Rf_mkString(text); }

// Rows r-1 and r in key order? Columns are compared in turn by the typed
// key kernel; a tie moves to the next one.
struct KeyColumn {
  const void *cells;
  int kind;
};

inline int compare_cells(const KeyColumn &column, R_xlen_t a, R_xlen_t b) {
  return korvane::with_key_kernel(column.kind, [&](auto kernel) {
    using Kernel = decltype(kernel);
    const auto *x = static_cast<const typename Kernel::Cell *>(column.cells);
    return Kernel::compare(x[a], x[b]);
  });
}

}  // namespace

extern "C" {

SEXP tablecheck(SEXP tbl, SEXP arg) {
  if (TYPEOF(arg) != STRSXP || XLENGTH(arg) < 1 || STRING_ELT(arg, 0) == NA_STRING)
    Rf_error("tablecheck: the argument name must be a string");
  const char *name = CHAR(STRING_ELT(arg, 0));
  char text[512];
  if (TYPEOF(tbl) != VECSXP) {
    std::snprintf(text, sizeof text, "`%s` must be a list of columns", name);
    return message(text);
  }
  const R_xlen_t ncol = XLENGTH(tbl);
  if (ncol == 0) {
    std::snprintf(text, sizeof text, "`%s` has no columns", name);
    return message(text);
  }
  SEXP names = Rf_getAttrib(tbl, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != ncol) {
    std::snprintf(text, sizeof text, "every column of `%s` needs a name", name);
    return message(text);
  }
  // One pass over the columns, reading each column's header and its name's
  // once; the first problem found in column order is the one reported, and
  // a missing name is reported before any other problem.
  const SEXP *columns = static_cast<const SEXP *>(DATAPTR_RO(tbl));
  const SEXP *labels = STRING_PTR_RO(names);
  const R_xlen_t nrow = Rf_xlength(columns[0]);
  R_xlen_t bad_type = -1, bad_length = -1;
  // The columns' and names' headers lie apart in memory: on wide tables
  // each is a cache miss, fetched some columns ahead so that the misses
  // overlap.
  constexpr R_xlen_t kAhead = 8;
  for (R_xlen_t j = 0; j < ncol; ++j) {
    if (j + kAhead < ncol) {
      __builtin_prefetch(columns[j + kAhead]);
      __builtin_prefetch(labels[j + kAhead]);
    }
    SEXP label = labels[j];
    if (label == NA_STRING || CHAR(label)[0] == '\0') {
      std::snprintf(text, sizeof text, "every column of `%s` needs a name", name);
      return message(text);
    }
    SEXP column = columns[j];
    // A column without attributes has no dim and no class to look up.
    if (bad_type < 0 && (!is_column_type(column) ||
                         (ATTRIB(column) != R_NilValue && compound_kind(column))))
      bad_type = j;
    if (bad_length < 0 && Rf_xlength(column) != nrow) bad_length = j;
  }
  if (bad_type >= 0 && compound_kind(columns[bad_type])) {
    std::snprintf(text, sizeof text,
                  "column '%s' of `%s` is %s, whose elements are not its "
                  "rows; columns must be vectors or lists%s",
                  Rf_translateChar(labels[bad_type]), name,
                  compound_kind(columns[bad_type]),
                  Rf_inherits(columns[bad_type], "POSIXlt")
                      ? " (as.POSIXct() gives date-times that are)"
                      : " (give its columns to the table one by one)");
    return message(text);
  }
  if (bad_type >= 0) {
    std::snprintf(text, sizeof text,
                  "column '%s' of `%s` is of type %s; columns must be vectors "
                  "or lists",
                  Rf_translateChar(labels[bad_type]), name,
                  Rf_type2char(TYPEOF(columns[bad_type])));
    return message(text);
  }
  if (bad_length >= 0) {
    std::snprintf(text, sizeof text,
                  "columns of `%s` differ in length: '%s' has %lld rows but "
                  "'%s' has %lld",
                  name, Rf_translateChar(labels[0]),
                  static_cast<long long>(nrow),
                  Rf_translateChar(labels[bad_length]),
                  static_cast<long long>(Rf_xlength(columns[bad_length])));
    return message(text);
  }
  return R_NilValue;
}

// The 1-based number of the first column whose cells cannot be moved in
// place (a type without a cell width), 0 when every column can be.
SEXP firstunmovable(SEXP tbl) {
  if (TYPEOF(tbl) != VECSXP) Rf_error("firstunmovable: tbl must be a list of columns");
  korvane::ensure_type_tables();
  const R_xlen_t ncol = XLENGTH(tbl);
  for (R_xlen_t j = 0; j < ncol; ++j)
    if (korvane::cell_width(VECTOR_ELT(tbl, j)) == 0)
      return Rf_ScalarInteger(static_cast<int>(j + 1));
  return Rf_ScalarInteger(0);
}

// TRUE when the key columns (1-based positions, with their kernel kinds) are
// in key order, FALSE when two neighbouring rows are not, NA when this pass
// cannot judge (a string that is not its own key form, whose order is that
// of its form; the caller then checks another way).
SEXP keyinorder(SEXP tbl, SEXP positions, SEXP kinds) {
  if (TYPEOF(tbl) != VECSXP || XLENGTH(tbl) == 0 || TYPEOF(positions) != INTSXP ||
      XLENGTH(positions) == 0 || TYPEOF(kinds) != INTSXP ||
      XLENGTH(kinds) != XLENGTH(positions))
    return Rf_ScalarLogical(NA_LOGICAL);
  const R_xlen_t nkey = XLENGTH(positions);
  KeyColumn *columns =
      reinterpret_cast<KeyColumn *>(R_alloc(nkey, sizeof(KeyColumn)));
  const R_xlen_t nrow = Rf_xlength(VECTOR_ELT(tbl, 0));
  for (R_xlen_t k = 0; k < nkey; ++k) {
    const int p = INTEGER(positions)[k];
    const int kind = INTEGER(kinds)[k];
    if (p < 1 || p > XLENGTH(tbl) || kind < korvane::kKind32 || kind > korvane::kKindString)
      return Rf_ScalarLogical(NA_LOGICAL);
    SEXP column = VECTOR_ELT(tbl, p - 1);
    if (!korvane::key_storage_fits(column, kind) || XLENGTH(column) != nrow)
      return Rf_ScalarLogical(NA_LOGICAL);
    if (kind == korvane::kKindString) {
      // Equal neighbours are one cached string: the encoding is looked at
      // once per run.
      const SEXP *x = STRING_PTR_RO(column);
      for (R_xlen_t r = 0; r < nrow; ++r) {
        if (r > 0 && x[r] == x[r - 1]) continue;
        if (x[r] != NA_STRING && !korvane::is_own_key_form(x[r]))
          return Rf_ScalarLogical(NA_LOGICAL);
      }
    }
    // Reached before the threads start: an ALTREP column may allocate here.
    columns[k] = {korvane::key_cells(column, kind), kind};
  }
  if (nrow < 2) return Rf_ScalarLogical(TRUE);
  const int chunks = korvane::chunk_count(nrow, 1 << 16);
  int *broken = reinterpret_cast<int *>(R_alloc(chunks, sizeof(int)));
  for (int t = 0; t < chunks; ++t) broken[t] = 0;
  // The first column decides almost every pair, so its kernel is chosen
  // once rather than per row; later columns are read only on a tie.
  korvane::with_key_kernel(columns[0].kind, [&](auto kernel) {
    using Kernel = decltype(kernel);
    const auto *lead = static_cast<const typename Kernel::Cell *>(columns[0].cells);
    korvane::for_row_units(nrow, chunks, [&](int t, R_xlen_t begin, R_xlen_t end) {
      for (R_xlen_t r = begin > 0 ? begin : 1; r < end; ++r) {
        int order = Kernel::compare(lead[r - 1], lead[r]);
        for (R_xlen_t k = 1; k < nkey && order == 0; ++k)
          order = compare_cells(columns[k], r - 1, r);
        if (order > 0) {
          broken[t] = 1;
          return;
        }
      }
    });
    return 0;
  });
  for (int t = 0; t < chunks; ++t)
    if (broken[t]) return Rf_ScalarLogical(FALSE);
  return Rf_ScalarLogical(TRUE);
}

// Whether the table bound to sym, as seen from env, is one that must not be
// changed: held by a locked binding (package data, a locked environment's
// binding). A function's argument is followed to the variable it was given
// as (f(mtcars) is package data too). Once an argument is forced R forgets
// the frame it came from, so the variable is then looked for in the frames
// of the calls under way (innermost first) and from the global environment;
// every step must hold this very table, so another object of the same name
// is never mistaken for it.
struct Search {
  SEXP tbl;
  SEXP frames;  // the calls' frames, a pairlist, innermost last
};

static bool locked_from(const Search &search, SEXP sym, SEXP env, int depth);

// Follows one binding found in `frame`: locked, an argument to follow, or
// neither. Sets *found when the binding holds the table at all.
static bool follow_binding(const Search &search, SEXP sym, SEXP frame,
                           int depth, bool *found) {
  SEXP value = Rf_findVarInFrame3(frame, sym, FALSE);
  *found = false;
  if (value == R_UnboundValue) return false;
  SEXP held = TYPEOF(value) == PROMSXP ? PRVALUE(value) : value;
  if (held != search.tbl) return false;
  *found = true;
  if (R_BindingIsLocked(sym, frame)) return true;
  if (TYPEOF(value) != PROMSXP || depth > 50) return false;
  SEXP expr = R_PromiseExpr(value);
  if (TYPEOF(expr) == LANGSXP)
    return CAR(expr) == Rf_install("::") || CAR(expr) == Rf_install(":::");
  if (TYPEOF(expr) != SYMSXP) return false;
  if (PRENV(value) != R_NilValue)
    return locked_from(search, expr, PRENV(value), depth + 1);
  // The frame the argument came from is one of the calls under way, or the
  // global environment.
  R_xlen_t nframes = Rf_length(search.frames);
  SEXP *frames = reinterpret_cast<SEXP *>(R_alloc(nframes > 0 ? nframes : 1, sizeof(SEXP)));
  R_xlen_t k = 0;
  for (SEXP cell = search.frames; cell != R_NilValue; cell = CDR(cell)) frames[k++] = CAR(cell);
  for (R_xlen_t f = nframes - 1; f >= 0; --f) {
    if (frames[f] == frame) continue;
    bool there = false;
    const bool locked = follow_binding(search, expr, frames[f], depth + 1, &there);
    if (there) return locked;
  }
  return locked_from(search, expr, R_GlobalEnv, depth + 1);
}

static bool locked_from(const Search &search, SEXP sym, SEXP env, int depth) {
  for (SEXP frame = env; frame != R_EmptyEnv; frame = ENCLOS(frame)) {
    if (Rf_findVarInFrame3(frame, sym, FALSE) == R_UnboundValue) continue;
    bool found = false;
    return follow_binding(search, sym, frame, depth, &found);
  }
  return false;
}

SEXP bindinglocked(SEXP sym, SEXP env, SEXP tbl, SEXP frames) {
  if (TYPEOF(sym) != SYMSXP || TYPEOF(env) != ENVSXP) return Rf_ScalarLogical(FALSE);
  // sys.frames() is a pairlist, or NULL at top level.
  if (TYPEOF(frames) != LISTSXP) frames = R_NilValue;
  const Search search = {tbl, frames};
  return Rf_ScalarLogical(locked_from(search, sym, env, 0) ? TRUE : FALSE);
}

// Whether sym, as R finds it from env, is bound to this very table (a
// forced promise by its value). A writing call compares this before and
// after its checks, which may run the caller's code: a variable rebound
// meanwhile (to a copy grown by columns) no longer names the list about to
// be written. Active bindings and promises not yet forced are not run.
SEXP boundtotable(SEXP sym, SEXP env, SEXP tbl) {
  if (TYPEOF(sym) != SYMSXP || TYPEOF(env) != ENVSXP) return Rf_ScalarLogical(FALSE);
  for (SEXP frame = env; frame != R_EmptyEnv; frame = ENCLOS(frame)) {
    if (!R_existsVarInFrame(frame, sym)) continue;
    if (R_BindingIsActive(sym, frame)) return Rf_ScalarLogical(FALSE);
    SEXP value = Rf_findVarInFrame3(frame, sym, FALSE);
    if (TYPEOF(value) == PROMSXP) value = PRVALUE(value);
    return Rf_ScalarLogical(value == tbl ? TRUE : FALSE);
  }
  return Rf_ScalarLogical(FALSE);
}

// The binding, if any, of a package's lazily loaded data (in its namespace's
// data environment, or in the package environment on the search path) that
// holds this very table, as "pkg::name"; NULL otherwise. `m <- mtcars`
// binds m to the package's own object, so a change made through m would
// change the package data for the rest of the session. Promises not yet
// forced hold no table and are not forced.
static SEXP held_in(SEXP env, SEXP names, SEXP tbl) {
  for (R_xlen_t k = 0; k < XLENGTH(names); ++k) {
    SEXP value = Rf_findVarInFrame3(env, Rf_installTrChar(STRING_ELT(names, k)), FALSE);
    if (TYPEOF(value) == PROMSXP) value = PRVALUE(value);
    if (value == tbl) return STRING_ELT(names, k);
  }
  return R_NilValue;
}

// The bindings of a package's data environment and of its package
// environment (NULL when not attached), named, promises left unforced: the
// objects packagedata() compares a table with, so that a writing call looks
// up no names. Loading binds the data once (a promise each, forced in
// place), and attaching locks the package environment, so the list stays
// true of them. NULL when a package environment's binding is not locked,
// for packagedata() to look the names up each time.
SEXP datacells(SEXP data, SEXP attached) {
  if (TYPEOF(data) != ENVSXP) Rf_error("datacells: data must be an environment");
  const bool has_attached = TYPEOF(attached) == ENVSXP;
  SEXP names = PROTECT(R_lsInternal3(data, TRUE, FALSE));
  const R_xlen_t n = XLENGTH(names), total = has_attached ? 2 * n : n;
  SEXP cells = PROTECT(Rf_allocVector(VECSXP, total));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, total));
  for (R_xlen_t k = 0; k < total; ++k) {
    SEXP name = STRING_ELT(names, k % n);
    SEXP sym = Rf_installTrChar(name);
    SEXP env = k < n ? data : attached;
    // A name the package environment lacks holds nothing there.
    const bool bound = R_existsVarInFrame(env, sym);
    if (bound && env == attached && !R_BindingIsLocked(sym, env)) {
      UNPROTECT(3);
      return R_NilValue;
    }
    SET_VECTOR_ELT(cells, k, bound ? Rf_findVarInFrame3(env, sym, FALSE) : R_NilValue);
    SET_STRING_ELT(labels, k, name);
  }
  Rf_setAttrib(cells, R_NamesSymbol, labels);
  UNPROTECT(3);
  return cells;
}

// homes: a list of list(data environment, package environment or NULL,
// package name, their bindings from datacells() or NULL), one per loaded
// namespace with lazy data (see data_homes() in R/tables.R, which keeps it
// between calls).
SEXP packagedata(SEXP tbl, SEXP homes) {
  if (TYPEOF(homes) != VECSXP) return R_NilValue;
  for (R_xlen_t k = 0; k < XLENGTH(homes); ++k) {
    SEXP home = VECTOR_ELT(homes, k);
    if (TYPEOF(home) != VECSXP || XLENGTH(home) != 4 || TYPEOF(VECTOR_ELT(home, 0)) != ENVSXP ||
        TYPEOF(VECTOR_ELT(home, 2)) != STRSXP || XLENGTH(VECTOR_ELT(home, 2)) != 1)
      continue;
    SEXP data = VECTOR_ELT(home, 0), attached = VECTOR_ELT(home, 1), cells = VECTOR_ELT(home, 3);
    SEXP found = R_NilValue;
    if (TYPEOF(cells) == VECSXP) {
      SEXP labels = Rf_getAttrib(cells, R_NamesSymbol);
      for (R_xlen_t c = 0; c < XLENGTH(cells) && found == R_NilValue; ++c) {
        SEXP value = VECTOR_ELT(cells, c);
        if (TYPEOF(value) == PROMSXP) value = PRVALUE(value);
        if (value == tbl && TYPEOF(labels) == STRSXP && c < XLENGTH(labels))
          found = STRING_ELT(labels, c);
      }
      if (found == R_NilValue) continue;
    }
    SEXP names = PROTECT(R_lsInternal3(data, TRUE, FALSE));
    if (found == R_NilValue) found = held_in(data, names, tbl);
    // The same names in the package's environment, where attached.
    if (found == R_NilValue && TYPEOF(attached) == ENVSXP) found = held_in(attached, names, tbl);
    if (found != R_NilValue) {
      const char *space_name = CHAR(STRING_ELT(VECTOR_ELT(home, 2), 0));
      const char *name = CHAR(found);
      const std::size_t length = std::strlen(space_name) + std::strlen(name) + 3;
      char *text = R_alloc(length, 1);
      std::snprintf(text, length, "%s::%s", space_name, name);
      UNPROTECT(1);
      return Rf_mkString(text);
    }
    UNPROTECT(1);
  }
  return R_NilValue;
}

// rownumbers(rows, nrow, once): the 1-based row numbers of an integer or
// double vector as an integer vector, or NULL when one is missing, not whole
// or not a row of 1..nrow (and, with once, when a row is named twice, which
// then also means every row is named: the caller checks the length). One
// pass in place of R's several whole-vector tests, which cost more than the
// writes they guard.
SEXP rownumbers(SEXP rows, SEXP nrow_arg, SEXP once_arg) {
  if (TYPEOF(rows) != INTSXP && TYPEOF(rows) != REALSXP)
    Rf_error("rownumbers: rows must be integer or double");
  const double limit = Rf_asReal(nrow_arg);
  if (!(limit >= 0) || limit > R_XLEN_T_MAX) Rf_error("rownumbers: nrow must be a row count");
  const bool once = Rf_asLogical(once_arg) == TRUE;
  const R_xlen_t n = XLENGTH(rows);
  // Bits of the rows met so far, up to the last row a number may name;
  // freed by the host when the call ends.
  unsigned char *seen = nullptr;
  if (once && n > 0) {
    const std::size_t bytes = static_cast<std::size_t>(std::min<double>(limit, INT_MAX)) / 8 + 1;
    seen = reinterpret_cast<unsigned char *>(R_alloc(bytes, 1));
    std::memset(seen, 0, bytes);
  }
  auto first_time = [&](R_xlen_t row) {
    if (!seen) return true;
    unsigned char &byte = seen[row >> 3];
    const unsigned char bit = static_cast<unsigned char>(1u << (row & 7));
    if (byte & bit) return false;
    byte |= bit;
    return true;
  };
  if (TYPEOF(rows) == INTSXP) {
    const int *x = INTEGER_RO(rows);
    for (R_xlen_t i = 0; i < n; ++i) {
      const int r = x[i];
      if (r == NA_INTEGER || r < 1 || r > limit || !first_time(r - 1)) return R_NilValue;
    }
    return rows;
  }
  const double *x = REAL_RO(rows);
  for (R_xlen_t i = 0; i < n; ++i) {
    const double r = x[i];
    // NaN fails every comparison.
    if (!(r >= 1 && r <= limit && r <= INT_MAX) || r != std::trunc(r) ||
        !first_time(static_cast<R_xlen_t>(r) - 1))
      return R_NilValue;
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int *to = INTEGER(out);
  for (R_xlen_t i = 0; i < n; ++i) to[i] = static_cast<int>(x[i]);
  UNPROTECT(1);
  return out;
}

}  // extern "C"
