// Normalization (NFD, NFC) over the generated tables. Most text is already NFC, so nfc()
// first runs the quick check (ASCII and code points below U+0300 decide in one compare) and
// only decomposes and recomposes when a code point may change. Canonical reordering sorts
// each run of combining marks: insertion sort for the usual short runs, a stable sort for
// long ones, so a megabyte of marks stays O(n log n) at worst.
//
// tokenizers normalizes (its NFC and NFD normalizers, BERT's accent stripping) with Unicode
// 9.0 data: there, a code point assigned since has combining class 0, no decomposition and
// composes with nothing. NormVersion::kUnicode9 reproduces that from the same tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "unicode_data.hpp"
#include "utf8.hpp"

namespace lexmill::unicode {

enum class NormVersion : uint8_t { kUnicode16, kUnicode9 };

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

// Appends the full canonical decomposition of cp (not yet reordered).
inline void append_decomposition(char32_t cp, std::u32string& out,
                                 NormVersion v = NormVersion::kUnicode16) {
  using namespace hangul;
  if (cp - kSBase < kSCount) {
    char32_t s = cp - kSBase;
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  const char32_t* seq = nullptr;
  size_t n = known_to(cp, v) ? canonical_decomposition(cp, &seq) : 0;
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

inline void nfd(std::u32string_view in, std::u32string& out,
                NormVersion v = NormVersion::kUnicode16) {
  out.clear();
  out.reserve(in.size());
  for (char32_t cp : in) append_decomposition(cp, out, v);
  canonical_reorder(out, 0, v);
}

// Composes s (already in NFD) in place.
inline void canonical_compose(std::u32string& s, NormVersion v = NormVersion::kUnicode16) {
  using namespace hangul;
  if (s.empty()) return;
  size_t starter = 0;
  int last_class = combining_class(s[0], v) == 0 ? 0 : 256;
  size_t w = 1;
  for (size_t r = 1; r < s.size(); ++r) {
    char32_t ch = s[r];
    int cls = combining_class(ch, v);
    if (last_class < cls || last_class == 0) {
      char32_t st = s[starter];
      char32_t composite = 0;
      if (st - kLBase < kLCount && ch - kVBase < kVCount) {
        if (last_class == 0 && w == starter + 1)
          composite = kSBase + ((st - kLBase) * kVCount + (ch - kVBase)) * kTCount;
      } else if (st - kSBase < kSCount && (st - kSBase) % kTCount == 0 &&
                 ch - kTBase - 1 < kTCount - 1) {
        if (last_class == 0 && w == starter + 1) composite = st + (ch - kTBase);
      } else {
        composite = compose_pair(st, ch);
        if (composite != 0 && !known_to(composite, v)) composite = 0;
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

enum class QuickCheck { kYes, kNo, kMaybe };

// NFC_Quick_Check over a whole string: kYes means the text is NFC as it stands. Under
// kUnicode9 the answer may be kMaybe where a full check would say kYes; never the reverse.
inline QuickCheck nfc_quick_check(std::u32string_view in, NormVersion v = NormVersion::kUnicode16) {
  QuickCheck result = QuickCheck::kYes;
  int last_class = 0;
  for (char32_t cp : in) {
    if (cp < 0x300) {
      last_class = 0;
      continue;
    }
    int cls = combining_class(cp, v);
    if (cls != 0 && last_class > cls) return QuickCheck::kNo;
    uint16_t p = props(cp);
    if (p & kNfcNo) return QuickCheck::kNo;
    if (p & kNfcMaybe) result = QuickCheck::kMaybe;
    last_class = cls;
  }
  return result;
}

inline void nfc(std::u32string_view in, std::u32string& out,
                NormVersion v = NormVersion::kUnicode16) {
  if (nfc_quick_check(in, v) == QuickCheck::kYes) {
    out.assign(in);
    return;
  }
  nfd(in, out, v);
  canonical_compose(out, v);
}

// The quick check on UTF-8, without decoding into a buffer.
inline QuickCheck nfc_quick_check_utf8(std::string_view in,
                                       NormVersion v = NormVersion::kUnicode16) {
  QuickCheck result = QuickCheck::kYes;
  int last_class = 0;
  for (size_t pos = 0, len = 1; pos < in.size(); pos += len) {
    if (static_cast<unsigned char>(in[pos]) < 0xCC) {  // below U+0300 (or a continuation)
      len = 1;
      last_class = 0;
      continue;
    }
    char32_t cp = utf8::decode(in, pos, &len);
    int cls = combining_class(cp, v);
    if (cls != 0 && last_class > cls) return QuickCheck::kNo;
    uint16_t p = props(cp);
    if (p & kNfcNo) return QuickCheck::kNo;
    if (p & kNfcMaybe) result = QuickCheck::kMaybe;
    last_class = cls;
  }
  return result;
}

// NFC on UTF-8. Returns false (and leaves out untouched) when the text is already NFC, so
// the caller can keep using its input without a copy. Only the segments that need it are
// normalized: a segment runs from one code point with combining class 0 and quick check Yes
// to the next, and nothing composes or reorders across such a boundary.
inline bool nfc_utf8(std::string_view in, std::string& out,
                     NormVersion v = NormVersion::kUnicode16) {
  std::string result;
  size_t copied = 0;  // in[0, copied) is accounted for in result
  std::u32string u, composed;
  auto normalize = [&](size_t begin, size_t end) {
    result.append(in.substr(copied, begin - copied));
    utf8::to_u32(in.substr(begin, end - begin), u);
    nfd(u, composed, v);
    canonical_compose(composed, v);
    for (char32_t cp : composed) utf8::append(result, cp);
    copied = end;
  };
  size_t segment = 0;
  bool segment_ok = true;
  int last_class = 0;
  for (size_t pos = 0, len = 1; pos < in.size(); pos += len) {
    auto lead = static_cast<unsigned char>(in[pos]);
    if (lead < 0xCC) {  // below U+0300; segments must start on a code point
      len = (lead >= 0xC2 && pos + 1 < in.size()) ? 2 : 1;
      if (!segment_ok) normalize(segment, pos);
      segment = pos;
      segment_ok = true;
      last_class = 0;
      continue;
    }
    char32_t cp = utf8::decode(in, pos, &len);
    int cls = combining_class(cp, v);
    uint16_t p = props(cp);
    if (cls == 0 && !(p & (kNfcNo | kNfcMaybe))) {
      if (!segment_ok) normalize(segment, pos);
      segment = pos;
      segment_ok = true;
    } else if ((p & (kNfcNo | kNfcMaybe)) || (cls != 0 && last_class > cls)) {
      segment_ok = false;
    }
    last_class = cls;
  }
  if (!segment_ok) normalize(segment, in.size());
  if (copied == 0) return false;
  result.append(in.substr(copied));
  if (result == in) return false;
  out = std::move(result);
  return true;
}

inline void nfd_utf8(std::string_view in, std::string& out,
                     NormVersion v = NormVersion::kUnicode16) {
  std::u32string u, d;
  utf8::to_u32(in, u);
  nfd(u, d, v);
  utf8::from_u32(d, out);
}

}  // namespace lexmill::unicode
