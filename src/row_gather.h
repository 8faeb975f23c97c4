// The row gather of the library: dst[k] = src[index[k] - 1] for every k, the
// type's missing cell where index[k] names no row. Every native path that
// builds rows of one vector from rows of another (joins, grouped results,
// reorders) goes through here, for any cell width and for string and list
// cells moved as pointers. Pure memory work, threaded through parallel.h;
// nothing in it touches the R API, so callers read every data pointer (which
// can materialise an ALTREP vector) before calling.
#ifndef KORVANE_ROW_GATHER_H
#define KORVANE_ROW_GATHER_H

#include "parallel.h"
#include "row_numbers.h"

#include <cstdint>
#include <cstring>

namespace korvane {

// Random reads cost a cache miss each; below this many rows per thread the
// start-up of a team costs more than it saves.
constexpr R_xlen_t kGatherRowsPerThread = R_xlen_t(1) << 15;

// The gather for one cell type: anything trivially copyable (an integer of
// the cell's width, a 16-byte pair, a pointer).
template <class Cell>
void gather_typed(Cell *dst, const Cell *src, R_xlen_t src_length,
                  const int *index, R_xlen_t n, Cell missing) {
  parallel_chunks(n, kGatherRowsPerThread,
                  [&](R_xlen_t begin, R_xlen_t end, int) {
                    for (R_xlen_t k = begin; k < end; ++k) {
                      const int row = index[k];
                      dst[k] = names_a_row(row, src_length) ? src[row - 1] : missing;
                    }
                  });
}

// Cells of a width no scalar type has; copied byte-wise.
inline void gather_bytes(char *dst, const char *src, R_xlen_t src_length,
                         const int *index, R_xlen_t n, int width,
                         const char *missing) {
  const std::size_t w = static_cast<std::size_t>(width);
  parallel_chunks(n, kGatherRowsPerThread,
                  [&](R_xlen_t begin, R_xlen_t end, int) {
                    for (R_xlen_t k = begin; k < end; ++k) {
                      const int row = index[k];
                      const char *cell = names_a_row(row, src_length)
                                             ? src + static_cast<std::size_t>(row - 1) * w
                                             : missing;
                      std::memcpy(dst + static_cast<std::size_t>(k) * w, cell, w);
                    }
                  });
}

struct Cell16 {
  std::uint64_t low, high;
};

// n cells of `width` bytes into dst, from the src_length cells of src, the
// cell at `missing` (width bytes) where the index names no row. dst must not
// overlap src. References (string and list cells) moved this way bypass the
// host's write barrier and reference counts: fine for a vector allocated in
// the same step with no allocation in between (strings) or for references
// that stay within one vector; a fresh list whose elements are also held
// elsewhere must count its references (SET_VECTOR_ELT) instead.
inline void gather_cells(void *dst, const void *src, R_xlen_t src_length,
                         const int *index, R_xlen_t n, int width,
                         const void *missing) {
  if (n <= 0 || width <= 0) return;
  switch (width) {
#define KORVANE_GATHER_AS(type)                                                \
  {                                                                            \
    type missing_cell;                                                         \
    std::memcpy(&missing_cell, missing, sizeof(type));                         \
    gather_typed(static_cast<type *>(dst), static_cast<const type *>(src),     \
                 src_length, index, n, missing_cell);                          \
    return;                                                                    \
  }
    case 1: KORVANE_GATHER_AS(std::uint8_t)
    case 2: KORVANE_GATHER_AS(std::uint16_t)
    case 4: KORVANE_GATHER_AS(std::uint32_t)
    case 8: KORVANE_GATHER_AS(std::uint64_t)
    case 16: KORVANE_GATHER_AS(Cell16)
#undef KORVANE_GATHER_AS
    default:
      gather_bytes(static_cast<char *>(dst), static_cast<const char *>(src),
                   src_length, index, n, width, static_cast<const char *>(missing));
  }
}

}  // namespace korvane

#endif
