// Normalization (NFD, NFC, NFKD, NFKC) over the generated tables. Most text is already
// normalized, so nfc() first runs the quick check (ASCII and code points below U+0300 decide
// in one compare) and only decomposes and recomposes when a code point may change; the
// compatibility forms do the same with their own quick-check bits (there only ASCII decides
// in one compare: NBSP, U+00A8 and the like below U+0300 have compatibility mappings).
// Canonical reordering sorts each run of combining marks: insertion sort for the usual
// short runs, a stable sort for long ones, so a megabyte of marks stays O(n log n) at worst.
//
// tokenizers normalizes (its NFC, NFD, NFKC and NFKD normalizers, BERT's accent stripping)
// with Unicode 9.0 data: there, a code point assigned since has combining class 0, no
// decomposition and composes with nothing. NormVersion::kUnicode9 reproduces that from the
// same tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "unicode_data.hpp"
#include "utf8.hpp"

namespace lexmill::unicode {

// Lookups over the generated tables (unicode_data.cpp). They are inline: the
// pre-tokenisers ask for the class bits of every code point.
namespace data {

inline const Record& record(char32_t cp) {
  if (cp >= 0x110000) cp = 0x10FFFF;  // never assigned: reads as Cn
  return kRecords[kRecordStage2[(size_t{kRecordStage1[cp >> kShift]} << kShift) |
                                (cp & ((1u << kShift) - 1))]];
}

inline const Mapping& mapping(char32_t cp) {
  if (cp >= 0x110000) return kMappings[0];
  return kMappings[kMappingStage2[(size_t{kMappingStage1[cp >> kShift]} << kShift) |
                                  (cp & ((1u << kShift) - 1))]];
}

}  // namespace data

// Class bits of cp (the k* constants of unicode_data.hpp).
inline uint16_t props(char32_t cp) {
  if (cp < 0x80) return data::kAsciiProps[cp];
  return data::record(cp).props;
}

inline Category category(char32_t cp) { return static_cast<Category>(data::record(cp).category); }

// The category in Unicode 8.0 (Cn for what 8.0 did not have), as tokenizers' BERT classes
// (punctuation, nonspacing marks, controls) see it.
inline Category category_unicode8(char32_t cp) {
  if (cp >= 0x80 && (props(cp) & kSinceUnicode9)) return Category::Cn;
  constexpr size_t n = std::size(data::kUnicode8Changed);
  if (cp >= data::kUnicode8Changed[0] && cp <= data::kUnicode8Changed[n - 1]) {
    for (size_t i = 0; i < n; ++i)
      if (data::kUnicode8Changed[i] == cp) return static_cast<Category>(data::kUnicode8Category[i]);
  }
  return category(cp);
}

// Canonical combining class.
inline uint8_t combining_class(char32_t cp) {
  if (cp < 0x300) return 0;
  return data::record(cp).ccc;
}

// Simple (one-to-one) case folding, as regex engines use for case-insensitive matching.
inline char32_t simple_case_fold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + data::mapping(cp).fold_delta);
}

// Full lowercase mapping (UnicodeData plus the unconditional SpecialCasing entries, no
// final-sigma rule): writes one to three code points to out and returns how many.
inline size_t lowercase(char32_t cp, char32_t out[3]) {
  if (cp < 0x80) {
    out[0] = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return 1;
  }
  const data::Mapping& m = data::mapping(cp);
  const size_t n = m.lens & 0x3u;
  if (n == 0) {
    out[0] = cp;
    return 1;
  }
  for (size_t i = 0; i < n; ++i) out[i] = data::kSequences[m.lower_pos + i];
  return n;
}

// The full (recursive) canonical decomposition of cp, not counting Hangul syllables, which
// decompose algorithmically: a pointer into a static table and its length (0: none).
inline size_t canonical_decomposition(char32_t cp, const char32_t** out) {
  if (cp < 0xC0) return 0;
  const data::Mapping& m = data::mapping(cp);
  *out = data::kSequences + m.decomp_pos;
  return (m.lens >> 2) & 0x7u;
}

// The full compatibility decomposition of cp (the canonical one where it has no
// compatibility mapping), Hangul syllables aside, as canonical_decomposition gives it.
inline size_t compatibility_decomposition(char32_t cp, const char32_t** out) {
  if (cp < 0xA0) return 0;
  const data::Mapping& m = data::mapping(cp);
  *out = data::kSequences + m.compat_pos;
  return (m.lens >> 5) & 0x1Fu;
}

// The primary composite of a + b, or 0 when they do not compose (Hangul is done by the caller).
inline char32_t compose_pair(char32_t a, char32_t b) {
  if (a >= 0x110000 || b >= 0x110000) return 0;
  const uint64_t key = (uint64_t{a} << 21) | b;
  const auto* end = std::end(data::kPairKeys);
  const auto* it = std::lower_bound(std::begin(data::kPairKeys), end, key);
  if (it != end && *it == key) return data::kPairValues[it - std::begin(data::kPairKeys)];
  return 0;
}

