// Each row's group as integergroups() describes it (rowkey, map, low), checked
// so that the kernels reading it only ever see groups that exist. In a
// header: the lookups are inlined into the kernels' loops over rows.
#ifndef KORVANE_ROW_GROUP_LOOKUP_H
#define KORVANE_ROW_GROUP_LOOKUP_H

#include "korvane.h"
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace korvane {
namespace aggregates {

// Whether a row's key falls in a bin that holds a group.
inline bool key_has_group(int v, const int *map, R_xlen_t nbins, int key_low) {
  const std::int64_t b = v == NA_INTEGER ? 0 : static_cast<std::int64_t>(v) - key_low + 1;
  return b >= 0 && b < nbins && map[b] >= 1;
}

// Raises the error for the first row whose key no group holds.
inline void report_groupless_row(const int *keyv, R_xlen_t nrow, const int *map,
                                 R_xlen_t nbins, int key_low) {
  for (R_xlen_t i = 0; i < nrow; ++i) {
    const int v = keyv[i];
    if (key_has_group(v, map, nbins, key_low)) continue;
    if (v == NA_INTEGER)
      Rf_error("row %lld has key NA, which no group holds", static_cast<long long>(i + 1));
    Rf_error("row %lld has key %d, which no group holds", static_cast<long long>(i + 1), v);
  }
}

// Calls run(group_of, ng) with each row's 0-based group as integergroups()
// describes it (rowkey, map, low) and the number of groups; returns what run
// returns. Kernels only ever see groups below ng. Every row's group is
// checked, either by a pass over the rows before the kernel (on the
// threads; the first bad row is reported once they are done), or, with
// check_as_read, as the kernel reads it: a row whose key no group holds is
// then counted in group 0 and marks the call, which fails once the kernel is
// done, its answer unused. Reading as it checks saves kernels that read each
// row once a pass; kernels that scatter rows run faster on rows checked
// beforehand.
template <class Run>
SEXP with_row_groups(SEXP rowkey, SEXP map_arg, SEXP low_arg, R_xlen_t nrow, bool check_as_read,
                     const Run &run) {
  if (!korvane::is_integer_coded(rowkey) || XLENGTH(rowkey) != nrow ||
      TYPEOF(map_arg) != INTSXP || XLENGTH(map_arg) < 1)
    Rf_error("rowkey and map must give a group for every row");
  const int key_low = Rf_asInteger(low_arg);
  const R_xlen_t nbins = XLENGTH(map_arg);
  const int *map = INTEGER(map_arg);
  R_xlen_t ng = 0;
  for (R_xlen_t b = 0; b < nbins; ++b) ng = std::max<R_xlen_t>(ng, map[b]);
  const int *keyv = INTEGER(rowkey);
  if (nrow > 0 && ng == 0) report_groupless_row(keyv, nrow, map, nbins, key_low);
  if (!check_as_read) {
    const int check_team = korvane::chunk_count(nrow, 500000);
    unsigned char *bad = reinterpret_cast<unsigned char *>(R_alloc(check_team, 1));
    for_row_units(nrow, check_team, [&](int t, R_xlen_t begin, R_xlen_t end) {
      bad[t] = 0;
      for (R_xlen_t i = begin; i < end; ++i) {
        if (!key_has_group(keyv[i], map, nbins, key_low)) {
          bad[t] = 1;
          break;
        }
      }
    });
    for (int t = 0; t < check_team; ++t)
      if (bad[t]) report_groupless_row(keyv, nrow, map, nbins, key_low);
  }
  // Keys whose every bin but NA's holds a group (a factor with every level
  // seen, say) need no lookup: the group is the key's offset.
  bool shifted = map[0] == 0;
  for (R_xlen_t b = 1; shifted && b < nbins; ++b) shifted = map[b] == b;
  if (!check_as_read) {
    if (shifted) return run([=](R_xlen_t i) { return keyv[i] - key_low; }, ng);
    return run([=](R_xlen_t i) {
      const int v = keyv[i];
      return map[v == NA_INTEGER ? 0 : v - key_low + 1] - 1;
    }, ng);
  }
  std::atomic<bool> groupless{false};
  SEXP answer;
  const std::uint64_t groups = static_cast<std::uint64_t>(ng);
  const std::uint64_t bins = static_cast<std::uint64_t>(nbins);
  if (shifted) {
    answer = run([=, &groupless](R_xlen_t i) {
      const int v = keyv[i];
      const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(v) - key_low);
      if (v != NA_INTEGER && at < groups) return static_cast<int>(at);
      groupless.store(true, std::memory_order_relaxed);
      return 0;
    }, ng);
  } else {
    answer = run([=, &groupless](R_xlen_t i) {
      const int v = keyv[i];
      const std::uint64_t b =
          v == NA_INTEGER ? 0u : static_cast<std::uint64_t>(static_cast<std::int64_t>(v) - key_low + 1);
      const int g = b < bins ? map[b] : 0;
      if (g >= 1) return g - 1;
      groupless.store(true, std::memory_order_relaxed);
      return 0;
    }, ng);
  }
  if (groupless.load()) report_groupless_row(keyv, nrow, map, nbins, key_low);
  return answer;
}

}  // namespace aggregates
}  // namespace korvane

#endif
