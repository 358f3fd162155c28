// The NFC normaliser of tokenizer.json pipelines (Qwen2's normalizer) and the
// word-character class that single_word added tokens test.
//
// tokenizers normalises with Unicode 9.0 data, older than the shared tables:
// marks added since are starters to it and composites added since are left
// alone. Matching its counts means matching that, so NFC here runs on the
// tables' Unicode 9.0 view. Most text is already NFC: a quick check on the
// UTF-8 answers without a copy, and only text that may change is decomposed
// and recomposed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "unicode.hpp"
#include "utf8.hpp"

namespace lexmill::exact {

// tokenizers' NFC runs on Unicode 9.0 normalization data.
inline std::string to_nfc(std::string_view s) {
  std::string out;
  if (!unicode::nfc_utf8(s, out, unicode::NormVersion::kUnicode9)) return std::string(s);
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
