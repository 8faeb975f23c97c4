// Opening a delimited read's input: a raw vector as it is, a regular file
// memory-mapped.
#include "delimited_job.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace delimited {
namespace reader {

bool open_input(Job &job, SEXP source) {
  if (TYPEOF(source) == RAWSXP) {
    // R's data pointer of an empty vector is no address to read from.
    job.length = static_cast<std::size_t>(XLENGTH(source));
    job.base = job.length ? reinterpret_cast<const char *>(RAW(source)) : "";
    return true;
  }
  const char *path = R_ExpandFileName(CHAR(STRING_ELT(source, 0)));
  // Non-blocking, so that opening a pipe, which is refused below, does not
  // wait for a writer; a regular file reads as it would otherwise.
  job.fd = open(path, O_RDONLY | O_NONBLOCK);
  if (job.fd < 0) {
    std::snprintf(job.message, sizeof job.message, "cannot open '%s': %s",
                  CHAR(STRING_ELT(source, 0)), std::strerror(errno));
    return false;
  }
  struct stat info;
  if (fstat(job.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::snprintf(job.message, sizeof job.message, "'%s' is not a regular file",
                  CHAR(STRING_ELT(source, 0)));
    return false;
  }
  job.length = static_cast<std::size_t>(info.st_size);
  if (job.length == 0) {
    job.base = "";
    return true;
  }
  job.map = mmap(nullptr, job.length, PROT_READ, MAP_PRIVATE, job.fd, 0);
  if (job.map == MAP_FAILED) {
    job.map = nullptr;
    std::snprintf(job.message, sizeof job.message, "cannot map '%s': %s",
                  CHAR(STRING_ELT(source, 0)), std::strerror(errno));
    return false;
  }
  job.map_length = job.length;
  // Read ahead from the start; the threads then parse parts of the file far
  // apart, which sequential advice (one reader front to back) would not suit.
  madvise(job.map, job.length, MADV_WILLNEED);
  job.base = static_cast<const char *>(job.map);
  return true;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
