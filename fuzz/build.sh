#!/usr/bin/env bash
# Build the libFuzzer harnesses with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz/ (override with LEXMILL_FUZZ_OUT).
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
  exact_tiktoken exact_hf_json exact_bpe exact_pretokenize exact_wordpiece)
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

mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -I "$repo/src" -I "$here" -isystem "$json_include")

# Two compilers at a time: each harness pulls in the whole json library and
# <regex>, and the machines have two cores.
jobs=()
failed=0
for name in "${harnesses[@]}"; do
  src="$here/fuzz_$name.cpp"
  if [ ! -f "$src" ]; then
    echo "fuzz/build.sh: no harness named $name" >&2
    exit 2
  fi
  echo "building $out/fuzz_$name"
  "$cxx" "${flags[@]}" "$src" -o "$out/fuzz_$name" &
  jobs+=($!)
  if [ ${#jobs[@]} -ge 2 ]; then
    wait "${jobs[0]}" || failed=1
    jobs=("${jobs[@]:1}")
  fi
done
for j in "${jobs[@]}"; do wait "$j" || failed=1; done
if [ $failed -ne 0 ]; then
  echo "fuzz/build.sh: build failed" >&2
  exit 1
fi
