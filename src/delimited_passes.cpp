// The parse passes of a delimited read: every piece parsed on threads, a
// round at a time, the strings of sound rounds made between rounds, and the
// verdict on the plan.
#include "delimited_job.h"
#include "delimited_strings.h"
#include "parallel.h"

namespace korvane {
namespace delimited {
namespace reader {

void report_progress(Job &job, double done) {
  if (job.progress == R_NilValue) return;
  SEXP call = PROTECT(Rf_lang2(job.progress, Rf_ScalarReal(done)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

namespace {

enum PieceVerdict { kPieceSound, kPieceFaulty, kPieceMisplanned };

// Whether a parsed piece read the rows its plan counted and stopped where
// the next begins (a fault in its rows comes first).
PieceVerdict piece_verdict(const Piece &pc) {
  if (pc.error.kind != kNoError) return kPieceFaulty;
  if (pc.parsed != pc.rows) return kPieceMisplanned;
  if (!pc.truncated && pc.reached != pc.stop) {
    // Blank lines between the last row and the stop are fine.
    const char *p = pc.reached;
    while (p < pc.stop && (*p == '\n' || *p == '\r')) ++p;
    if (p != pc.stop) return kPieceMisplanned;
  }
  return kPieceSound;
}

// After a round of pieces: while every piece so far is sound, the masked
// text columns get their strings up to the round's last row, so that only a
// round's references are held. False once a piece is not (the pass then
// decides what to report, and read_body makes any strings left), or when a
// cell cannot be a string (the job has failed).
bool make_round_strings(Job &job, const unsigned char *mask, int from, int n) {
  std::int64_t to = 0;
  for (int k = from; k < from + n; ++k) {
    const Piece &pc = job.pieces[k];
    if (piece_verdict(pc) != kPieceSound) return false;
    to = pc.first_row + pc.parsed;
    if (pc.truncated) break;
  }
  for (int k = 0; k < job.ncol; ++k)
    if (mask[k] && job.columns[k].type == kString && !make_strings(job, k, to)) return false;
  return true;
}

}  // namespace

// Parses every piece into the masked columns, a round of pieces at a time
// with an interrupt check between rounds. Returns false on a wrong plan.
bool parse_pass(Job &job, const unsigned char *mask) {
  const int round = korvane::thread_limit() * 2;
  for (int k = 0; k < job.piece_count; ++k) {
    std::memset(job.pieces[k].needed, 0, job.ncol);
    std::memset(job.pieces[k].quotes, 0, job.ncol);
  }
  bool sound = true;
  for (int from = 0; from < job.piece_count; from += round) {
    const int n = job.piece_count - from < round ? job.piece_count - from : round;
    korvane::parallel_items(n, 1, [&](R_xlen_t i) { parse_piece(job, job.pieces[from + i], mask); });
    R_CheckUserInterrupt();
    sound = sound && make_round_strings(job, mask, from, n);
    if (job.failed) return true;
    report_progress(job, static_cast<double>(job.pieces[from + n - 1].stop - job.body) /
                             static_cast<double>(end_of(job) - job.body + 1));
  }
  // The first error or wrong boundary, in input order, decides.
  for (int k = 0; k < job.piece_count; ++k) {
    const Piece &pc = job.pieces[k];
    switch (piece_verdict(pc)) {
      case kPieceFaulty:
        describe(job, pc.error);
        return true;
      case kPieceMisplanned:
        return false;
      case kPieceSound:
        break;
    }
    if (pc.truncated) break;
  }
  return true;
}

}  // namespace reader
}  // namespace delimited
}  // namespace korvane
