// vocab.txt loader, differential against the reference model: same failure,
// or tokenizers that encode and decode alike on the input, on its lines, and
// on words built from a line followed by continuation lines.
#include "checks.hpp"

using namespace lexmill_fuzz;

namespace {

// Cuts at line feeds only, so a carriage return stays in its line. Empty lines and those over 64
// bytes are skipped without counting towards the limit.
std::vector<std::string> lines_of(const std::string& data, size_t limit) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size() && lines.size() < limit) {
    size_t end = data.find('\n', start);
    // A last line without a line feed runs to the end of the data; start then lands past the end
    // and stops the loop.
    if (end == std::string::npos) end = data.size();
    if (end > start && end - start <= 64) lines.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file("vocab.txt");
  file.write(data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);

  LoadOutcome outcome;
  auto tok = classify_load(
      Loader::VocabTxt, file.path(), [&] { return lexmill::WordPieceTokenizer(file.path()); },
      outcome);
  lexmill_ref::WordPiece ref;
  // Compared before the early return, so that refused inputs are checked against the reference
  // too.
  check_same_outcome(outcome, lexmill_ref::WordPiece::load(input, ref), input);
  if (!tok) return 0;

  const std::string sample = sample_of(data, size);
  std::vector<std::string> texts = {sample};
  const auto lines = lines_of(input, 16);
  std::string sentence;
  for (const auto& first : lines) {
    texts.push_back(first);
    sentence += first + " ";
    for (const auto& next : lines) {
      // Lines "ab" and "##c" give "abc" and "abcc", so a continuation is also tried twice in a
      // row. A bare "##" would add nothing to the word. The cap holds back only these built words.
      if (texts.size() < 64 && next.size() > 2 && starts_with(next, "##")) {
        texts.push_back(first + next.substr(2));
        texts.push_back(first + next.substr(2) + next.substr(2));
      }
    }
  }
  texts.push_back(sentence);
  const auto extra = ids_from_bytes(data, size < 256 ? size : 256);
  std::vector<int32_t> all_ids;
  // Negative ids and a dense low range, whatever ids the input bytes spell.
  for (int32_t id = -2; id < 130; ++id) all_ids.push_back(id);
  compare_with_reference(*tok, ref, texts, {extra, extreme_ids(), all_ids});
  exercise_wordpiece(*tok, sample, extra);
  return 0;
}
