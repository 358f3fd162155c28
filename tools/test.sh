#!/usr/bin/env bash
# The whole test suite:
#   1. build and install the package with its test extras, run the tests;
#   2. build the module again with AddressSanitizer + UndefinedBehaviorSanitizer
#      and run the same tests against it (any sanitizer report fails);
#   3. build the libFuzzer harnesses and run each for a short, bounded time.
# LEXMILL_FUZZ_SECONDS sets the time per harness (default 60; 0 skips fuzzing).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q ".[test]" </dev/null

echo "== tests"
python3 -m pytest -q -p no:cacheprovider tests

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
bash tools/sanitize.sh -q tests

seconds="${LEXMILL_FUZZ_SECONDS:-60}"
if [ "$seconds" -gt 0 ]; then
  echo "== fuzzing, ${seconds} s per harness"
  bash fuzz/build.sh
  bash fuzz/run.sh "$seconds"
fi
echo "== all test stages passed"
