// The split grammars that the scanners of pretokenize.hpp implement: each one's
// regex (what a tokenizer file or a tiktoken encoding spells), its name and the
// encodings that use it, in one table, so no other file repeats a pattern. Also the
// byte classifier of the fast path, out of line so that the vector intrinsics stay in
// one translation unit: it runs once per 64 bytes, not once per piece.
#include "exact/pretokenize.hpp"

#include <array>
#include <cstring>

// LEXMILL_PORTABLE_SPLIT builds the table path on x86-64 too, so that the tests and the
// fuzz harness can check it where it is not the default.
#if defined(__SSE2__) && !defined(LEXMILL_PORTABLE_SPLIT)
#define LEXMILL_SPLIT_SSE2 1
#include <emmintrin.h>
#endif

namespace lexmill::exact {

namespace {

struct Grammar {
  Split split;
  std::string_view name;
  std::string_view pattern;
};

constexpr std::array<Grammar, 5> kGrammars = {{
    {Split::kGpt2, "gpt2",
     R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"},
    {Split::kCl100k, "cl100k",
     R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
    {Split::kCl100kOneDigit, "cl100k_one_digit",
     R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
    {Split::kO200k, "o200k",
     R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
    {Split::kTekken, "tekken",
     R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
}};

constexpr const Grammar& grammar(Split split) { return kGrammars[static_cast<size_t>(split)]; }

static_assert([] {
  for (size_t i = 0; i < kGrammars.size(); ++i)
    if (static_cast<size_t>(kGrammars[i].split) != i) return false;
  return true;
}());

}  // namespace

namespace pretokenize_detail {

namespace {

#if defined(LEXMILL_SPLIT_SSE2)
// Bytes of x in [lo, hi], one bit per byte. Signed compares: bytes >= 0x80 are negative
// and fall outside every ASCII range, which is what the classes want.
inline uint32_t in_range(__m128i x, char lo, char hi) {
  __m128i ge = _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1)));
  __m128i le = _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1)));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(ge, le)));
}

inline uint32_t equal(__m128i x, char c) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))));
}

template <bool kFull>
void classify64(const char* p, BlockMasks& m) {
  uint64_t upper = 0, lower = 0, digit = 0, space = 0, crlf = 0, slash = 0, high = 0, blank = 0,
           quote = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const int sh = 16 * i;
    upper |= uint64_t{in_range(x, 'A', 'Z')} << sh;
    lower |= uint64_t{in_range(x, 'a', 'z')} << sh;
    digit |= uint64_t{in_range(x, '0', '9')} << sh;
    const uint32_t sp = equal(x, ' ');
    space |= uint64_t{in_range(x, '\t', '\r') | sp} << sh;
    crlf |= uint64_t{equal(x, '\r') | equal(x, '\n')} << sh;
    slash |= uint64_t{equal(x, '/')} << sh;
    if constexpr (kFull) {
      blank |= uint64_t{sp} << sh;
      quote |= uint64_t{equal(x, '\'')} << sh;
    }
    high |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(x))} << sh;
  }
  m.bits[kUpper] = upper;
  m.bits[kLower] = lower;
  m.bits[kAlpha] = upper | lower;
  m.bits[kBlank] = space;
  m.bits[kCrLf] = crlf;
  m.bits[kCrLfSlash] = crlf | slash;
  m.bits[kPunct] = ~(upper | lower | digit | space | high);
  m.bits[kDigit] = digit;
  if constexpr (kFull) {
    m.bits[kSpace] = blank;
    m.bits[kQuote] = quote;
    m.bits[kSlash] = slash;
    m.bits[kHigh] = high;
  }
}
#else
// The portable path: the same classes from the byte table, one shift per class.
template <bool kFull>
void classify64(const char* p, BlockMasks& m) {
  uint64_t b[kMaskCount] = {};
  for (int i = 0; i < 64; ++i) {
    const uint8_t c = kByteClass[static_cast<unsigned char>(p[i])];
    b[kUpper] |= uint64_t{(c & kClassUpper) != 0} << i;
    b[kLower] |= uint64_t{(c & kClassLower) != 0} << i;
    b[kDigit] |= uint64_t{(c & kClassDigit) != 0} << i;
    b[kBlank] |= uint64_t{(c & (kClassSpace | kClassCrLf)) != 0} << i;
    b[kCrLf] |= uint64_t{(c & kClassCrLf) != 0} << i;
    b[kCrLfSlash] |= uint64_t{(c & kClassCrLf) != 0 || p[i] == '/'} << i;
    b[kPunct] |= uint64_t{(c & kClassPunct) != 0} << i;
    b[kSpace] |= uint64_t{p[i] == ' '} << i;
    b[kQuote] |= uint64_t{p[i] == '\''} << i;
    b[kSlash] |= uint64_t{p[i] == '/'} << i;
    b[kHigh] |= uint64_t{(c & kClassHigh) != 0} << i;
  }
  b[kAlpha] = b[kUpper] | b[kLower];
  for (int k = 0; k < kMaskCount; ++k) m.bits[k] = b[k];
}
#endif

template <bool kFull>
void classify(const char* p, size_t len, BlockMasks& m) {
  if (len >= 64) {
    classify64<kFull>(p, m);
    return;
  }
  // The last block: classified from a copy, with the bytes past the end in no class, so
  // that every run stops at the end of the text.
  char buf[64] = {};
  std::memcpy(buf, p, len);
  classify64<kFull>(buf, m);
  const uint64_t valid = len == 0 ? 0 : ~uint64_t{0} >> (64 - len);
  for (int k = 0; k < (kFull ? kMaskCount : kBasicMasks); ++k) m.bits[k] &= valid;
}

}  // namespace

void classify_block(const char* p, size_t len, BlockMasks& m) { classify<true>(p, len, m); }
void classify_basic(const char* p, size_t len, BlockMasks& m) { classify<false>(p, len, m); }

}  // namespace pretokenize_detail

std::string_view pattern_of(Split split) { return grammar(split).pattern; }

std::string_view name_of(Split split) { return grammar(split).name; }

std::optional<Split> split_from_pattern(std::string_view regex) {
  for (const Grammar& g : kGrammars)
    if (regex == g.pattern) return g.split;
  return std::nullopt;
}

std::optional<Split> split_for_encoding(std::string_view name) {
  if (name == "gpt2" || name == "r50k_base" || name == "p50k_base" || name == "p50k_edit")
    return Split::kGpt2;
  if (name == "cl100k_base") return Split::kCl100k;
  if (name == "o200k_base" || name == "o200k_harmony") return Split::kO200k;
  return std::nullopt;
}

std::optional<Split> split_from_name(std::string_view name) {
  for (const Grammar& g : kGrammars)
    if (name == g.name) return g.split;
  return std::nullopt;
}

}  // namespace lexmill::exact
