// In-place row reorder: `reorder` permutes every column of a table by one
// order vector, column by column through one scratch buffer, testing the
// order on the first column's pass so that a bad element leaves the table as
// it was.
#include "korvane.h"
#include "parallel.h"
#include "row_copy.h"
#include "row_numbers.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

// Least rows per thread for the row loops, measured on a 15-core machine:
// waking a sleeping worker costs 20-50 microseconds there, and the first
// column's gather also faults in the fresh buffer's pages, which threads do
// no faster than one; a table of 336,776 rows was slower on 5 threads than
// on one. A random gather moves a row in about 2.5 ns, the sequential copy
// back in well under 1 ns.
constexpr R_xlen_t kMinGatherRows = R_xlen_t(1) << 18;
constexpr R_xlen_t kMinCopyRows = R_xlen_t(1) << 18;

// Cells of the types the library copies are 4 or 8 bytes wide.
constexpr std::size_t kWidestCell = 8;

// One column to permute: where its cells are and how wide they are.
struct ColumnCells {
  void *cells;
  int width;
};

// Permutes one column through the buffer. Returns the first position of
// order that names no row when asked to check it (nothing is written back
// then), else nrow. Character and list cells are references this very vector
// already holds, only moved among its own cells through a scratch buffer, so
// they need no write barrier (row_copy.h).
R_xlen_t permute_cells(const ColumnCells &column, void *buffer,
                       const int *order, R_xlen_t nrow, bool check_rows) {
  using korvane::StrayRows;
  if (check_rows) {
    const R_xlen_t bad = korvane::gather_cells<StrayRows::reported>(
        buffer, column.cells, nrow, order, nrow, column.width, nullptr,
        kMinGatherRows);
    if (bad < nrow) return bad;
  } else {
    korvane::gather_cells<StrayRows::trusted>(buffer, column.cells, nrow,
                                              order, nrow, column.width,
                                              nullptr, kMinGatherRows);
  }
  korvane::parallel_chunks(nrow, kMinCopyRows, [&](R_xlen_t begin, R_xlen_t end, int) {
    korvane::copy_cell_block(column.cells, begin, buffer, begin, end - begin,
                             column.width);
  });
  return nrow;
}

// The same vector may sit in a table twice, and order may itself be one of
// the columns (or share its cells). Each distinct set of cells is permuted
// once, and the one that order reads is permuted last. Returns how many
// columns remain to be permuted.
R_xlen_t plan_column_pass(ColumnCells *columns, R_xlen_t ncol,
                          const void *order_cells) {
  std::sort(columns, columns + ncol,
            [](const ColumnCells &a, const ColumnCells &b) {
              return std::less<void *>()(a.cells, b.cells);
            });
  R_xlen_t distinct = 0;
  for (R_xlen_t j = 0; j < ncol; ++j)
    if (distinct == 0 || columns[distinct - 1].cells != columns[j].cells)
      columns[distinct++] = columns[j];
  for (R_xlen_t j = 0; j + 1 < distinct; ++j)
    if (columns[j].cells == order_cells) {
      std::swap(columns[j], columns[distinct - 1]);
      break;
    }
  return distinct;
}

}  // namespace

extern "C" SEXP reorder(SEXP kv, SEXP order) {
  korvane::ensure_type_tables();
  if (TYPEOF(kv) != VECSXP || XLENGTH(kv) == 0)
    Rf_error("kv is not a list of one or more columns");
  const R_xlen_t ncol = XLENGTH(kv);
  const R_xlen_t nrow = Rf_xlength(VECTOR_ELT(kv, 0));
  if (Rf_xlength(order) != nrow)
    Rf_error("logical error nrow(kv)!=length(order)");
  if (TYPEOF(order) != INTSXP)
    Rf_error("order is a %s vector; it must be integer row numbers",
             Rf_type2char(TYPEOF(order)));

  R_xlen_t first_untyped = -1;
  for (R_xlen_t j = 0; j < ncol && first_untyped < 0; ++j)
    if (korvane::cell_width(VECTOR_ELT(kv, j)) == 0) first_untyped = j;

  // Everything that can allocate or raise on the host's side happens before
  // the buffer exists.
  ColumnCells *columns = nullptr;
  const void *order_cells = nullptr;
  if (first_untyped < 0) {
    for (R_xlen_t j = 1; j < ncol; ++j)
      if (XLENGTH(VECTOR_ELT(kv, j)) != nrow)
        Rf_error("column %lld has %lld rows but column 1 has %lld",
                 static_cast<long long>(j + 1),
                 static_cast<long long>(XLENGTH(VECTOR_ELT(kv, j))),
                 static_cast<long long>(nrow));
    if (nrow > 0) {
      columns = reinterpret_cast<ColumnCells *>(
          R_alloc(ncol, sizeof(ColumnCells)));
      for (R_xlen_t j = 0; j < ncol; ++j) {
        // Columns shared with another object, ALTREP columns and session
        // constants are swapped for copies of the table's own before
        // anything moves; owned columns are permuted where they are.
        SEXP column = korvane::owned_column(kv, j);
        columns[j] = {DATAPTR(column), korvane::cell_width(column)};
      }
      order_cells = DATAPTR_RO(order);
    }
  }

  // One buffer of the widest cell serves every column in turn.
  void *buffer = nullptr;
  if (nrow > 0) {
    buffer = std::calloc(static_cast<std::size_t>(nrow), kWidestCell);
    if (!buffer)
      Rf_error("unable to allocate temporary working memory for reordering "
               "korvane");
  }
  if (first_untyped >= 0) {
    std::free(buffer);
    Rf_error("don't know how to reorder type %d of column %d. Please send "
             "this message to maintainer('korvane')",
             TYPEOF(VECTOR_ELT(kv, first_untyped)),
             static_cast<int>(first_untyped + 1));
  }
  if (nrow == 0) return R_NilValue;

  const int *rows = static_cast<const int *>(order_cells);
  const R_xlen_t distinct = plan_column_pass(columns, ncol, order_cells);
  // The first column's gather reads every element of order before any cell
  // is written back, so a bad element leaves the whole table as it was.
  const R_xlen_t bad = permute_cells(columns[0], buffer, rows, nrow, true);
  if (bad < nrow) {
    const int row = rows[bad];
    std::free(buffer);
    korvane::raise_bad_order_element(bad, row, nrow);
  }
  for (R_xlen_t j = 1; j < distinct; ++j)
    permute_cells(columns[j], buffer, rows, nrow, false);
  std::free(buffer);
  return R_NilValue;
}
