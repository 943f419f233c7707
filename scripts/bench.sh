#!/usr/bin/env bash
# Builds the benchmarks in Release, runs every case and writes
# docs/performance.md (the design page, bench/design.md, then the figures:
# machine, ns per sample, ratios to the peers, targets, event cost, opens,
# many instances, memory); then builds the timing program
# in the 32-bit Windows Release build and runs the same cases under wine for
# the shipped build's section. BENCH_BUILD_DIR and BENCH_WIN32_BUILD_DIR pick
# the build folders, BENCH_CPU pins the runs to one CPU (taskset),
# BENCH_REPETITIONS sets the repetitions per case (default 5), BENCH_JOBS the
# build jobs (default: ninja's).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/bootstrap.sh"
build=${BENCH_BUILD_DIR:-$root/build/bench}
win32_build=${BENCH_WIN32_BUILD_DIR:-$root/build/bench-win32}
repetitions=${BENCH_REPETITIONS:-5}
jobs=()
if [[ -n "${BENCH_JOBS:-}" ]]; then
  jobs=(-j "$BENCH_JOBS")
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" "${jobs[@]}" --target module_bench instances_bench

pin=()
if [[ -n "${BENCH_CPU:-}" ]]; then
  pin=(taskset -c "$BENCH_CPU")
fi
# Repetitions in random order across the cases: a busy spell of the machine
# then slows some repetitions of many cases, not every repetition of a few.
"${pin[@]}" "$build/module_bench" \
  --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$build/bench.json" --benchmark_out_format=json
"${pin[@]}" "$build/instances_bench" \
  --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_min_time=0.2 \
  --benchmark_out="$build/instances.json" --benchmark_out_format=json

# The shipped build: the win32 Release build's modules and timing program.
cmake -S "$root" -B "$win32_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw32.cmake" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$win32_build" "${jobs[@]}" --target module_timing
rm -f "$win32_build/timing.json"
# A file name relative to the program's folder reaches it unchanged under wine.
(cd "$win32_build" && "${pin[@]}" "$root/cmake/wine-run.sh" ./module_timing.exe \
  --repetitions "$repetitions" --min-time 0.2 --json timing.json)

mkdir -p "$root/docs"
/usr/bin/python3 "$root/bench/report.py" "$build/bench.json" "$root/bench/baseline.json" \
  "$root" "$root/docs/performance.md" "$build/instances.json" "$win32_build/timing.json"
echo "bench: wrote $root/docs/performance.md"
