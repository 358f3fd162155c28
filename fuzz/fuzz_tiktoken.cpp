// .tiktoken loader, differential against the reference model (which reads
// the rank with std::stoi itself): same failure with the same message, or
// tokenizers that encode and decode alike.
#include "checks.hpp"

using namespace lexmill_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file("input.tiktoken");
  file.write(data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);

  LoadOutcome outcome;
  auto tok = classify_load(
      Loader::Tiktoken, file.path(),
      [&] { return lexmill::BPETokenizer::from_tiktoken_file(file.path()); }, outcome);
  lexmill_ref::BPE ref;
  check_same_outcome(outcome, lexmill_ref::BPE::load_tiktoken(input, ref), input);
  if (!tok) return 0;

  FUZZ_CHECK(tok->is_loaded());
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  const std::string sample = sample_of(data, size);
  const auto extra = ids_from_bytes(data, size < 256 ? size : 256);
  compare_with_reference(*tok, ref, {sample, all_bytes}, {extra, extreme_ids()});
  exercise_bpe(*tok, sample, extra);
  // No merges: one id per byte that is not an underscore.
  const std::string probe("ab_c d\xff\x00!", 9);
  FUZZ_CHECK(tok->count(probe) == probe.size() - 1);
  return 0;
}
