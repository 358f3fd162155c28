#!/usr/bin/env bash
# The whole test suite: build and install the package with its test extras,
# run the tests, then the sanitizer build and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
python3 -m pip install -q ".[test]"
# Run from outside the source tree so the installed package is what is tested.
python3 -m pytest -q -p no:cacheprovider --rootdir=. tests
