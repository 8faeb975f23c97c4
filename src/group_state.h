// The state one dogroups call shares between the files of its steps, and the
// steps' interface to each other. Internal to grouped evaluation.
#ifndef KORVANE_GROUP_STATE_H
#define KORVANE_GROUP_STATE_H

#include "korvane.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace korvane {
namespace groups {

struct MissingValues {
  SEXP integer;  // also serves logical columns
  SEXP real;
  SEXP string;
};

// Everything one call shares between its steps.
struct GroupCall {
  SEXP kv, kvcols, order, starts, lens, jexpr, env, byval, i, inheritcols,
      inheritvals;
  bool unmatched_na, verbose;
  R_xlen_t ngroups;
  R_xlen_t njval, nby, ninherit;
  // Cells of the integer arguments, read for every group. The arguments are
  // protected by the host for the whole call and never resized.
  const int *group_start, *group_length, *order_rows, *kv_column_numbers;
  R_xlen_t order_length, nkvcols;
  SEXP sd, by, dot_n;
  SEXP result;
  // Per j column: the first value that fixed its class (NULL while every
  // value was NA alone), and the union of factor levels so far.
  SEXP templates, levels;
  // Per j column: the first empty value with attributes (a Date, factor or
  // integer64 of no rows), lending them to a column no value fixed the
  // class of, whose rows are then all missing values of that class.
  SEXP empty_templates;
  SEXP j_names;  // names of the first group's value, for messages
  MissingValues na;
  R_xlen_t filled;
};

inline R_xlen_t length_or_zero(SEXP x) { return x == R_NilValue ? 0 : Rf_xlength(x); }

// A 64-bit integer column keeps its numbers in a double's bits, where NA is
// the smallest 64-bit number: a double NA's bits would read as a number.
inline void set_int64_missing(double *cells, R_xlen_t from, R_xlen_t to) {
  const std::int64_t missing = INT64_MIN;
  for (R_xlen_t r = from; r < to; ++r) std::memcpy(cells + r, &missing, sizeof missing);
}

struct GroupShape {
  R_xlen_t maxn;
  bool has_empty;
};

inline GroupShape shape_of(SEXP value) {
  GroupShape shape = {0, false};
  for (R_xlen_t k = 0; k < XLENGTH(value); ++k) {
    const R_xlen_t len = length_or_zero(VECTOR_ELT(value, k));
    shape.maxn = std::max(shape.maxn, len);
    if (len == 0) shape.has_empty = true;
  }
  return shape;
}

// Arguments (group_arguments.cpp).
bool first_flag(SEXP x, const char *what);
void require_integer_vector(SEXP x, const char *what);
void require_list(SEXP x, const char *what);
SEXP names_of(SEXP x, const char *what);
SEXP find_grouping_variable(SEXP env, const char *name);
void require_writable(SEXP x, const char *what, R_xlen_t position,
                      R_xlen_t cells);
SEXP numbered_column(SEXP table, SEXP columns, R_xlen_t k, const char *table_name,
                     const char *columns_name);

// Entry steps (group_bindings.cpp).
void bind_sd_columns(GroupCall &call);
void bind_inherited_columns(GroupCall &call);
void bind_by_values(GroupCall &call);
void allocate_by_columns(GroupCall &call, R_xlen_t rows);
void allocate_j_columns(GroupCall &call, SEXP jval, R_xlen_t rows);

// Combining the groups' values (group_combine.cpp).
const char *j_column_name(const GroupCall &call, R_xlen_t k, char *fallback,
                          std::size_t size);
void combine_group_value(GroupCall &call, R_xlen_t g, SEXP value);
void restore_j_attributes(const GroupCall &call);

// Rows of the result, its growth and trim (group_results.cpp).
void report_to_group_eval(const GroupCall &call, const char *name, R_xlen_t g, SEXP detail,
                          SEXP more);
void fill_empty_columns(const GroupCall &call, R_xlen_t g, SEXP value);
void append_group(const GroupCall &call, R_xlen_t g, SEXP value, R_xlen_t maxn);
void grow_result(GroupCall &call, R_xlen_t need);
void trim_result(const GroupCall &call);

}  // namespace groups
}  // namespace korvane

#endif
