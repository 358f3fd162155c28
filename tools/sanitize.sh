#!/usr/bin/env bash
# Build the native modules (lexmill_core, lexmill._engine and the test-only
# lexmill._testing) with AddressSanitizer + UndefinedBehaviorSanitizer (gcc)
# into build/asan/ and run
# the whole pytest suite against that build. The engine module lives inside
# the lexmill package, so the sanitized modules are staged beside a copy of the
# package (Python files and the shipped encodings) in build/asan/stage/, which goes first on PYTHONPATH.
#
#   tools/sanitize.sh                 build, then run all tests
#   tools/sanitize.sh -k malformed    extra arguments go to pytest
#
# Exits non-zero when the build fails, a test fails, or any sanitizer report
# was written, also from a subprocess that a test started. Leak checking is
# off: CPython itself leaves memory behind at exit, and the extension's leaks
# are covered by tests/test_memory.py on the normal build and by the fuzzers.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
build="${LEXMILL_ASAN_BUILD:-$repo/build/asan}"
python="${PYTHON:-python3}"

command -v cmake >/dev/null 2>&1 || "$python" -m pip install -q cmake </dev/null
"$python" -c "import nlohmann_json" 2>/dev/null || "$python" -m pip install -q "nlohmann-json==3.11.3" </dev/null
json_include="$("$python" -c 'import nlohmann_json, os; print(os.path.join(os.path.dirname(nlohmann_json.__file__), "include"))')"
"$python" -c "import pybind11" 2>/dev/null || "$python" -m pip install -q "pybind11>=3.0,<4" </dev/null
pybind11_dir="$("$python" -m pybind11 --cmakedir)"

# The preloaded runtime below is gcc's, so the module is built with gcc too.
cmake -S "$repo" -B "$build" -DLEXMILL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${LEXMILL_ASAN_CXX:-g++}" -DPython_EXECUTABLE="$(command -v "$python")" \
  -Dpybind11_DIR="$pybind11_dir" -DLEXMILL_JSON_INCLUDE="$json_include" >/dev/null
cmake --build "$build" -j "${LEXMILL_ASAN_JOBS:-2}"

so="$(ls "$build"/lexmill_core*.so 2>/dev/null | head -n 1)"
engine_so="$(ls "$build"/_engine*.so 2>/dev/null | head -n 1)"
if [ -z "$so" ] || [ -z "$engine_so" ]; then
  echo "tools/sanitize.sh: no lexmill_core*.so or _engine*.so in $build" >&2
  exit 1
fi
stage="$build/stage"
rm -rf "$stage"
mkdir -p "$stage"
cp "$so" "$stage/"
# The whole package as it ships (the encodings included), minus any stale build.
cp -r "$repo/lexmill" "$stage/lexmill"
rm -rf "$stage/lexmill/__pycache__"
rm -f "$stage"/lexmill/_engine*.so "$stage"/lexmill/_testing*.so
cp "$engine_so" "$stage/lexmill/"
testing_so="$(ls "$build"/_testing*.so 2>/dev/null | head -n 1)"
if [ -n "$testing_so" ]; then cp "$testing_so" "$stage/lexmill/"; fi
so="$stage/$(basename "$so")"
engine_so="$stage/lexmill/$(basename "$engine_so")"

# The ASan runtime must be the first library in the process: preload exactly
# the one the module was linked against. libstdc++ is preloaded as well so
# that the runtime's exception interceptor finds the real __cxa_throw.
asan_rt="$(ldd "$so" | awk '/libasan\.so/ {print $3; exit}')"
if [ -z "$asan_rt" ] || [ ! -e "$asan_rt" ]; then
  echo "tools/sanitize.sh: $so is not linked against libasan" >&2
  exit 1
fi
stdcxx_rt="$(ldd "$so" | awk '/libstdc\+\+\.so/ {print $3; exit}')"

reports="$(mktemp -d "${TMPDIR:-/tmp}/lexmill-sanitize.XXXXXX")"
trap 'rm -rf "$reports"' EXIT

run_sanitized() {
  env \
    LD_PRELOAD="$asan_rt${stdcxx_rt:+ $stdcxx_rt}" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:quarantine_size_mb=64:allocator_may_return_null=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    PYTHONMALLOC=malloc \
    PYTHONPATH="$stage:$repo${PYTHONPATH:+:$PYTHONPATH}" \
    "$@" </dev/null
}

set +e
imported="$(run_sanitized "$python" -P -c 'import lexmill_core, lexmill._engine as e; print(lexmill_core.__file__); print(e.__file__)')"
rc=$?
if [ $rc -eq 0 ]; then
  core_file="$(printf '%s\n' "$imported" | sed -n 1p)"
  engine_file="$(printf '%s\n' "$imported" | sed -n 2p)"
  if [ "$(realpath "$core_file")" != "$(realpath "$so")" ] ||
    [ "$(realpath "$engine_file")" != "$(realpath "$engine_so")" ]; then
    echo "tools/sanitize.sh: imported $core_file and $engine_file instead of $so and $engine_so" >&2
    rc=1
  fi
fi
if [ $rc -eq 0 ]; then
  echo "running the tests against $so and $engine_so"
  run_sanitized "$python" -P -m pytest -p no:cacheprovider "$@"
  rc=$?
fi
set -e

# A refused huge allocation (a peer library asked for more than exists, and Python
# got its MemoryError) is logged as a warning, not an error: only that is dropped.
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  if ! grep -v -E '^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$' "$f" | grep -q .; then
    rm -f "$f"
  fi
done
if compgen -G "$reports/*" >/dev/null; then
  echo "tools/sanitize.sh: sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
if [ $rc -ne 0 ]; then
  echo "tools/sanitize.sh: pytest under sanitizers failed (exit $rc)" >&2
  exit $rc
fi
echo "tools/sanitize.sh: no sanitizer reports, all tests passed"
