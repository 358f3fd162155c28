// The NFC normaliser (Qwen2's normalizer) and the word-character class that
// single_word added tokens test, over the shared Unicode tables. Most text is
// already NFC: the quick check in nfc_utf8 answers without a copy, and only a
// stretch that may change is decomposed and recomposed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "unicode.hpp"
#include "unicode_data.hpp"

namespace lexmill::exact {

inline std::string to_nfc(std::string_view s) {
  std::string out;
  if (!unicode::nfc_utf8(s, out)) return std::string(s);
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
