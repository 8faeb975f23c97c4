// Decompressed bytes of a .gz file for the delimited reader. The host's gzip
// connection reads a stream that ends early as if it ended there, so a file
// cut short (a copy interrupted, a disk filled) would read as a shorter
// table, its last value perhaps cut too. Here zlib checks each member's
// length and checksum, and a stream that ends inside a member is an error.
// Members follow one another as gzip allows (files joined with cat, block
// compressed files).
#include "korvane.h"

#include <R_ext/Utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t kInputChunk = std::size_t(1) << 20;

// Everything a call holds outside R's memory, freed on every way out
// (R_ExecWithCleanup runs release_gzip also when R raises or is interrupted).
struct GzipRead {
  const char *expanded = nullptr;
  int fd = -1;
  bool stream_open = false;
  z_stream stream;
  unsigned char *input = nullptr;
  unsigned char *output = nullptr;
  std::size_t output_size = 0;
  std::size_t output_room = 0;
  char message[400];
};

void release_gzip(void *data) {
  GzipRead &job = *static_cast<GzipRead *>(data);
  if (job.stream_open) inflateEnd(&job.stream);
  job.stream_open = false;
  if (job.fd >= 0) close(job.fd);
  job.fd = -1;
  std::free(job.input);
  std::free(job.output);
  job.input = nullptr;
  job.output = nullptr;
}

bool all_zero(const unsigned char *bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool grow_output(GzipRead &job) {
  const std::size_t room = job.output_room ? job.output_room * 2 : 4 * kInputChunk;
  void *grown = std::realloc(job.output, room);
  if (!grown) return false;
  job.output = static_cast<unsigned char *>(grown);
  job.output_room = room;
  return true;
}

// The decompressed bytes as a raw vector, or a string saying what is wrong
// with the file.
SEXP inflate_file(void *data) {
  GzipRead &job = *static_cast<GzipRead *>(data);
  auto failure = [&](const char *what) {
    std::snprintf(job.message, sizeof job.message, "%s", what);
    return Rf_mkString(job.message);
  };
  job.fd = open(job.expanded, O_RDONLY | O_NONBLOCK);
  if (job.fd < 0) return failure(std::strerror(errno));
  struct stat info;
  if (fstat(job.fd, &info) != 0 || !S_ISREG(info.st_mode)) return failure("it is not a regular file");
  job.input = static_cast<unsigned char *>(std::malloc(kInputChunk));
  if (!job.input || !grow_output(job)) return failure("out of memory");
  std::memset(&job.stream, 0, sizeof job.stream);
  // 15 + 16: the largest window, gzip members only.
  if (inflateInit2(&job.stream, 15 + 16) != Z_OK) return failure("zlib could not start");
  job.stream_open = true;
  bool in_member = false;   // some bytes of a member read, its end not yet
  bool at_member_start = true;
  bool at_end_of_file = false;
  bool first_member = true;
  bool in_padding = false;  // past the last member: only zero bytes may follow
  std::size_t since_check = 0;
  for (;;) {
    // A member's start is looked at whole: its first two bytes say whether
    // it is one.
    if ((job.stream.avail_in == 0 || (at_member_start && job.stream.avail_in < 2)) && !at_end_of_file) {
      if (job.stream.avail_in > 0) std::memmove(job.input, job.stream.next_in, job.stream.avail_in);
      const std::size_t kept = job.stream.avail_in;
      const ssize_t got = read(job.fd, job.input + kept, kInputChunk - kept);
      if (got < 0) {
        if (errno == EINTR) continue;
        return failure(std::strerror(errno));
      }
      if (got == 0) at_end_of_file = true;
      job.stream.next_in = job.input;
      job.stream.avail_in = static_cast<uInt>(kept + got);
      continue;
    }
    if (at_member_start) {
      const bool gzip = job.stream.avail_in >= 2 && job.stream.next_in[0] == 0x1f &&
                        job.stream.next_in[1] == 0x8b;
      // Not gzip from the first byte: a plain file under a .gz name, which
      // the host's connection reads as it is, and so does the caller. After
      // a whole member, zero bytes are padding that gzip itself ignores;
      // other bytes are a damaged member or text added to the file, whose
      // rows would be lost without a word.
      if (!gzip || in_padding) {
        // One byte, gzip's first: a gzip file cut after it, not text.
        if (first_member && job.stream.avail_in == 1 && job.stream.next_in[0] == 0x1f)
          return failure("the compressed data end early: the file is cut short");
        if (first_member && job.stream.avail_in > 0) return R_NilValue;
        if (first_member) break;
        if (!all_zero(job.stream.next_in, job.stream.avail_in))
          return failure("bytes that are not gzip data follow the compressed data: "
                         "the file is damaged or has had text added to it");
        in_padding = true;
        job.stream.avail_in = 0;
        if (at_end_of_file) break;
        continue;
      }
      at_member_start = false;
      first_member = false;
    }
    if (job.stream.avail_in == 0 && at_end_of_file) {
      if (in_member) return failure("the compressed data end early: the file is cut short");
      break;
    }
    if (job.output_room - job.output_size < kInputChunk && !grow_output(job))
      return failure("out of memory");
    const std::size_t room = std::min<std::size_t>(job.output_room - job.output_size, std::size_t(1) << 30);
    job.stream.next_out = job.output + job.output_size;
    job.stream.avail_out = static_cast<uInt>(room);
    in_member = true;
    const int status = inflate(&job.stream, Z_NO_FLUSH);
    const std::size_t made = room - job.stream.avail_out;
    job.output_size += made;
    since_check += made;
    if (status == Z_STREAM_END) {
      // One member whole, its checksum and length right; another may follow.
      in_member = false;
      at_member_start = true;
      if (inflateReset(&job.stream) != Z_OK) return failure("zlib could not go on");
    } else if (status == Z_BUF_ERROR) {
      // No progress possible with this input: more is read above, or the
      // file has ended inside a member.
      if (job.stream.avail_in == 0 && at_end_of_file)
        return failure("the compressed data end early: the file is cut short");
    } else if (status != Z_OK) {
      const char *why = job.stream.msg ? job.stream.msg : "it is not gzip data";
      char text[300];
      std::snprintf(text, sizeof text, "the compressed data are damaged (%s)", why);
      return failure(text);
    }
    if (since_check >= 64 * kInputChunk) {
      since_check = 0;
      R_CheckUserInterrupt();
    }
  }
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(job.output_size)));
  if (job.output_size) std::memcpy(RAW(bytes), job.output, job.output_size);
  UNPROTECT(1);
  return bytes;
}

}  // namespace

// gunzipfile(path): the bytes a .gz file holds, every member of it, as a raw
// vector; NULL when the file is not gzip data at all (to be read as it is);
// or a string saying why they cannot be had (cut short, damaged), which the
// R side words, with the file's name, against its caller.
extern "C" SEXP gunzipfile(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    Rf_error("path must be one file name");
  GzipRead job;
  job.expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  return R_ExecWithCleanup(inflate_file, &job, release_gzip, &job);
}
