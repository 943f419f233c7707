#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzzer for SECONDS (default 60)
# over a copy of its seed corpus, so the repository's corpus stays as it is.
# Fails on any finding; the inputs that found something are kept in
# build/fuzz/findings/<target>/ for replaying (build/fuzz/<target> FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/bootstrap.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=0
for target in fuzz_filter fuzz_lfo fuzz_probe1 fuzz_probe2; do
  mkdir -p "$work/corpus/$target" "$work/artifacts/$target"
  cp fuzz/corpus/"$target"/* "$work/corpus/$target/"
  log="$work/$target.log"
  if build/fuzz/"$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$work/artifacts/$target/" \
       "$work/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: no finding in ${seconds} s (${runs:-?} inputs)"
  else
    findings=$((findings + 1))
    kept="build/fuzz/findings/$target"
    mkdir -p "$kept"
    cp "$work/artifacts/$target"/* "$kept/" 2>/dev/null || true
    echo "fuzz: $target: FINDING (inputs kept in $kept)" >&2
    tail -n 80 "$log" >&2
  fi
done

if [[ "$findings" -ne 0 ]]; then
  echo "fuzz: $findings of 4 fuzzers found something" >&2
  exit 1
fi
echo "fuzz: all 4 fuzzers ran ${seconds} s each without a finding"
