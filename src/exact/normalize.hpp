// The NFC normaliser (Qwen2's normalizer) and the character classes the
// added-token matcher needs. Most text is already NFC, so a quick check runs
// first and the full decompose-and-recompose only on text that may change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#if __has_include("unicode_data.hpp")
#include "unicode_data.hpp"
#define LEXMILL_HAVE_UNICODE_DATA 1
#endif

namespace lexmill::exact {

#ifndef LEXMILL_HAVE_UNICODE_DATA
// Until the Unicode tables are built in, only ASCII is known to be NFC and a
// normalising pipeline is refused at load.
inline constexpr bool kNfcAvailable = false;
inline bool is_nfc_quick(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
inline std::string to_nfc(std::string_view s) { return std::string(s); }
inline bool is_word_category(uint32_t c) { return c >= 0x80; }
#endif

}  // namespace lexmill::exact
