// What the grouped aggregates and the R side (R/aggregates.R) agree on: the
// codes naming each aggregate, the verdict a kernel returns with its values,
// the answer list that carries both, and the check of a TRUE/FALSE argument.
#ifndef KORVANE_AGGREGATE_PROTOCOL_H
#define KORVANE_AGGREGATE_PROTOCOL_H

#include "korvane.h"

namespace korvane {
namespace aggregates {

// Codes shared with R/aggregates.R.
enum AggregateCode {
  kSum = 1, kMean, kMin, kMax, kProd, kAny, kAll, kMedian, kVar, kSd,
  kDistinct, kCor, kLargest, kSmallest
};

// What the R side must do after a kernel ran.
enum Verdict {
  kExact = 0,          // the values stand
  kSumOverflow = 1,    // an integer sum left the 32-bit range (R gives a double)
  kEmptyIntegerMinMax, // R gives a double Inf for that group only
  kMixedMedianTypes    // integer medians of odd and even groups differ in type
};

// The answer every aggregate kernel gives back to the R side: the values,
// whether they are exact (the verdict), and the groups that raise the host's
// warning or the per-group row counts. Returned unprotected; out and extra
// are the caller's.
SEXP aggregate_answer(SEXP out, int verdict, SEXP extra);

// The groups (1-based, in group order) whose mark is set: the R side gives
// each one's warning in turn with the warnings of j's other elements, in the
// order the general path meets them group by group.
SEXP aggregate_answer(SEXP out, int verdict, const unsigned char *marks, R_xlen_t ng);

// The value of a TRUE or FALSE argument; an error naming it otherwise.
bool flag(SEXP x, const char *what);

}  // namespace aggregates
}  // namespace korvane

#endif
