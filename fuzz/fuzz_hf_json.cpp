// tokenizer.json loader, differential: the production loader (a streaming
// reader with a fallback to the whole document) against the reference model
// that walks the parsed document as documented. Both must fail the same way
// with the same message, or load tokenizers that encode and decode alike.
#include "checks.hpp"

using namespace lexmill_fuzz;

namespace {

// Texts worth encoding with a fuzzed vocabulary: the input itself, its tokens
// and the strings its merges would build, each bounded in length.
std::vector<std::string> probe_texts(const lexmill_ref::BPE& ref, const std::string& sample) {
  constexpr size_t kMaxTexts = 48, kMaxLen = 96;
  std::vector<std::string> texts = {sample, "Hello world, it's 2024! \xc3\xa9t\xc3\xa9  \t\n x"};
  std::string joined;
  for (const auto& [token, id] : ref.vocab) {
    if (texts.size() >= kMaxTexts / 2) break;
    if (token.size() <= kMaxLen) {
      texts.push_back(token);
      if (joined.size() + token.size() <= kMaxLen) joined += token;
    }
  }
  for (const auto& [key, rank] : ref.merges) {
    if (texts.size() >= kMaxTexts) break;
    const std::string both = key.substr(key.find(':') + 1);  // left and right joined
    if (both.size() <= kMaxLen) texts.push_back(both);
  }
  texts.push_back(joined);
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file("tokenizer.json");
  file.write(data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);

  LoadOutcome outcome;
  auto tok = classify_load(
      Loader::HfJson, file.path(), [&] { return lexmill::BPETokenizer::from_hf_json(file.path()); },
      outcome);
  lexmill_ref::BPE ref;
  check_same_outcome(outcome, lexmill_ref::BPE::load_hf_json(input, ref), input);
  if (!tok) return 0;

  FUZZ_CHECK(tok->is_loaded());
  const std::string sample = sample_of(data, size);
  const auto extra = ids_from_bytes(data, size < 256 ? size : 256);
  compare_with_reference(*tok, ref, probe_texts(ref, sample), {extra, extreme_ids()});
  exercise_bpe(*tok, sample, extra);
  return 0;
}
