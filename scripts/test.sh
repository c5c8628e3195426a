#!/usr/bin/env bash
# One command for every test: installs what is missing, builds everything,
# then runs the unit tests, the fuzzers' bounded runs and the QEMU system
# tests in parallel under CTest, and prints how much each fuzzer ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
"$root/scripts/setup.sh"
BUILD_DIR="$build" "$root/scripts/build.sh"
cd "$build"
status=0
ctest --output-on-failure -j "$jobs" "$@" | tee ctest-output.txt || status=$?
log=Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q number_of_executed_units "$log"; then
  echo "fuzz runs (executions):"
  grep -E "^[0-9]+/[0-9]+ Testing: |number_of_executed_units" "$log" |
    grep -B1 number_of_executed_units | grep -v -- '^--' | paste - - |
    sed -E 's/^[0-9]+\/[0-9]+ Testing: ([^ \t]+).*units: ([0-9]+)/  \1: \2/'
fi
# CTest's own summary, restated as the last line.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' ctest-output.txt | tail -n 1 || true)
if [ -n "$summary" ]; then
  failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\1/')
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+)/\1/')
  echo "$((total - failed)) passed, $failed failed"
fi
exit "$status"