enum class NormVersion : uint8_t { kUnicode16, kUnicode9 };

// Which mapping a decomposition follows: NFD and NFC the canonical one, NFKD and NFKC the
// compatibility one.
enum class Decomposition : uint8_t { kCanonical, kCompatibility };

namespace hangul {
inline constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
inline constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
inline constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;
}  // namespace hangul

// Whether the normalization data of version v knows cp (everything below U+0300 is old).
inline bool known_to(char32_t cp, NormVersion v) {
  return v == NormVersion::kUnicode16 || cp < 0x300 || !(props(cp) & kSinceUnicode10);
}

inline uint8_t combining_class(char32_t cp, NormVersion v) {
  return known_to(cp, v) ? combining_class(cp) : 0;
}

// Appends the full decomposition of cp (not yet reordered).
inline void append_decomposition(char32_t cp, std::u32string& out,
                                 NormVersion v = NormVersion::kUnicode16,
                                 Decomposition d = Decomposition::kCanonical) {
  using namespace hangul;
  if (cp - kSBase < kSCount) {
    char32_t s = cp - kSBase;
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  const char32_t* seq = nullptr;
  size_t n = 0;
  if (known_to(cp, v))
    n = d == Decomposition::kCanonical ? canonical_decomposition(cp, &seq)
                                       : compatibility_decomposition(cp, &seq);
  if (n == 0) {
    out.push_back(cp);
  } else {
    out.append(seq, n);
  }
}

// Stable sort of every run of non-starters by combining class, from index `from` on.
inline void canonical_reorder(std::u32string& s, size_t from = 0,
                              NormVersion v = NormVersion::kUnicode16) {
  auto cls = [v](char32_t c) { return combining_class(c, v); };
  auto by_class = [&](char32_t a, char32_t b) { return cls(a) < cls(b); };
  size_t i = from;
  while (i < s.size()) {
    if (cls(s[i]) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && cls(s[j]) != 0) ++j;
    if (j - i > 1) {
      if (j - i <= 32) {
        for (size_t k = i + 1; k < j; ++k) {
          char32_t val = s[k];
          size_t m = k;
          while (m > i && by_class(val, s[m - 1])) {
            s[m] = s[m - 1];
            --m;
          }
          s[m] = val;
        }
      } else {
        std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(i),
                         s.begin() + static_cast<std::ptrdiff_t>(j), by_class);
      }
    }
    i = j;
  }
}

// The whole-text normalizations, in unicode.cpp (one call per text or segment).
void nfd(std::u32string_view in, std::u32string& out, NormVersion v = NormVersion::kUnicode16);
void nfkd(std::u32string_view in, std::u32string& out, NormVersion v = NormVersion::kUnicode16);

// Composes s (already in NFD) in place.
void canonical_compose(std::u32string& s, NormVersion v = NormVersion::kUnicode16);

enum class QuickCheck { kYes, kNo, kMaybe };

// NFC_Quick_Check over a whole string: kYes means the text is NFC as it stands. Under
// kUnicode9 the answer may be kMaybe where a full check would say kYes; never the reverse.
QuickCheck nfc_quick_check(std::u32string_view in, NormVersion v = NormVersion::kUnicode16);

void nfc(std::u32string_view in, std::u32string& out, NormVersion v = NormVersion::kUnicode16);

// The quick check on UTF-8, without decoding into a buffer.
QuickCheck nfc_quick_check_utf8(std::string_view in, NormVersion v = NormVersion::kUnicode16);

// NFC on UTF-8. Returns false (and leaves out untouched) when the text is already NFC, so
// the caller can keep using its input without a copy. Only the segments that need it are
// normalized: a segment runs from one code point with combining class 0 and quick check Yes
// to the next, and nothing composes or reorders across such a boundary.
bool nfc_utf8(std::string_view in, std::string& out, NormVersion v = NormVersion::kUnicode16);

void nfd_utf8(std::string_view in, std::string& out, NormVersion v = NormVersion::kUnicode16);

// NFKC and NFKD on UTF-8, as nfc_utf8: false (out untouched) when the text is already in
// the form, else only the segments that need it are rewritten. A segment boundary is a
// code point with combining class 0 that the form keeps whatever surrounds it (quick check
// Yes): nothing decomposes, reorders or composes across it.
bool nfkc_utf8(std::string_view in, std::string& out, NormVersion v = NormVersion::kUnicode16);
bool nfkd_utf8(std::string_view in, std::string& out, NormVersion v = NormVersion::kUnicode16);

}  // namespace lexmill::unicode
