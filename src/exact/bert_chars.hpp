// BERT's character classes, shared by its normalizer, its pre-tokenizer and
// the pass that fuses the two. The peer's classes follow the Unicode 8.0
// categories and its accent stripping decomposes with Unicode 9.0 data, so
// these read the tables' older views rather than the current ones.
#pragma once

#include "unicode.hpp"
#include "utf8.hpp"

namespace lexmill::exact {

struct BertOptions {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;  // an unset strip_accents follows lowercase
  bool lowercase = true;
};

namespace bert {

// White space as the peer's pre-tokenizer and cleaner see it (the White_Space
// property).
inline bool is_space(char32_t c) { return (unicode::props(c) & unicode::kWhiteSpace) != 0; }

inline constexpr auto kNorm = unicode::NormVersion::kUnicode9;

// Characters that cleaning drops: control, format and private-use ones, apart
// from the three blanks that become spaces instead.
inline bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (!(unicode::props(c) & unicode::kControlFormatPrivate)) return false;
  return unicode::category_unicode8(c) != unicode::Category::Cn;
}

inline bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

inline bool is_punct(char32_t c) {
  if (c < 0x80)
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  using unicode::Category;
  switch (unicode::category_unicode8(c)) {
    case Category::Pc:
    case Category::Pd:
    case Category::Ps:
    case Category::Pe:
    case Category::Pi:
    case Category::Pf:
    case Category::Po:
      return true;
    default:
      return false;
  }
}

inline bool is_nonspacing_mark(char32_t c) {
  return c >= 0x300 && unicode::category_unicode8(c) == unicode::Category::Mn;
}

}  // namespace bert
}  // namespace lexmill::exact
