#!/usr/bin/env bash
# Runs the test suite inside valgrind's memcheck. The hostile cases run in
# this one process (valgrind does not follow callr's child processes), the
# gctorture pass is left to `make gctorture` (far too slow under valgrind).
# Fails on any memcheck error and on any definite leak whose stack passes
# through korvane; leaks of R itself are not counted.
#
# Usage: tools/valgrind.sh [FILTER]   (after `make install`)
set -euo pipefail
cd "$(dirname "$0")/.."

filter=${1:-}
logs="${BUILD:-build}/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
command -v valgrind >/dev/null || { echo "valgrind: not installed (apt-get install valgrind)" >&2; exit 1; }

export KORVANE_HOSTILE_INPROCESS=1 KORVANE_SKIP_GCTORTURE=1 KORVANE_UNDER_VALGRIND=1
status=0
R --vanilla -s -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=none \
  --track-origins=yes --suppressions=tools/valgrind.supp --log-file=$logs/memcheck.%p.log" \
  -f tools/run-tests.R --args "$filter" || status=$?

errors=$(grep -h "ERROR SUMMARY" "$logs"/memcheck.*.log | awk '{s += $4} END {print s + 0}')
# Records of the log are separated by lines holding only the "==pid==" prefix.
record_separator='\n==[0-9]+== *\n'
korvane_leaks=$(awk -v RS="$record_separator" '/definitely lost in loss record/ && /korvane/ {print; print ""}' "$logs"/memcheck.*.log)
if [ "$errors" -gt 0 ]; then
  echo "valgrind: $errors memcheck errors; see $logs" >&2
  awk -v RS="$record_separator" '/Invalid|uninitialised|Mismatched|overlap/ {print; print ""}' "$logs"/memcheck.*.log | head -80 >&2
  status=1
fi
if [ -n "$korvane_leaks" ]; then
  echo "valgrind: definite leaks from korvane:" >&2
  echo "$korvane_leaks" | head -80 >&2
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "valgrind: clean ($errors errors, no definite leak from korvane)"
else
  echo "valgrind: FAILED" >&2
fi
exit "$status"
