#!/usr/bin/env bash
# Runs the test suite under a C locale (byte collation, no multibyte
# characters) and under a UTF-8 locale with linguistic collation: string
# identity, collation order and the encodings of level strings differ between
# the two.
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
status=0
for loc in C "$utf8"; do
  log="${BUILD:-build}/test-locale-$loc.log"
  if LC_ALL=$loc LANG=$loc Rscript tools/run-tests.R "$filter" > "$log" 2>&1; then
    echo "LC_ALL=$loc: $(tail -1 "$log")"
  else
    cat "$log"
    echo "LC_ALL=$loc: FAILED" >&2
    status=1
  fi
done
exit "$status"
