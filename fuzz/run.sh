#!/usr/bin/env bash
# Run every libFuzzer harness for a bounded time and fail if any of them finds
# a crash, a sanitizer report, a leak, an invariant violation or a timeout.
#
#   fuzz/run.sh SECONDS              each harness SECONDS seconds, one after another
#   fuzz/run.sh SECONDS bpe hf_json  only the named harnesses
#
# Inputs that found new coverage are kept in fuzz/corpus-<name>/ (ignored by
# git) and reused by the next run; the hand-made seeds are in fuzz/seeds/<name>/.
# One allocation past 512 MB is a fault (libFuzzer reports it as out-of-memory):
# no input of a few kilobytes needs that much, and a loop that grows a buffer
# without bound gets there in seconds instead of filling the machine.
# A failing input is written to fuzz/crash-<name>-*; replay it with
#   build/fuzz/fuzz_<name> fuzz/crash-<name>-...
set -uo pipefail

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
  echo "usage: fuzz/run.sh SECONDS [harness ...]" >&2
  exit 2
fi
seconds="$1"
shift
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
out="${LEXMILL_FUZZ_OUT:-$repo/build/fuzz}"
all_harnesses=(hf_json tiktoken vocab_txt bpe bpe_merges wordpiece compressor
  exact_tiktoken exact_hf_json exact_bpe exact_pretokenize exact_pretokenize_fast exact_wordpiece
  sentencepiece_model)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all_harnesses[@]}")

# Longest input per harness. Merging is quadratic and WordPiece matching cubic
# in the length of one word, by design; longer inputs would only buy timeouts.
max_len_of() {
  case "$1" in
    wordpiece) echo 512 ;;
    bpe | bpe_merges) echo 512 ;;
    exact_bpe | exact_wordpiece) echo 1024 ;;
    exact_pretokenize) echo 512 ;;
    *) echo 4096 ;;
  esac
}
dict_of() {
  case "$1" in
    hf_json | exact_hf_json) echo "$here/dicts/json.dict" ;;
    tiktoken | exact_tiktoken) echo "$here/dicts/tiktoken.dict" ;;
    compressor) echo "$here/dicts/compressor.dict" ;;
    *) echo "" ;;
  esac
}

missing=()
for name in "${harnesses[@]}"; do
  [ -x "$out/fuzz_$name" ] || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  "$here/build.sh" "${missing[@]}" || exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=()
for name in "${harnesses[@]}"; do
  corpus="$here/corpus-$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=512
    -max_len="$(max_len_of "$name")" -print_final_stats=1
    -artifact_prefix="$here/crash-$name-")
  dict="$(dict_of "$name")"
  [ -n "$dict" ] && args+=(-dict="$dict")
  log="$out/fuzz_$name.log"
  echo "== fuzz_$name for ${seconds}s (log: $log)"
  "$out/fuzz_$name" "${args[@]}" "$corpus" "$here/seeds/$name" >"$log" 2>&1 </dev/null
  rc=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs)' "$log" || true
  if [ $rc -ne 0 ]; then
    echo "!! fuzz_$name failed (exit $rc); end of its log:"
    tail -n 60 "$log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz/run.sh: failures in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz/run.sh: no failures"
