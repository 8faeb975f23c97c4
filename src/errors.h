// One form for the library's internal errors: a fault of korvane itself (a
// broken invariant, an argument an entry point was never meant to receive)
// rather than a mistake of the user. Each names the source file and line and
// starts with one prefix, so a report from a user points at the code:
//   korvane internal error in parallel.cpp:123: <message>
// Type names go through Rf_type2char, never as bare codes.
#ifndef KORVANE_ERRORS_H
#define KORVANE_ERRORS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace korvane {

// Formats the message, prefixes it and raises it as an R error (a longjmp:
// nothing with a destructor may be alive in the caller).
[[noreturn]] void internal_error(const char *file, int line, const char *format,
                                 ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

}  // namespace korvane

#define KORVANE_INTERNAL_ERROR(...) \
  ::korvane::internal_error(__FILE__, __LINE__, __VA_ARGS__)

#endif
