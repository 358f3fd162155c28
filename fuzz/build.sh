#!/usr/bin/env bash
# Build the libFuzzer harnesses with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz/ (override with LEXMILL_FUZZ_OUT),
# through the project's CMake build (option LEXMILL_FUZZ): the harnesses link
# the same libraries as the Python modules, each source compiled once.
# Installs Debian's clang and its fuzzer runtime when they are missing and we
# are root (CI); otherwise says what to install.
#
#   fuzz/build.sh            build every harness
#   fuzz/build.sh bpe ...    build only the named harnesses
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
out="${LEXMILL_FUZZ_OUT:-$repo/build/fuzz}"
cxx="${LEXMILL_FUZZ_CXX:-clang++}"
all_harnesses=(hf_json tiktoken vocab_txt bpe bpe_merges wordpiece compressor
  exact_tiktoken exact_hf_json exact_bpe exact_pretokenize exact_pretokenize_fast exact_wordpiece
  sentencepiece_model)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all_harnesses[@]}")

can_build_fuzzers() {
  command -v "$cxx" >/dev/null 2>&1 || return 1
  local probe
  probe="$(mktemp -d)"
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
    >"$probe/probe.cpp"
  "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
  local rc=$?
  rm -rf "$probe"
  return $rc
}

if ! can_build_fuzzers; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "fuzz/build.sh: installing clang and its fuzzer runtime" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq clang libclang-rt-14-dev </dev/null >/dev/null
  fi
  if ! can_build_fuzzers; then
    echo "fuzz/build.sh: $cxx cannot link -fsanitize=fuzzer;" \
      "install clang and libclang-rt-14-dev (Debian)" >&2
    exit 1
  fi
fi

json_include="${LEXMILL_JSON_INCLUDE:-}"
if [ -z "$json_include" ]; then
  find_json='import nlohmann_json, os; print(os.path.join(os.path.dirname(nlohmann_json.__file__), "include"))'
  python="${PYTHON:-python3}"
  if ! json_include="$("$python" -c "$find_json" 2>/dev/null)"; then
    "$python" -m pip install -q "nlohmann-json==3.11.3" </dev/null
    json_include="$("$python" -c "$find_json")"
  fi
fi
if [ ! -f "$json_include/nlohmann/json.hpp" ]; then
  echo "fuzz/build.sh: nlohmann/json.hpp not found under $json_include" >&2
  exit 1
fi

command -v cmake >/dev/null 2>&1 || "${PYTHON:-python3}" -m pip install -q cmake </dev/null
mkdir -p "$out"
build="$out/cmake"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# A build configured for another compiler cannot be reconfigured: start over then.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "CMAKE_CXX_COMPILER:.*$(basename "$cxx")" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$cxx" -DLEXMILL_PYTHON=OFF -DLEXMILL_FUZZ=ON \
  -DLEXMILL_JSON_INCLUDE="$json_include" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$out" >/dev/null

targets=()
for name in "${harnesses[@]}"; do
  if [ ! -f "$here/fuzz_$name.cpp" ]; then
    echo "fuzz/build.sh: no harness named $name" >&2
    exit 2
  fi
  echo "building $out/fuzz_$name"
  targets+=("fuzz_$name")
done
# Two compilers at a time: the harnesses pull in the whole json library, and
# the machines have two cores.
if ! cmake --build "$build" -j 2 --target "${targets[@]}"; then
  echo "fuzz/build.sh: build failed" >&2
  exit 1
fi
