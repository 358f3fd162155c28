#!/usr/bin/env bash
# The whole test suite:
#   1. build and install the package with its test extras into the default
#      interpreter (python3), run the tests;
#   2. the same on every other supported interpreter the machine has (3.11 to
#      3.13), each in its own virtual environment under build/;
#   3. build the binary wheel, repair it to a manylinux tag and run the README's
#      first command from it in a fresh venv without a compiler (tools/check_wheel.sh;
#      the default interpreter only: one wheel proves the route, and CI time is short);
#   4. build both native modules again with AddressSanitizer +
#      UndefinedBehaviorSanitizer and run the tests against them (any
#      sanitizer report fails);
#   5. build the libFuzzer harnesses and run each for a short, bounded time.
# LEXMILL_FUZZ_SECONDS sets the time per harness (default 30: twelve harnesses
# keep the whole run well inside CI's time; 0 skips fuzzing).
# LEXMILL_PYTHONS lists the interpreters to try (default: 3.11 3.12 3.13).
# pytest runs on every core, as far as memory allows (a worker of the exactness tests holds
# a few real tokenizers, their peers' and every code point's text: up to about 2 GiB, and
# up to 7 GiB under the sanitizers, whose allocator keeps what a worker freed), and with -P so that the installed package,
# not the source folder (which has no native modules), is the one imported.
set -euo pipefail
cd "$(dirname "$0")/.."

# Test workers: one a core, but no more than one per GIB_PER_WORKER of available memory.
workers() {
  local per="$1" cores mem_kib
  cores="$(nproc)"
  mem_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)"
  local by_mem=$((mem_kib / (per * 1024 * 1024)))
  [ "$by_mem" -lt 1 ] && by_mem=1
  [ "$by_mem" -lt "$cores" ] && cores="$by_mem"
  echo "$cores"
}

echo "== installing lexmill with its test extras into $(command -v python3) ($(python3 --version))"
python3 -m pip install -q ".[test]" </dev/null

echo "== tests on $(python3 --version)"
python3 -P -m pytest -q -p no:cacheprovider -n "$(workers 2)" tests

# An interpreter counts as present when it runs, whether it is on PATH or only
# installed beside the default one (pyenv keeps the others out of PATH unless
# they are selected).
find_python() {
  local minor="$1" cand
  for cand in "python$minor" \
    "$(dirname "$(realpath "$(command -v python3)")")/python$minor" \
    "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$minor".*/bin/"python$minor"; do
    if [ -n "$cand" ] && "$cand" -c 'import sys' >/dev/null 2>&1; then
      echo "$cand"
      return 0
    fi
  done
  return 1
}

default_minor="$(python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')"
for minor in ${LEXMILL_PYTHONS:-3.11 3.12 3.13}; do
  [ "$minor" = "$default_minor" ] && continue
  if ! py="$(find_python "$minor")"; then
    echo "== Python $minor: not on this machine, skipped"
    continue
  fi
  venv="build/venv-$minor"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  echo "== tests on $("$venv/bin/python" --version)"
  "$venv/bin/python" -m pip install -q --upgrade pip </dev/null >/dev/null
  "$venv/bin/python" -m pip install -q ".[test]" </dev/null
  "$venv/bin/python" -P -m pytest -q -p no:cacheprovider -n "$(workers 2)" tests
done

echo "== the binary wheel, installed without a compiler"
PYTHON=python3 bash tools/check_wheel.sh

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
bash tools/sanitize.sh -q -n "$(workers 6)" tests

seconds="${LEXMILL_FUZZ_SECONDS:-30}"
if [ "$seconds" -gt 0 ]; then
  echo "== fuzzing, ${seconds} s per harness"
  bash fuzz/build.sh
  bash fuzz/run.sh "$seconds"
fi
echo "== all test stages passed"
