#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz with Clang (ASan + UBSan) in build-fuzz/ and runs
# each one from its seed corpus for a bounded time.
#   tools/fuzz.sh [SECONDS] [NAME...]    default: 20 s for every program; NAME is e.g. engine
# New inputs the fuzzer finds go to build-fuzz/corpus/<name>/ (kept between runs), never into the
# seed corpus; a crash leaves its input as build-fuzz/crash-* and fails the script.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${MIRANTEL_FUZZ_DIR:-$top/build-fuzz}
seconds=${1:-20}
shift || true

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DMIRANTEL_FUZZ=ON -DMIRANTEL_TESTS=OFF -DMIRANTEL_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"

names=("$@")
if ((${#names[@]} == 0)); then
  for f in "$top"/tests/fuzz/*_fuzz.cpp; do
    f=${f##*/}
    names+=("${f%_fuzz.cpp}")
  done
fi

status=0
cd "$dir"
for name in "${names[@]}"; do
  found="$dir/corpus/$name"
  mkdir -p "$found"
  log="$dir/fuzz-$name.log"
  echo "== ${name}_fuzz: ${seconds} s"
  if ! "$dir/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$found" "$top/tests/fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== ${name}_fuzz FAILED (log: $log)"
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "   ${runs:-?} runs, ${rate:-?} exec/s, no crash"
done
exit $status
