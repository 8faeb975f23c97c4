#!/bin/sh
# Builds and runs the differential fuzz target of the delimited parser.
#   tools/fuzz/run-delimited.sh [seconds]      libFuzzer with ASan and UBSan (needs clang)
#   tools/fuzz/run-delimited.sh standalone [n] generated inputs, any C++17 compiler
# Work files go to ${BUILD:-build}/fuzz-delimited; a failing input is left there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="${BUILD:-build}/fuzz-delimited"
mkdir -p "$out/corpus"
source_file="$here/delimited_parser_fuzz.cpp"

if [ "${1:-}" = standalone ]; then
  cxx=${CXX:-$(R CMD config CXX)}
  $cxx -std=c++17 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -DDELIMITED_FUZZ_STANDALONE "$source_file" -o "$out/delimited_parser_standalone"
  exec "$out/delimited_parser_standalone" "${2:-200000}"
fi

clang=
for candidate in ${CLANGXX:-} clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
  if command -v "$candidate" >/dev/null 2>&1; then clang=$candidate; break; fi
done
if [ -z "$clang" ]; then
  echo "no clang++ found; run 'tools/fuzz/run-delimited.sh standalone' instead" >&2
  exit 1
fi
"$clang" -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined "$source_file" -o "$out/delimited_parser_fuzz"
# The first byte picks the separator and quote, the next eight the cuts.
printf '\000\001\002\003\004\005\006\007\010a,b\n1,"x,y"\n"q""q",2\r\n' > "$out/corpus/seed-csv"
printf '\011\377\000\377\000\377\000\377\000a\tb\n\n1\t2024-01-01' > "$out/corpus/seed-tab"
printf '\002\100\000\001\000\002\000\003\000a|b\r5" x|"open' > "$out/corpus/seed-stray"
cd "$out"
exec ./delimited_parser_fuzz -max_total_time="${1:-60}" -max_len=512 -print_final_stats=1 corpus
