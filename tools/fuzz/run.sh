#!/bin/sh
# Builds and runs a differential fuzz target: the pair parser or the
# delimited parser, each checked against a model of its own.
#   tools/fuzz/run.sh [pair|delimited] [seconds]      libFuzzer with ASan and UBSan (needs clang)
#   tools/fuzz/run.sh [pair|delimited] standalone [n] generated inputs, any C++17 compiler
# Work files go to ${BUILD:-build}/fuzz-<target>; a failing input is left there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
target=pair
case "${1:-}" in pair|delimited) target=$1; shift ;; esac
out="${BUILD:-build}/fuzz-$target"
mkdir -p "$out/corpus"
source_file="$here/${target}_parser_fuzz.cpp"
standalone_flag=-D$(echo "$target" | tr a-z A-Z)_FUZZ_STANDALONE

if [ "${1:-}" = standalone ]; then
  cxx=${CXX:-$(R CMD config CXX)}
  $cxx -std=c++17 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    "$standalone_flag" "$source_file" -o "$out/${target}_parser_standalone"
  exec "$out/${target}_parser_standalone" "${2:-200000}"
fi

clang=
for candidate in ${CLANGXX:-} clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
  if command -v "$candidate" >/dev/null 2>&1; then clang=$candidate; break; fi
done
if [ -z "$clang" ]; then
  echo "no clang++ found; run 'tools/fuzz/run.sh $target standalone' instead" >&2
  exit 1
fi
"$clang" -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined "$source_file" -o "$out/${target}_parser_fuzz"
dictionary=
if [ "$target" = pair ]; then
  printf '1,2\n3,4\n' > "$out/corpus/seed-pairs"
  printf ' -5, +7\r\n\n2147483647,-2147483647' > "$out/corpus/seed-forms"
  printf '1,2\n3;4\n' > "$out/corpus/seed-mismatch"
  dictionary="-dict=$here/pairs.dict"
else
  # The first byte picks the separator and quote, the next eight the cuts.
  printf '\000\001\002\003\004\005\006\007\010a,b\n1,"x,y"\n"q""q",2\r\n' > "$out/corpus/seed-csv"
  printf '\011\377\000\377\000\377\000\377\000a\tb\n\n1\t2024-01-01' > "$out/corpus/seed-tab"
  printf '\002\100\000\001\000\002\000\003\000a|b\r5" x|"open' > "$out/corpus/seed-stray"
fi
cd "$out"
exec "./${target}_parser_fuzz" -max_total_time="${1:-60}" -max_len=512 \
  $dictionary -print_final_stats=1 corpus
