// The NFC normaliser of tokenizer.json pipelines (Qwen2's normalizer) and the
// word-character class that single_word added tokens test.
//
// tokenizers normalises with Unicode data older than the shared tables: 120
// combining marks added since are starters to it (so it leaves them where
// they stand), and 21 composites added since it neither decomposes nor
// composes. Matching its counts means matching that, so this NFC is the
// shared tables with those two lists laid over them (both found by probing
// the peer with every code point). Most text is already NFC: a quick check
// on the UTF-8 answers without a copy, and only text that may change is
// decomposed and recomposed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "unicode.hpp"
#include "unicode_data.hpp"
#include "utf8.hpp"

namespace lexmill::exact {

namespace peer_nfc {

// Marks that tokenizers' NFC takes for starters (combining class 0).
inline constexpr std::pair<char32_t, char32_t> kStarterMarks[] = {
    {0x7FD, 0x7FD},     {0x897, 0x89F},     {0x8CA, 0x8D3},     {0x9FE, 0x9FE},
    {0xC3C, 0xC3C},     {0xD3B, 0xD3C},     {0xEBA, 0xEBA},     {0x1715, 0x1715},
    {0x1ABF, 0x1ACE},   {0x1DF6, 0x1DFA},   {0xA82C, 0xA82C},   {0x10D24, 0x10D27},
    {0x10D69, 0x10D6D}, {0x10EAB, 0x10EAC}, {0x10EFD, 0x10EFF}, {0x10F46, 0x10F50},
    {0x10F82, 0x10F85}, {0x11070, 0x11070}, {0x1133B, 0x1133B}, {0x113CE, 0x113D0},
    {0x1145E, 0x1145E}, {0x11839, 0x1183A}, {0x1193D, 0x1193E}, {0x11943, 0x11943},
    {0x119E0, 0x119E0}, {0x11A34, 0x11A34}, {0x11A47, 0x11A47}, {0x11A99, 0x11A99},
    {0x11D42, 0x11D42}, {0x11D44, 0x11D45}, {0x11D97, 0x11D97}, {0x11F41, 0x11F42},
    {0x1612F, 0x1612F}, {0x16FF0, 0x16FF1}, {0x1E08F, 0x1E08F}, {0x1E130, 0x1E136},
    {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E4EC, 0x1E4EF}, {0x1E5EE, 0x1E5EF},
};

// Composites that tokenizers' NFC neither decomposes nor composes.
inline constexpr char32_t kUnknownComposites[] = {
    0x105C9, 0x105E4, 0x11383, 0x11385, 0x1138E, 0x11391, 0x113C5,
    0x113C7, 0x113C8, 0x11938, 0x16121, 0x16122, 0x16123, 0x16124,
    0x16125, 0x16126, 0x16127, 0x16128, 0x16D68, 0x16D69, 0x16D6A,
};

inline int combining_class(char32_t c) {
  if (c < 0x7FD) return unicode::combining_class(c);
  auto it = std::upper_bound(std::begin(kStarterMarks), std::end(kStarterMarks), c,
                             [](char32_t v, const auto& r) { return v < r.first; });
  if (it != std::begin(kStarterMarks) && c <= std::prev(it)->second) return 0;
  return unicode::combining_class(c);
}

inline bool unknown_composite(char32_t c) {
  return c >= 0x105C9 &&
         std::binary_search(std::begin(kUnknownComposites), std::end(kUnknownComposites), c);
}

// Whether the code points are NFC as they stand (NFC_Quick_Check, with a
// "maybe" counted as no).
inline bool quick_yes(std::u32string_view s) {
  int last = 0;
  for (char32_t cp : s) {
    if (cp < 0x300) {
      last = 0;
      continue;
    }
    const int cls = combining_class(cp);
    if (cls != 0 && last > cls) return false;
    if (unicode::props(cp) & (unicode::kNfcNo | unicode::kNfcMaybe)) return false;
    last = cls;
  }
  return true;
}

inline void decompose(std::u32string_view in, std::u32string& out) {
  out.clear();
  out.reserve(in.size() + 8);
  for (char32_t cp : in) {
    if (unknown_composite(cp))
      out.push_back(cp);
    else
      unicode::append_decomposition(cp, out);
  }
}

// A stable sort of every run of non-starters by combining class; insertion
// sort for the usual short runs, a library stable sort for long ones.
inline void reorder(std::u32string& s) {
  auto by_class = [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); };
  size_t i = 0;
  while (i < s.size()) {
    if (combining_class(s[i]) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && combining_class(s[j]) != 0) ++j;
    if (j - i > 32) {
      std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(i),
                       s.begin() + static_cast<std::ptrdiff_t>(j), by_class);
    } else {
      for (size_t k = i + 1; k < j; ++k) {
        const char32_t v = s[k];
        size_t m = k;
        for (; m > i && by_class(v, s[m - 1]); --m) s[m] = s[m - 1];
        s[m] = v;
      }
    }
    i = j;
  }
}

