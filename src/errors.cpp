// The raising half of errors.h.
#include "errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace korvane {

void internal_error(const char *file, int line, const char *format, ...) {
  // Only the file's own name: build folders differ from machine to machine.
  const char *slash = std::strrchr(file, '/');
  const char *name = slash ? slash + 1 : file;
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  Rf_error("korvane internal error in %s:%d: %s", name, line, message);
}

}  // namespace korvane
