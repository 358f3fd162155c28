// BPE encode/count/decode on fixed vocabularies, built once at start-up:
//  - a tokenizer.json with every ASCII byte as a token and a few merges whose
//    results are all tokens too, so ASCII text must come back unchanged
//    (apart from underscores, which no pre-token holds);
//  - a .tiktoken file with all 256 single bytes, so any bytes at all must
//    come back unchanged (again minus underscores), one id per byte;
//  - the empty tokenizer, which numbers whitespace-separated words.
#include <memory>

#include "checks.hpp"

using namespace lexmill_fuzz;

namespace {

std::unique_ptr<lexmill::BPETokenizer> g_json;
std::unique_ptr<lexmill::BPETokenizer> g_tiktoken;
lexmill_ref::BPE g_ref_json;
lexmill_ref::BPE g_ref_tiktoken;
// Large enough that every hash table of the tokenizer grows past its first
// size while loading, and that a call sees hundreds of distinct words.
std::unique_ptr<lexmill::BPETokenizer> g_big;
lexmill_ref::BPE g_ref_big;

void build_big_vocabulary() {
  nlohmann::json doc;
  auto& vocab = doc["model"]["vocab"];
  auto& merges = doc["model"]["merges"];
  vocab = nlohmann::json::object();
  merges = nlohmann::json::array();
  uint32_t state = 12345;
  auto rnd = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  std::vector<std::string> pairs;
  for (char x = 'a'; x <= 'z'; ++x) {
    vocab[std::string(1, x)] = x - 'a' + 1;
    for (char y = 'a'; y <= 'z'; ++y) pairs.push_back(std::string{x, y});
  }
  for (size_t i = pairs.size(); i > 1; --i) std::swap(pairs[i - 1], pairs[rnd(i)]);
  int id = 100;
  for (const auto& p : pairs) {
    merges.push_back(std::string{p[0], ' ', p[1]});
    vocab[p] = id++;
  }
  for (int i = 0; i < 800; ++i) {
    const std::string& left = pairs[rnd(pairs.size())];
    const char right = static_cast<char>('a' + rnd(26));
    merges.push_back(left + " " + right);
    if (i % 7 != 0) vocab[left + right] = 2000 + i;  // the rest decode as id 0
  }
  static const ScratchFile file("big-tokenizer.json");
  file.write(doc.dump());
  g_big = std::make_unique<lexmill::BPETokenizer>(lexmill::BPETokenizer::from_hf_json(file.path()));
  FUZZ_CHECK(lexmill_ref::BPE::load_hf_json(doc.dump(), g_ref_big).failure ==
             lexmill_ref::Failure::None);
}

// The input as lower-case words, in all 26 rotations of the alphabet: up to
// some thousand distinct words per call, each merged through the per-call
// memo, which has to grow to hold them.
std::string many_words(const uint8_t* data, size_t size) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz    ";
  std::string text;
  size = size < 256 ? size : 256;
  for (int shift = 0; shift < 26; ++shift) {
    size_t run = 0;  // words stay short: the reference merge is quadratic
    for (size_t i = 0; i < size; ++i) {
      const char c = kChars[data[i] % (sizeof kChars - 1)];
      run = c == ' ' || run == 12 ? 0 : run + 1;
      text += run == 0 ? ' ' : static_cast<char>('a' + (c - 'a' + shift) % 26);
    }
    text += ' ';
  }
  return text;
}

