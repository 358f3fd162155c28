// vocab.txt loader: any file with at least one non-empty line loads, any
// other file fails with "vocab.txt is empty: " and the path.
#include "checks.hpp"

using namespace lexmill_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file("vocab.txt");
  file.write(data, size);

  Outcome outcome;
  auto tok = classify_load(
      Loader::VocabTxt, file.path(),
      [&] { return lexmill::WordPieceTokenizer(file.path()); }, outcome);
  bool has_token = false;
  for (size_t i = 0; i < size && !has_token; ++i) has_token = data[i] != '\n';
  FUZZ_CHECK(has_token == (outcome == Outcome::Loaded));
  if (!tok) return 0;

  exercise_wordpiece(*tok, sample_of(data, size), ids_from_bytes(data, size < 256 ? size : 256));
  // Each id of a line decodes to that line; a word equal to the first line
  // (when it holds no whitespace and no "##" prefix) encodes to one id.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view first = text.substr(0, text.find('\n'));
  if (!first.empty()) {
    bool plain = !starts_with(first, "##");
    for (unsigned char c : first) plain = plain && !is_ws(c);
    if (plain) {
      const auto ids = tok->encode(std::string(first));
      FUZZ_CHECK_MSG(ids.size() == 1, printable(first));
      FUZZ_CHECK_MSG(tok->decode(ids) == first, printable(first));
    }
  }
  return 0;
}
