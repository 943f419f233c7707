#!/usr/bin/env bash
# Every test of both builds: native (optimised), native under AddressSanitizer
# and UndefinedBehaviorSanitizer, native under ThreadSanitizer, and the 32-bit
# Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

passed=0
failed=0
status=0
for preset in native native-asan native-tsan win32; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # Every test program leaves a report of its cases here (wine passes it on).
  results="$(pwd)/build/$preset/test-results"
  rm -rf "$results"
  if [[ "$preset" == win32 ]]; then
    # One wine server for the whole run, stopped with whatever it still runs.
    sh cmake/wine-session.sh start
    trap 'sh cmake/wine-session.sh stop' EXIT
  fi
  GTEST_OUTPUT="xml:$results/" ctest --preset "$preset" || status=1
  if [[ "$preset" == win32 ]]; then
    sh cmake/wine-session.sh stop
    trap - EXIT
  fi
  for report in "$results"/*.xml; do
    [[ -f "$report" ]] || continue
    line=$(grep -m1 '<testsuites ' "$report")
    total=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$line")
    failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$line")
    passed=$((passed + total - failures))
    failed=$((failed + failures))
  done
done

echo
echo "tests: $passed passed, $failed failed"
exit $status