std::string b64(std::string_view in) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t val = 0;
  int bits = 0;
  for (unsigned char c : in) {
    val = (val << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(val >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(val << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

void build_vocabularies() {
  nlohmann::json doc;
  doc["version"] = "1.0";
  auto& vocab = doc["model"]["vocab"];
  vocab = nlohmann::json::object();
  vocab["<unk>"] = 0;
  for (int b = 0; b < 128; ++b) vocab[std::string(1, static_cast<char>(b))] = b + 1;
  // Merges, lowest rank first. Every merge result is a token, so nothing an
  // ASCII text turns into is unknown. "aa a" and "a aa" compete with "a a"
  // on runs of a's; "x" without a space yields no pair but uses up a rank.
  const char* const merges[] = {"h e",  "l l",  "he ll", "hell o", "t h", "th e", "i n",
                                "in g", "a n",  "an d",  "' s",    "1 2", "12 3", "a a",
                                "aa a", "a aa", "aa aa", "x",      "h e", "e r",  "er s"};
  auto& list = doc["model"]["merges"];
  list = nlohmann::json::array();
  int next_id = 200;
  for (const char* m : merges) {
    list.push_back(m);
    std::string s(m);
    const auto sp = s.find(' ');
    if (sp == std::string::npos) continue;
    const std::string joined = s.substr(0, sp) + s.substr(sp + 1);
    if (!vocab.contains(joined)) vocab[joined] = next_id++;
  }
  static const ScratchFile json_file("fixed-tokenizer.json");
  json_file.write(doc.dump());
  FUZZ_CHECK(lexmill_ref::BPE::load_hf_json(doc.dump(), g_ref_json).failure ==
             lexmill_ref::Failure::None);
  g_json = std::make_unique<lexmill::BPETokenizer>(
      lexmill::BPETokenizer::from_hf_json(json_file.path()));

  std::string tiktoken;
  for (int b = 0; b < 256; ++b) {
    tiktoken += b64(std::string(1, static_cast<char>(b))) + " " + std::to_string(1000 + b) + "\n";
  }
  tiktoken += b64("hello") + " 5\n";
  static const ScratchFile tiktoken_file("fixed.tiktoken");
  tiktoken_file.write(tiktoken);
  FUZZ_CHECK(lexmill_ref::BPE::load_tiktoken(tiktoken, g_ref_tiktoken).failure ==
             lexmill_ref::Failure::None);
  g_tiktoken = std::make_unique<lexmill::BPETokenizer>(
      lexmill::BPETokenizer::from_tiktoken_file(tiktoken_file.path()));
  FUZZ_CHECK(g_json->is_loaded() && g_tiktoken->is_loaded());
  build_big_vocabulary();
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_vocabularies();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto extra = ids_from_bytes(data, size);

  // Every byte but the underscore, in order, one id each.
  const auto byte_ids = g_tiktoken->encode(text);
  const std::string kept = without_underscores(text);
  FUZZ_CHECK(byte_ids.size() == kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    FUZZ_CHECK(byte_ids[i] == 1000 + static_cast<unsigned char>(kept[i]));
  }
  FUZZ_CHECK(g_tiktoken->decode(byte_ids) == kept);
  exercise_bpe(*g_tiktoken, text, extra);

  std::string ascii = text;
  for (char& c : ascii) c = static_cast<char>(c & 0x7f);
  const auto ids = g_json->encode(ascii);
  FUZZ_CHECK_MSG(g_json->decode(ids) == without_underscores(ascii), printable(ascii));
  for (int32_t id : ids) FUZZ_CHECK(id != 0);
  exercise_bpe(*g_json, text, extra);

  // The merge itself (short pre-tokens on flat arrays with a per-call memo,
  // long ones on a heap) against the one-merge-per-pass reference.
  compare_with_reference(*g_json, g_ref_json, {text, ascii}, {extra});
  compare_with_reference(*g_tiktoken, g_ref_tiktoken, {text}, {extra});
  // The large vocabulary costs some milliseconds per input: one input in four.
  if (size > 0 && data[0] % 4 == 0) {
    compare_with_reference(*g_big, g_ref_big, {text, many_words(data, size)}, {extra});
  }

  const lexmill::BPETokenizer empty;
  FUZZ_CHECK(!empty.is_loaded());
  const auto word_ids = empty.encode(text);
  FUZZ_CHECK(word_ids.size() == count_words(text));
  for (size_t i = 0; i < word_ids.size(); ++i) FUZZ_CHECK(word_ids[i] == static_cast<int32_t>(i));
  FUZZ_CHECK(empty.count(text) == word_ids.size());
  FUZZ_CHECK(empty.decode(extra).empty());
  FUZZ_CHECK(empty.decode(word_ids).empty());
  FUZZ_CHECK(word_ids == lexmill_ref::BPE().encode(text));
  return 0;
}
