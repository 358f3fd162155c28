// WordPiece encode/count/decode on a fixed vocabulary, written at start-up.
// The vocabulary holds every character of a small alphabet both as a first
// piece and as a "##" continuation, plus longer pieces that compete with them,
// so every word over that alphabet splits completely and decoding gives the
// words back joined by single blanks. Raw inputs are checked for the general
// invariants only.
#include <memory>

#include "checks.hpp"

using namespace lexmill_fuzz;

namespace {

std::unique_ptr<lexmill::WordPieceTokenizer> g_tok;
lexmill_ref::WordPiece g_ref;
int32_t g_lines = 0;

// Bytes the mapped inputs are made of: letters, digits, some punctuation and
// all six whitespace bytes (so words of every length and separator occur).
constexpr std::string_view kAlphabet = "abcdehilnorstuxyz0129.,!'- \t\n\r\v\f";

void build_vocabulary() {
  std::vector<std::string> lines = {"[PAD]", "", "[UNK]"};
  for (char c : kAlphabet) {
    if (is_ws(static_cast<unsigned char>(c))) continue;
    lines.emplace_back(1, c);
    lines.push_back(std::string("##") + c);
  }
  for (const char* piece : {"hello", "##,", "un", "##aff", "##able", "the", "##re", "##s", "is",
                            "##ing", "a", "hello", "##", " x", "there", "##ll", "##llo"}) {
    lines.emplace_back(piece);
  }
  while (lines.size() < 120) lines.push_back("[unused" + std::to_string(lines.size()) + "]");
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  g_lines = static_cast<int32_t>(lines.size());
  static const ScratchFile file("fixed-vocab.txt");
  file.write(text);
  FUZZ_CHECK(lexmill_ref::WordPiece::load(text, g_ref).failure == lexmill_ref::Failure::None);
  g_tok = std::make_unique<lexmill::WordPieceTokenizer>(file.path());
}

std::string join_words(std::string_view s) {
  std::string out;
  bool in_word = false;
  for (char c : s) {
    if (is_ws(static_cast<unsigned char>(c))) {
      in_word = false;
      continue;
    }
    if (!in_word && !out.empty()) out += ' ';
    in_word = true;
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_vocabulary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto extra = ids_from_bytes(data, size);
  exercise_wordpiece(*g_tok, text, extra);
  for (int32_t id : g_tok->encode(text)) {
    FUZZ_CHECK(id == 100 || (id >= 0 && id < g_lines && id != 1));
  }

  std::string mapped;
  mapped.reserve(size);
  for (size_t i = 0; i < size; ++i) mapped += kAlphabet[data[i] % kAlphabet.size()];
  const auto ids = g_tok->encode(mapped);
  FUZZ_CHECK(g_tok->count(mapped) == ids.size());
  for (int32_t id : ids) FUZZ_CHECK_MSG(id != 100, printable(mapped));
  FUZZ_CHECK_MSG(g_tok->decode(ids) == join_words(mapped), printable(mapped));
  compare_with_reference(*g_tok, g_ref, {text, mapped}, {extra, ids});
  return 0;
}
