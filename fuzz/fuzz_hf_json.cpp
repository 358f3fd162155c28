// tokenizer.json loader: any file either loads or fails with one of the
// loader's own messages (or json type error 302 for a value of the wrong
// kind); a loaded tokenizer survives encoding, decoding, copy and move.
#include "checks.hpp"

using namespace lexmill_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file("tokenizer.json");
  file.write(data, size);

  Outcome outcome;
  auto tok = classify_load(
      Loader::HfJson, file.path(),
      [&] { return lexmill::BPETokenizer::from_hf_json(file.path()); }, outcome);
  if (!tok) return 0;
  FUZZ_CHECK(tok->is_loaded());
  exercise_bpe(*tok, sample_of(data, size), ids_from_bytes(data, size < 256 ? size : 256));
  exercise_bpe(*tok, "Hello world, it's 2024! \xc3\xa9t\xc3\xa9  \t\n x", {});
  return 0;
}