inline void compose(std::u32string& s) {
  using namespace unicode::hangul;
  if (s.empty()) return;
  size_t starter = 0;
  int last_class = combining_class(s[0]) == 0 ? 0 : 256;
  size_t w = 1;
  for (size_t r = 1; r < s.size(); ++r) {
    const char32_t ch = s[r];
    const int cls = combining_class(ch);
    if (last_class < cls || last_class == 0) {
      const char32_t st = s[starter];
      char32_t composite = 0;
      if (st - kLBase < kLCount && ch - kVBase < kVCount) {
        if (last_class == 0 && w == starter + 1)
          composite = kSBase + ((st - kLBase) * kVCount + (ch - kVBase)) * kTCount;
      } else if (st - kSBase < kSCount && (st - kSBase) % kTCount == 0 &&
                 ch - kTBase - 1 < kTCount - 1) {
        if (last_class == 0 && w == starter + 1) composite = st + (ch - kTBase);
      } else {
        composite = unicode::compose_pair(st, ch);
        if (composite != 0 && unknown_composite(composite)) composite = 0;
      }
      if (composite != 0) {
        s[starter] = composite;
        continue;
      }
    }
    if (cls == 0) starter = w;
    last_class = cls;
    s[w++] = ch;
  }
  s.resize(w);
}

}  // namespace peer_nfc

// NFC of `in` as tokenizers gives it, into `out`; false (and `out` left
// alone) when the text is NFC already.
inline bool nfc_as_peer(std::string_view in, std::string& out) {
  size_t pos = 0;
  while (pos < in.size() && static_cast<unsigned char>(in[pos]) < 0xCC) ++pos;  // below U+0300
  if (pos == in.size()) return false;
  std::u32string u;
  utf8::to_u32(in, u);
  if (peer_nfc::quick_yes(u)) return false;
  std::u32string d;
  peer_nfc::decompose(u, d);
  peer_nfc::reorder(d);
  peer_nfc::compose(d);
  utf8::from_u32(d, out);
  return true;
}

inline std::string to_nfc(std::string_view s) {
  std::string out;
  if (!nfc_as_peer(s, out)) return std::string(s);
  return out;
}

// Categories that make a character part of a word for single_word tokens
// (with the alphabetic symbols and joiners the caller adds): letters, marks,
// decimal digits, letter numbers and connector punctuation.
inline bool is_word_category(uint32_t c) {
  using unicode::Category;
  switch (unicode::category(static_cast<char32_t>(c))) {
    case Category::Lu:
    case Category::Ll:
    case Category::Lt:
    case Category::Lm:
    case Category::Lo:
    case Category::Mn:
    case Category::Mc:
    case Category::Me:
    case Category::Nd:
    case Category::Nl:
    case Category::Pc:
      return true;
    default:
      return false;
  }
}

}  // namespace lexmill::exact
