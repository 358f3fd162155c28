// .tiktoken loader, checked against a small model of the format: lines split
// at LF, lines without a space skipped, the rank after the last space read
// like std::stoi. The model predicts whether the file loads, fails with
// "stoi" (which kind), or has no vocabulary at all.
#include "checks.hpp"

using namespace lexmill_fuzz;

namespace {

enum class Rank { Ok, NoDigits, TooBig };

Rank parse_rank(std::string_view text) {
  // std::stoi reads through a C string: an embedded NUL ends the text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::size_t i = 0;
  while (i < text.size() && is_ws(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return Rank::NoDigits;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 2147483648LL) return Rank::TooBig;
  }
  if (!negative && value > 2147483647LL) return Rank::TooBig;
  return Rank::Ok;
}

Outcome expected_outcome(std::string_view file) {
  bool any = false;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view line = file.substr(start, end - start);
    start = end + 1;
    const std::size_t sp = line.rfind(' ');
    if (line.empty() || sp == std::string_view::npos) continue;
    switch (parse_rank(line.substr(sp + 1))) {
      case Rank::NoDigits:
        return Outcome::InvalidArgument;
      case Rank::TooBig:
        return Outcome::OutOfRange;
      case Rank::Ok:
        any = true;
        break;
    }
  }
  return any ? Outcome::Loaded : Outcome::RuntimeError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile file("input.tiktoken");
  file.write(data, size);

  Outcome outcome;
  auto tok = classify_load(
      Loader::Tiktoken, file.path(),
      [&] { return lexmill::BPETokenizer::from_tiktoken_file(file.path()); }, outcome);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome expected = expected_outcome(text);
  FUZZ_CHECK_MSG(outcome == expected, "expected outcome " + std::to_string(int(expected)) +
                                          ", got " + std::to_string(int(outcome)) + " for " +
                                          printable(text));
  if (!tok) return 0;
  FUZZ_CHECK(tok->is_loaded());
  exercise_bpe(*tok, sample_of(data, size), ids_from_bytes(data, size < 256 ? size : 256));
  // No merges: one id per byte that is not an underscore.
  const std::string probe("ab_c d\xff\x00!", 9);
  FUZZ_CHECK(tok->count(probe) == probe.size() - 1);
  return 0;
}
