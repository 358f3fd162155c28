// Byte-rank merging of the engine against the one-merge-per-pass reference.
// The input spells a small vocabulary (every single byte plus up to a
// hundred longer tokens, ranks shuffled by a seed byte) and a text; both are
// usually mapped onto a few letters, blanks and multi-byte characters so that
// tokens occur in the text and compete for merges. The engine loads the
// vocabulary as .tiktoken bytes built here and encodes with its own split;
// the reference cuts the text with that same split (checked on its own
// elsewhere) and merges each piece itself. Long pieces take the engine's
// heap path and long texts its memo, so both are compared too.
#include <algorithm>
#include <unordered_set>

#include "exact_common.hpp"
#include "reference.hpp"

using namespace lexmill_fuzz;
namespace ex = lexmill::exact;

namespace {

const std::vector<std::string_view> kAlphabet = {
    "a", "b", "c", " ", "a", "b", "\xc3\xa9", "\xe4\xb8\xad", "'", "s", "\n", "1", "A", "ab"};

constexpr ex::Split kSplits[] = {ex::Split::kGpt2, ex::Split::kCl100k, ex::Split::kCl100kOneDigit,
                                 ex::Split::kO200k};
const std::string_view kPatterns[] = {
    ex::pattern_of(ex::Split::kGpt2), ex::pattern_of(ex::Split::kCl100k),
    ex::pattern_of(ex::Split::kCl100kOneDigit), ex::pattern_of(ex::Split::kO200k)};

// Longer pieces cost the reference a cubic amount of work.
constexpr std::size_t kReferencePieceLimit = 256;

uint64_t next(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

std::string ids_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t id : ids) s += std::to_string(id) + ",";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const uint8_t flags = in.byte();
  const bool small = !(flags & 4);
  const std::size_t wanted = in.byte() % 101;

  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  std::unordered_set<std::string> seen(tokens.begin(), tokens.end());
  for (std::size_t k = 0; k < wanted && in.left() > 0; ++k) {
    const std::size_t len = 2 + in.byte() % 7;
    std::string t = in.take(len);
    if (small) t = over_alphabet(t, kAlphabet).substr(0, len);
    if (t.size() < 2 || !seen.insert(t).second) continue;
    tokens.push_back(t);
  }
  uint64_t seed = 0x9E3779B97F4A7C15ull ^ (uint64_t{in.byte()} << 8 | in.byte());
  std::vector<int32_t> rank(tokens.size());
  for (std::size_t i = 0; i < rank.size(); ++i) rank[i] = static_cast<int32_t>(i);
  // Shuffled ranks, so that short tokens need not rank before long ones (the
  // peer's files do not promise it either); a gap keeps ids sparse sometimes.
  for (std::size_t i = rank.size() - 1; i > 0; --i) std::swap(rank[i], rank[next(seed) % (i + 1)]);
  if (flags & 32)
    for (auto& r : rank) r = r * 3 + 1;

  std::unordered_map<std::string, int32_t> ranks;
  std::string file;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    ranks.emplace(tokens[i], rank[i]);
    file += base64(tokens[i]) + " " + std::to_string(rank[i]) + "\n";
  }

  std::string text = in.rest();
  text = small ? over_alphabet(text, kAlphabet) : to_valid_utf8(text);
  if ((flags & 8) && !text.empty())
    while (text.size() < ex::Tokenizer::kMemoFrom) text += text;

  const ex::Split split = kSplits[flags & 3];
  const ex::Tokenizer tok =
      ex::Tokenizer::from_tiktoken("fuzz", file, std::string(kPatterns[flags & 3]), {});
  const std::vector<int32_t> got = encode_checked(tok, text, allow_all(tok));
  FUZZ_CHECK(decode_all(tok, got) == text);

  std::vector<int32_t> want;
  bool whole = true;
  ex::pretokenize(split, text, [&](std::size_t b, std::size_t e) {
    const std::string piece = text.substr(b, e - b);
    if (piece.size() > kReferencePieceLimit) {
      whole = false;
      return;
    }
    const std::vector<int32_t> ids = lexmill_ref::rank_merge(ranks, piece);
    want.insert(want.end(), ids.begin(), ids.end());
  });
  if (whole) {
    FUZZ_CHECK_MSG(got == want, "text " + printable(text) + "\n  engine    " + ids_text(got) +
                                    "\n  reference " + ids_text(want));
  }
  return 0;
}
