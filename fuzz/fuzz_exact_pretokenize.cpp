// The hand-written split scanners on any bytes, and against the literal
// backtracking matcher on valid UTF-8. Raw input (malformed sequences
// included) must give non-empty, contiguous pieces that cover the text, for
// every split; the same input made valid, or mapped onto an alphabet of the
// characters the patterns treat specially (apostrophes and contraction
// letters in both cases, the long s, blanks of every kind, CR and LF, '/',
// letters of every case class, marks, digits of every number class), must
// give exactly the reference's pieces.
#include "exact_common.hpp"
#include "reference_split.hpp"

using namespace lexmill_fuzz;
namespace ex = lexmill::exact;
using Which = lexmill_ref::SplitPattern::Which;

namespace {

const std::vector<std::string_view> kAlphabet = {"a",
                                                 "A",
                                                 "b",
                                                 "'",
                                                 "s",
                                                 "S",
                                                 "t",
                                                 "T",
                                                 "r",
                                                 "e",
                                                 "E",
                                                 "v",
                                                 "m",
                                                 "l",
                                                 "L",
                                                 "d",
                                                 "D",
                                                 " ",
                                                 " ",
                                                 "\n",
                                                 "\r",
                                                 "\t",
                                                 "/",
                                                 ".",
                                                 "!",
                                                 "1",
                                                 "2",
                                                 "7",
                                                 "\xc5\xbf" /* long s */,
                                                 "\xc3\xa9",
                                                 "\xc3\x89",
                                                 "\xc7\x85" /* Lt */,
                                                 "\xca\xb0" /* Lm */,
                                                 "\xe4\xb8\xad" /* Lo */,
                                                 "\xcc\x81" /* Mn */,
                                                 "\xe0\xa4\x83" /* Mc */,
                                                 "\xe2\x83\x9d" /* Me */,
                                                 "\xe2\x85\xa7" /* Nl */,
                                                 "\xc2\xbd" /* No */,
                                                 "\xd9\xa3" /* Nd */,
                                                 "\xc2\xa0" /* NBSP */,
                                                 "\xc2\x85" /* NEL */,
                                                 "\xe2\x80\xa8" /* LS */,
                                                 "\xe3\x80\x80",
                                                 "\xf0\x9f\x98\x80",
                                                 "\xc4\xb0",
                                                 "\xe2\x84\xaa" /* Kelvin */,
                                                 "\xef\xbf\xbd",
                                                 "\x0b",
                                                 std::string_view("\0", 1)};

constexpr ex::Split kSplits[] = {ex::Split::kGpt2, ex::Split::kCl100k, ex::Split::kCl100kOneDigit,
                                 ex::Split::kO200k, ex::Split::kTekken};
constexpr Which kWhich[] = {Which::kGpt2, Which::kCl100k, Which::kCl100kOneDigit, Which::kO200k,
                            Which::kTekken};
constexpr const char* kNames[] = {"gpt2", "cl100k", "cl100k_one_digit", "o200k", "tekken"};
constexpr std::size_t kGrammars = std::size(kSplits);

// The reference backtracks; longer texts cost it too much.
constexpr std::size_t kReferenceLimit = 400;

using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;

Pieces engine_pieces(ex::Split split, std::string_view text) {
  Pieces out;
  std::size_t expect = 0;
  ex::pretokenize(split, text, [&](std::size_t b, std::size_t e) {
    FUZZ_CHECK_MSG(b == expect && e > b && e <= text.size(), printable(text));
    out.emplace_back(b, e);
    expect = e;
  });
  FUZZ_CHECK_MSG(expect == text.size(), printable(text));
  return out;
}

std::string show(std::string_view text, const Pieces& pieces) {
  std::string s;
  for (const auto& [b, e] : pieces) s += "[" + printable(text.substr(b, e - b)) + "]";
  return s;
}

const lexmill_ref::SplitPattern& reference(std::size_t k) {
  static const lexmill_ref::SplitPattern patterns[] = {
      lexmill_ref::SplitPattern(kWhich[0]), lexmill_ref::SplitPattern(kWhich[1]),
      lexmill_ref::SplitPattern(kWhich[2]), lexmill_ref::SplitPattern(kWhich[3]),
      lexmill_ref::SplitPattern(kWhich[4])};
  return patterns[k];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = data[0] & 1 ? over_alphabet(raw, kAlphabet) : to_valid_utf8(raw);
  if (text.size() > kReferenceLimit) text.resize(kReferenceLimit);
  text = to_valid_utf8(text);  // a cut may split the last character
  for (std::size_t k = 0; k < kGrammars; ++k) {
    (void)engine_pieces(kSplits[k], raw);
    const Pieces got = engine_pieces(kSplits[k], text);
    const Pieces want = reference(k).split(text);
    FUZZ_CHECK_MSG(got == want, std::string(kNames[k]) + " split of " + printable(text, 400) +
                                    "\n  scanner   " + show(text, got) + "\n  reference " +
                                    show(text, want));
  }
  return 0;
}
