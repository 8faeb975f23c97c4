// Opening a delimited read's input: a raw vector as it is, a regular file
// memory-mapped (under the bus error guard), or read whole where a mapping
// would not do.
#include "delimited_job.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace delimited {
namespace reader {

namespace {

// The whole file in memory, for files whose size says nothing of their
// content (those of /proc report 0) and for a mapping that cannot be
// guarded. A read, unlike a mapping, cannot fault: a file cut short while
// it is read just gives fewer bytes.
bool read_whole(Job &job, std::size_t expected) {
  std::size_t room = expected + 1 > (std::size_t(1) << 16) ? expected + 1 : std::size_t(1) << 16;
  std::size_t used = 0;
  job.copy = static_cast<char *>(std::malloc(room));
  for (;;) {
    if (!job.copy) {
      std::snprintf(job.message, sizeof job.message, "cannot read '%s': out of memory", job.path);
      return false;
    }
    if (used == room) {
      char *grown = static_cast<char *>(std::realloc(job.copy, 2 * room));
      if (!grown) free_and_clear(job.copy);
      else job.copy = grown;
      room *= 2;
      continue;
    }
    const ssize_t got = read(job.fd, job.copy + used, room - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::snprintf(job.message, sizeof job.message, "cannot read '%s': %s", job.path, std::strerror(errno));
      return false;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  job.length = used;
  job.base = used ? job.copy : "";
  return true;
}

void remember_state(Job &job, const struct stat &info) {
  job.size_at_open = static_cast<std::int64_t>(info.st_size);
  job.mtime_sec_at_open = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  job.mtime_nsec_at_open = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}

}  // namespace

bool open_input(Job &job, SEXP source) {
  if (TYPEOF(source) == RAWSXP) {
    // R's data pointer of an empty vector is no address to read from.
    job.length = static_cast<std::size_t>(XLENGTH(source));
    job.base = job.length ? reinterpret_cast<const char *>(RAW(source)) : "";
    return true;
  }
  job.path = CHAR(STRING_ELT(source, 0));
  const char *path = R_ExpandFileName(job.path);
  // Non-blocking, so that opening a pipe, which is refused below, does not
  // wait for a writer; a regular file reads as it would otherwise.
  job.fd = open(path, O_RDONLY | O_NONBLOCK);
  if (job.fd < 0) {
    std::snprintf(job.message, sizeof job.message, "cannot open '%s': %s", job.path, std::strerror(errno));
    return false;
  }
  struct stat info;
  if (fstat(job.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::snprintf(job.message, sizeof job.message, "'%s' is not a regular file", job.path);
    return false;
  }
  if (info.st_size == 0) return read_whole(job, 0);
  job.length = static_cast<std::size_t>(info.st_size);
  remember_state(job, info);
  job.map = mmap(nullptr, job.length, PROT_READ, MAP_PRIVATE, job.fd, 0);
  // Files of some file systems (sysfs, FUSE mounts without mmap) cannot be
  // mapped but read as any other.
  if (job.map == MAP_FAILED) {
    job.map = nullptr;
    return read_whole(job, job.length);
  }
  job.map_length = job.length;
  job.guard = guard_mapping(job.map, job.map_length);
  if (job.guard < 0) {
    munmap(job.map, job.map_length);
    job.map = nullptr;
    return read_whole(job, job.length);
  }
  // Read ahead from the start; the threads then parse parts of the file far
  // apart, which sequential advice (one reader front to back) would not suit.
  madvise(job.map, job.length, MADV_WILLNEED);
  job.base = static_cast<const char *>(job.map);
  return true;
}

bool input_changed(Job &job) {
  if (!job.map) return false;
  struct stat info;
  const bool changed = mapping_faulted(job.guard) || fstat(job.fd, &info) != 0 ||
                       static_cast<std::int64_t>(info.st_size) != job.size_at_open ||
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) != job.mtime_sec_at_open ||
                       static_cast<std::int64_t>(info.st_mtim.tv_nsec) != job.mtime_nsec_at_open;
  if (!changed) return false;
  std::snprintf(job.message, sizeof job.message,
                "'%s' changed while it was read (another program cut it short or wrote to it); "
                "read it again once it is complete",
                job.path);
  job.failed = true;
  return true;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
