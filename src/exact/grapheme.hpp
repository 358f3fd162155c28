// Extended grapheme clusters (UAX #29: GB3-GB13 with GB9c, over the Unicode 17.0 break data
// of the generated tables), the segmentation that Rust's unicode-segmentation gives and so
// tokenizers' Precompiled normalizer sees. One forward pass, a few bits of state for the rules that
// look back (regional-indicator pairs, emoji ZWJ sequences, Indic conjuncts): O(length of the
// cluster).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "unicode_data.hpp"

namespace lexmill::unicode {

// Grapheme_Cluster_Break, Extended_Pictographic and Indic_Conjunct_Break of cp, packed as
// unicode_data.hpp describes.
inline uint8_t grapheme_byte(char32_t cp) {
  if (cp >= 0x110000) return 0;
  return data::kGraphemeStage2[(size_t{data::kGraphemeStage1[cp >> data::kShift]} << data::kShift) |
                               (cp & ((1u << data::kShift) - 1))];
}

inline GraphemeBreak grapheme_break(char32_t cp) {
  return static_cast<GraphemeBreak>(grapheme_byte(cp) & 0x0F);
}

// The end (a byte offset) of the extended grapheme cluster that starts at s[pos]
// (pos < s.size()). A malformed UTF-8 byte counts as U+FFFD, a cluster of its own kind.
size_t grapheme_end(std::string_view s, size_t pos);

}  // namespace lexmill::unicode
