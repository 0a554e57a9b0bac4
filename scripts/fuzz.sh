#!/usr/bin/env bash
# Coverage-guided fuzzing with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh [TARGET|all] [SECONDS]   (default: all, 600 seconds each)
# Builds into build-fuzz/. Each run starts from the target's seeds and its kept
# corpus tests/fuzz/corpus/TARGET/; the inputs that reach new coverage are
# merged into that corpus (at most 4 KiB each), which CTest replays. A crashing
# input is left in build-fuzz/findings/TARGET/ and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-600}
build=$PWD/build-fuzz
max_len=4096

bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DAGENT_FUZZ=ON -DAGENT_SANITIZE=ON -DAGENT_BENCH=OFF >/dev/null

if [ "$target" = all ]; then
  targets=()
  for seeds in "$build"/tests/fuzz/*.seeds; do targets+=("$(basename "$seeds" .seeds)"); done
else
  [ -f "$build/tests/fuzz/$target.seeds" ] || { echo "no fuzz target $target" >&2; exit 2; }
  targets=("$target")
fi

# Sanitizer reports name functions and lines.
if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH; ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer); fi

status=0
for t in "${targets[@]}"; do
  cmake --build "$build" -j"$(nproc)" --target "$t" >/dev/null
  kept=$PWD/tests/fuzz/corpus/$t
  work=$build/fuzz-work/$t
  findings=$build/findings/$t
  mkdir -p "$kept" "$findings"
  rm -rf "$work" && mkdir -p "$work"
  # The list has no final newline, so read reports end of file.
  IFS=";" read -r -a listed <"$build/tests/fuzz/$t.seeds" || true
  # libFuzzer reads directories only: a single seed file starts the work one.
  seeds=()
  for seed in "${listed[@]}"; do
    if [ -d "$seed" ]; then seeds+=("$seed"); else cp "$seed" "$work/"; fi
  done
  log=$build/findings/$t.log
  echo "fuzzing $t for ${seconds}s (log: $log)"
  # New inputs land in the first directory; the others are only read. The
  # targets' own log files go to the findings directory.
  if ! (cd "$findings" && exec "$build/tests/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$kept" "${seeds[@]}") >"$log" 2>&1; then
    echo "$t: finding in $findings/ (see $log)" >&2
    status=1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$log" || tail -n 5 "$log"
  # Keep only inputs that reach code the kept corpus does not (edges, not hit
  # counts, so that the corpus stays small).
  (cd "$findings" && exec "$build/tests/fuzz/$t" -merge=1 -use_counters=0 -max_len="$max_len" "$kept" "$work") >>"$log" 2>&1
  echo "$t: kept corpus $(find "$kept" -type f | wc -l) inputs"
done
exit "$status"
