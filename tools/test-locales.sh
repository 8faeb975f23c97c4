#!/usr/bin/env bash
# Runs the test suite under C collation (byte order) and under a UTF-8 locale
# with linguistic collation: string identity, collation order and the
# encodings of level strings differ between the two. Both runs keep a UTF-8
# character set; KORVANE_LOCALE_RUNS=all adds a run in the plain C locale
# (ASCII session, where R itself cannot translate UTF-8 strings).
#
# Usage: tools/test-locales.sh [FILTER]   (after `make install`)
set -euo pipefail
cd "$(dirname "$0")/.."

filter=${1:-}
utf8=""
for candidate in en_US.UTF-8 en_US.utf8 C.UTF-8 C.utf8; do
  if locale -a 2>/dev/null | grep -qix "$(echo "$candidate" | sed 's/UTF-8/utf8/I')"; then
    utf8=$candidate
    break
  fi
done
[ -n "$utf8" ] || { echo "test-locales: no UTF-8 locale here (locale -a)" >&2; exit 1; }
case "$utf8" in C.*) echo "test-locales: en_US.UTF-8 missing, using $utf8 (code-point collation)" >&2 ;; esac

mkdir -p "${BUILD:-build}"
runs=("collate-C:LANG=$utf8 LC_ALL= LC_COLLATE=C" "utf8:LANG=$utf8 LC_ALL=$utf8")
[ "${KORVANE_LOCALE_RUNS:-}" = all ] && runs+=("all-C:LANG=C LC_ALL=C")
# The runs are independent sessions, so they run side by side; each reports
# once all are done.
pids=()
for run in "${runs[@]}"; do
  name=${run%%:*}
  settings=${run#*:}
  log="${BUILD:-build}/test-locale-$name.log"
  # Protection and interrupts do not depend on the locale: the main run
  # covers gctorture and the interrupted calls, and the random sweeps whole
  # (see sweep_size() in tests/testthat/helper-korvane.R).
  env $settings KORVANE_SKIP_GCTORTURE=1 KORVANE_SKIP_INTERRUPTS=1 KORVANE_SHORT_SWEEPS=1 Rscript tools/run-tests.R "$filter" > "$log" 2>&1 &
  pids+=($!)
done
status=0
for k in "${!runs[@]}"; do
  run=${runs[$k]}
  name=${run%%:*}
  settings=${run#*:}
  log="${BUILD:-build}/test-locale-$name.log"
  if wait "${pids[$k]}"; then
    echo "$settings: $(tail -1 "$log")"
  else
    cat "$log"
    echo "$settings: FAILED" >&2
    status=1
  fi
done
exit "$status"
