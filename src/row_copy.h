// The row copies of the library, for any cell width and for string and list
// cells:
//  - the gather, dst[k] = src[index[k] - 1]: every native path that builds
//    rows of one vector from rows of another (joins, the grouping buffers of
//    .SD, reorders);
//  - the scatter, dst[rows[k] - 1] = src[k mod len]: sub-assignment;
//  - the repeated fill, src's cells over and over from one row on: whole
//    column assignment and the stacked rows of a grouped result.
// The pointer-level gather kernels are pure memory work, threaded through
// parallel.h, and touch nothing of the R API, so callers read every data
// pointer (which can materialise an ALTREP vector) before calling;
// gather_rows() is the front for two R vectors.
#ifndef KORVANE_ROW_COPY_H
#define KORVANE_ROW_COPY_H

#include "errors.h"
#include "korvane.h"
#include "parallel.h"
#include "row_numbers.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace korvane {

// Random reads cost a cache miss each; below this many rows per thread the
// start-up of a team costs more than it saves.
constexpr R_xlen_t kGatherRowsPerThread = R_xlen_t(1) << 15;

// What a gather does with an index element that names no row of src.
enum class StrayRows {
  trusted,         // the caller has tested every element: none is read twice
  become_missing,  // the type's missing cell (0 and NA mean "no row" here)
  reported,        // skipped; the first such position is returned
};

// The gather for one cell type: anything trivially copyable (an integer of
// the cell's width, a 16-byte pair, a pointer). Returns the first position
// whose element names no row when kStray is reported, else n. The minimum
// over the chunks makes that answer independent of the thread count.
template <StrayRows kStray, class Cell>
R_xlen_t gather_typed(Cell *dst, const Cell *src, R_xlen_t src_length,
                      const int *index, R_xlen_t n, Cell missing,
                      R_xlen_t rows_per_thread) {
  std::atomic<R_xlen_t> first_stray{n};
  parallel_chunks(n, rows_per_thread, [&](R_xlen_t begin, R_xlen_t end, int) {
    R_xlen_t chunk_stray = n;
    for (R_xlen_t k = begin; k < end; ++k) {
      const int row = index[k];
      if (kStray == StrayRows::trusted) {
        dst[k] = src[row - 1];
      } else if (kStray == StrayRows::become_missing) {
        dst[k] = names_a_row(row, src_length) ? src[row - 1] : missing;
      } else if (names_a_row(row, src_length)) {
        dst[k] = src[row - 1];
      } else if (k < chunk_stray) {
        chunk_stray = k;
      }
    }
    if (kStray == StrayRows::reported && chunk_stray < n) {
      R_xlen_t seen = first_stray.load();
      while (chunk_stray < seen &&
             !first_stray.compare_exchange_weak(seen, chunk_stray)) {
      }
    }
  });
  return first_stray.load();
}

struct Cell16 {
  std::uint64_t low, high;
};

// Calls body(Cell{}) with the plain cell type of `width` bytes: the one width
// dispatch of the row copies. No R vector type has cells of another width.
template <class Body>
auto with_cell_type(int width, Body &&body) {
  switch (width) {
    case 1: return body(std::uint8_t{});
    case 2: return body(std::uint16_t{});
    case 4: return body(std::uint32_t{});
    case 8: return body(std::uint64_t{});
    case 16: return body(Cell16{});
    default: KORVANE_INTERNAL_ERROR("no row copy for cells of %d bytes", width);
  }
}

// n cells of `width` bytes into dst, from the src_length cells of src. With
// become_missing, `missing` points at the width bytes of the missing cell;
// the others ignore it. dst must not overlap src. References (string and list
// cells) moved this way bypass the host's write barrier and reference counts:
// fine for a vector allocated in the same step with no allocation in between
// (strings), for a scratch buffer, or for references that stay within one
// vector; a destination that is older, or a fresh list whose elements are
// also held elsewhere, takes them through gather_rows() instead.
template <StrayRows kStray = StrayRows::become_missing>
R_xlen_t gather_cells(void *dst, const void *src, R_xlen_t src_length,
                      const int *index, R_xlen_t n, int width,
                      const void *missing,
                      R_xlen_t rows_per_thread = kGatherRowsPerThread) {
  if (n <= 0 || width <= 0) return n;
  return with_cell_type(width, [&](auto cell_type) {
    using Cell = decltype(cell_type);
    Cell missing_cell{};
    if (kStray == StrayRows::become_missing)
      std::memcpy(&missing_cell, missing, sizeof(Cell));
    return gather_typed<kStray>(static_cast<Cell *>(dst),
                                static_cast<const Cell *>(src), src_length,
                                index, n, missing_cell, rows_per_thread);
  });
}

// Bytes per cell of the column types a gather moves; 0 for the rest.
// Complex and raw columns have no row in the library's width table (its
// writers do not take them) but are plain cells to a gather.
inline int gather_width(SEXP column) {
  switch (TYPEOF(column)) {
    case CPLXSXP: return static_cast<int>(sizeof(Rcomplex));
    case RAWSXP: return 1;
    default: return cell_width(column);
  }
}

