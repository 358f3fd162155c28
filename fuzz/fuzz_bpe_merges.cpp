// BPE merging with fuzzed merge tables. The input's first bytes build a
// tokenizer.json over a four-letter alphabet, each merge joining two pieces
// made so far (so merges stack several levels deep, ranks tie and repeat,
// and some results are left out of the vocabulary); the rest is text over
// that alphabet plus blanks, underscores and an apostrophe, with runs long
// enough for the long-word merge path. Encoding must agree with the
// one-merge-per-pass reference.
#include <algorithm>

#include "checks.hpp"

using namespace lexmill_fuzz;

namespace {

constexpr size_t kMaxMerges = 40;

struct Built {
  std::string json;
  std::string text;
};

Built build(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  std::vector<std::string> pieces = {"a", "b", "c", "d"};
  nlohmann::json doc;
  auto& vocab = doc["model"]["vocab"];
  vocab = nlohmann::json::object();
  auto& merges = doc["model"]["merges"];
  merges = nlohmann::json::array();
  const size_t n_merges = next() % (kMaxMerges + 1);
  for (size_t i = 0; i < n_merges && pos < size; ++i) {
    const uint8_t l = next(), r = next(), flags = next();
    const std::string& left = pieces[l % pieces.size()];
    const std::string& right = pieces[r % pieces.size()];
    merges.push_back(left + " " + right);
    const std::string joined = left + right;
    if (joined.size() <= 16 && std::find(pieces.begin(), pieces.end(), joined) == pieces.end()) {
      pieces.push_back(joined);
    }
    if (flags & 1) vocab[joined] = static_cast<int>(flags >> 1);  // ids may collide
  }
  // Single letters usually are tokens; sometimes one is missing.
  const uint8_t missing = next();
  for (int c = 0; c < 4; ++c) {
    if ((missing & 0x0f) != c + 1) vocab[std::string(1, static_cast<char>('a' + c))] = 200 + c;
  }
  if (vocab.empty()) vocab["a"] = 200;

  static constexpr char kText[] = "abcdabcdabcdabcd  _'s";
  std::string text;
  for (; pos < size; ++pos) text += kText[data[pos] % (sizeof kText - 1)];
  return {doc.dump(), text};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file("merges-tokenizer.json");
  const Built b = build(data, size);
  file.write(b.json);
  const auto tok = lexmill::BPETokenizer::from_hf_json(file.path());
  lexmill_ref::BPE ref;
  FUZZ_CHECK(lexmill_ref::BPE::load_hf_json(b.json, ref).failure == lexmill_ref::Failure::None);
  // The text once, and twice over so that repeated words hit the per-call memo.
  compare_with_reference(tok, ref, {b.text, b.text + " " + b.text}, {tok.encode(b.text)});
  return 0;
}
