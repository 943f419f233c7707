#!/usr/bin/env bash
# Builds the benchmarks in Release, runs every case and writes
# docs/performance.md (machine, ns per sample, ratios to the peers, targets,
# event cost, opens, many instances, memory). BENCH_BUILD_DIR picks the build folder,
# BENCH_CPU pins the run to one CPU (taskset), BENCH_REPETITIONS sets the
# repetitions per case (default 5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/bootstrap.sh"
build=${BENCH_BUILD_DIR:-$root/build/bench}
repetitions=${BENCH_REPETITIONS:-5}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target module_bench instances_bench

pin=()
if [[ -n "${BENCH_CPU:-}" ]]; then
  pin=(taskset -c "$BENCH_CPU")
fi
"${pin[@]}" "$build/module_bench" \
  --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_min_time=0.2 \
  --benchmark_out="$build/bench.json" --benchmark_out_format=json
"${pin[@]}" "$build/instances_bench" \
  --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_min_time=0.2 \
  --benchmark_out="$build/instances.json" --benchmark_out_format=json

mkdir -p "$root/docs"
/usr/bin/python3 "$root/bench/report.py" "$build/bench.json" "$root/bench/baseline.json" \
  "$root" "$root/docs/performance.md" "$build/instances.json"
echo "bench: wrote $root/docs/performance.md"