// The missing cell of each type a gather moves, in one place to point at.
union MissingCell {
  int integer;
  double real;
  Rcomplex complex;
  Rbyte raw;
  SEXP reference;
};

inline MissingCell missing_cell(SEXPTYPE type) {
  MissingCell cell;
  switch (type) {
    case LGLSXP:
    case INTSXP: cell.integer = NA_INTEGER; break;
    case REALSXP: cell.real = NA_REAL; break;
    case CPLXSXP: cell.complex.r = NA_REAL; cell.complex.i = NA_REAL; break;
    case RAWSXP: cell.raw = 0; break;
    case STRSXP: cell.reference = NA_STRING; break;
    default: cell.reference = R_NilValue;
  }
  return cell;
}

// Whether dst was allocated by the caller in this step, with no allocation
// since: its string cells may then be written as raw pointers.
enum class Destination { fresh, in_use };

// Rows of src into the first n cells of dst, both vectors of one type with a
// gather width, src of src_length cells. Plain cells move in the threaded
// kernel; list cells always through the write barrier, so that the counts of
// elements held by src too see both holders; string cells through it unless
// dst is fresh. With become_missing a stray element gives the type's missing
// cell (a NULL element in a list). Never allocates.
template <StrayRows kStray>
void gather_rows(SEXP dst, SEXP src, const int *index, R_xlen_t n,
                 Destination destination) {
  static_assert(kStray != StrayRows::reported,
                "gather_rows() leaves the reporting of strays to its caller");
  if (n <= 0) return;
  const SEXPTYPE type = TYPEOF(dst);
  const R_xlen_t src_length = XLENGTH(src);
  if (type == VECSXP || (type == STRSXP && destination == Destination::in_use)) {
    const SEXP missing = missing_cell(type).reference;
    for (R_xlen_t k = 0; k < n; ++k) {
      const int row = index[k];
      const bool names = kStray == StrayRows::trusted || names_a_row(row, src_length);
      if (type == STRSXP)
        SET_STRING_ELT(dst, k, names ? STRING_ELT(src, row - 1) : missing);
      else
        SET_VECTOR_ELT(dst, k, names ? VECTOR_ELT(src, row - 1) : missing);
    }
    return;
  }
  const MissingCell missing = missing_cell(type);
  gather_cells<kStray>(DATAPTR(dst), src_length > 0 ? DATAPTR_RO(src) : nullptr,
                       src_length, index, n, gather_width(dst), &missing);
}

// The scatter for one plain cell type, src recycled.
template <class Cell>
void scatter_typed(Cell *dst, const Cell *src, const int *rows, R_xlen_t n,
                   R_xlen_t src_length) {
  R_xlen_t j = 0;
  for (R_xlen_t k = 0; k < n; ++k) {
    dst[rows[k] - 1] = src[j];
    if (++j == src_length) j = 0;
  }
}

// dst[rows[k] - 1] = src[k mod src_length] for the n listed rows, which the
// caller has tested against dst's length; dst and src of one type with a
// cell width. dst is a column in use, so references go through the write
// barrier. Never allocates.
inline void scatter_rows(SEXP dst, SEXP src, const int *rows, R_xlen_t n,
                         R_xlen_t src_length) {
  if (n <= 0) return;
  R_xlen_t j = 0;
  switch (TYPEOF(dst)) {
    case STRSXP:
      for (R_xlen_t k = 0; k < n; ++k) {
        SET_STRING_ELT(dst, rows[k] - 1, STRING_ELT(src, j));
        if (++j == src_length) j = 0;
      }
      return;
    case VECSXP:
      for (R_xlen_t k = 0; k < n; ++k) {
        SET_VECTOR_ELT(dst, rows[k] - 1, VECTOR_ELT(src, j));
        if (++j == src_length) j = 0;
      }
      return;
    default:
      break;
  }
  void *cells = DATAPTR(dst);
  const void *values = DATAPTR_RO(src);
  with_cell_type(gather_width(dst), [&](auto cell_type) {
    using Cell = decltype(cell_type);
    scatter_typed(static_cast<Cell *>(cells), static_cast<const Cell *>(values),
                  rows, n, src_length);
  });
}

// Cells [at, at + total) of dst take the len cells of src over and over;
// total is a whole number of repetitions. dst and src of one type with a
// cell width. Plain cells move as one block, then the filled run is doubled
// (it always holds whole repetitions); references go one repetition at a
// time through the write barrier. Never allocates.
inline void fill_repeated(SEXP dst, R_xlen_t at, SEXP src, R_xlen_t len,
                          R_xlen_t total) {
  if (total <= 0 || len <= 0) return;
  if (TYPEOF(dst) == STRSXP || TYPEOF(dst) == VECSXP) {
    for (R_xlen_t offset = at; offset < at + total; offset += len)
      store_cells(dst, offset, src, 0, len);
    return;
  }
  const int width = gather_width(dst);
  void *cells = DATAPTR(dst);
  copy_cell_block(cells, at, DATAPTR_RO(src), 0, len, width);
  for (R_xlen_t filled = len; filled < total; filled *= 2) {
    const R_xlen_t n = filled < total - filled ? filled : total - filled;
    copy_cell_block(cells, at + filled, cells, at, n, width);
  }
}

}  // namespace korvane

#endif
