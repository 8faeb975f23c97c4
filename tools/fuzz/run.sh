#!/bin/sh
# Builds and runs the differential fuzz target of the pair parser.
#   tools/fuzz/run.sh [seconds]      libFuzzer with ASan and UBSan (needs clang)
#   tools/fuzz/run.sh standalone [n] generated inputs, any C++17 compiler
# Work files go to ${BUILD:-build}/fuzz; a failing input is left there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="${BUILD:-build}/fuzz"
mkdir -p "$out/corpus"
source_file="$here/pair_parser_fuzz.cpp"

if [ "${1:-}" = standalone ]; then
  cxx=${CXX:-$(R CMD config CXX)}
  $cxx -std=c++17 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -DPAIR_FUZZ_STANDALONE "$source_file" -o "$out/pair_parser_standalone"
  exec "$out/pair_parser_standalone" "${2:-200000}"
fi

clang=
for candidate in ${CLANGXX:-} clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
  if command -v "$candidate" >/dev/null 2>&1; then clang=$candidate; break; fi
done
if [ -z "$clang" ]; then
  echo "no clang++ found; run 'tools/fuzz/run.sh standalone' instead" >&2
  exit 1
fi
"$clang" -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined "$source_file" -o "$out/pair_parser_fuzz"
printf '1,2\n3,4\n' > "$out/corpus/seed-pairs"
printf ' -5, +7\r\n\n2147483647,-2147483647' > "$out/corpus/seed-forms"
printf '1,2\n3;4\n' > "$out/corpus/seed-mismatch"
cd "$out"
exec ./pair_parser_fuzz -max_total_time="${1:-60}" -max_len=512 \
  -dict="$here/pairs.dict" -print_final_stats=1 corpus
