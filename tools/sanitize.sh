#!/usr/bin/env bash
# Builds the library with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the test suite in a stock R with the sanitizer
# runtime preloaded. Child R processes (callr) inherit the environment, so
# they run sanitized too. Every report lands in a log file of its own; any
# such file, or a failing suite, fails the run.
#
# Usage: tools/sanitize.sh [BUILD_DIR] [FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/asan}
filter=${2:-}
mkdir -p "$build"
build=$(cd "$build" && pwd)
reports="$build/reports"
rm -rf "$reports"
mkdir -p "$reports"

runtime=$(gcc -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
  echo "sanitize: gcc has no libasan.so here; install libasan (gcc's runtime)" >&2
  exit 1
fi

# Private make variables: R's own flags stay, the sanitizer flags are added
# to every compile and link of this package (and of the test shims); -O1
# after R's -O2 keeps the stacks readable.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
makevars="$build/Makevars-sanitize"
cat > "$makevars" <<MK
CFLAGS += -g -O1 $flags
CXXFLAGS += -g -O1 $flags
CXX11FLAGS += -g -O1 $flags
CXX14FLAGS += -g -O1 $flags
CXX17FLAGS += -g -O1 $flags
LDFLAGS += $flags
MK
export R_MAKEVARS_USER="$makevars"

# The install runs without the runtime preloaded, so its load test would
# fail; the test suite loads the library right after.
make --no-print-directory install BUILD="$build" INSTALL_OPTS=--no-test-load

export ASAN_OPTIONS="detect_leaks=0:alloc_dealloc_mismatch=0:allocator_may_return_null=1:abort_on_error=1:log_path=$reports/asan"
# UBSan writes to stderr whatever log_path says; every report is fatal
# (-fno-sanitize-recover), and the stderr of this process is searched too.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"

# The gctorture pass is the main run's: R collects its small objects into
# pages of its own, which the sanitizer never sees freed, so the pass adds
# little here beyond the time it takes under instrumentation.
export KORVANE_SKIP_GCTORTURE=1
status=0
LD_PRELOAD="$runtime" R_LIBS="$build/lib${R_LIBS:+:$R_LIBS}" \
  Rscript tools/run-tests.R "$filter" 2> >(tee "$build/stderr.log" >&2) || status=$?
wait
if grep -q "runtime error:\|ERROR: AddressSanitizer" "$build/stderr.log"; then
  echo "sanitize: sanitizer report on stderr:" >&2
  grep -A20 "runtime error:\|ERROR: AddressSanitizer" "$build/stderr.log" | head -60 >&2
  status=1
fi

if compgen -G "$reports/*" >/dev/null; then
  echo
  echo "sanitize: sanitizer reports:" >&2
  for f in "$reports"/*; do echo "== $f" >&2; cat "$f" >&2; done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED" >&2
else
  echo "sanitize: clean (no sanitizer report)"
fi
exit "$status"
