// The grapheme cluster rules over the generated Grapheme_Cluster_Break table. Each rule is
// a test on the previous and the next code point, plus the state that GB9c (an Indic
// consonant, then linkers and extenders, then a consonant), GB11 (an emoji, extenders, ZWJ,
// an emoji) and GB12/13 (regional indicators in pairs) carry along the cluster.
#include "grapheme.hpp"

#include "utf8.hpp"

namespace lexmill::unicode {
namespace {

using GB = GraphemeBreak;

bool is_control(GB g) { return g == GB::Control || g == GB::CR || g == GB::LF; }
InCb incb(uint8_t b) { return static_cast<InCb>(b >> kInCbShift); }
bool ext_pict(uint8_t b) { return (b & kExtPictBit) != 0; }

}  // namespace

size_t grapheme_end(std::string_view s, size_t pos) {
  size_t len = 0;
  uint8_t prev_byte = grapheme_byte(utf8::decode(s, pos, &len));
  GB prev = static_cast<GB>(prev_byte & 0x0F);
  size_t i = pos + len;
  // GB11: 1 after Extended_Pictographic Extend*, 2 right after its ZWJ.
  int emoji = ext_pict(prev_byte) ? 1 : 0;
  // GB9c: 1 after a consonant and extenders, 2 once a linker followed it.
  int conjunct = incb(prev_byte) == InCb::Consonant ? 1 : 0;
  size_t regional = prev == GB::RegionalIndicator ? 1 : 0;
  while (i < s.size()) {
    const uint8_t cur_byte = grapheme_byte(utf8::decode(s, i, &len));
    const GB cur = static_cast<GB>(cur_byte & 0x0F);
    bool join;
    if (prev == GB::CR && cur == GB::LF) {
      join = true;  // GB3
    } else if (is_control(prev) || is_control(cur)) {
      join = false;  // GB4, GB5
    } else if (prev == GB::L && (cur == GB::L || cur == GB::V || cur == GB::LV || cur == GB::LVT)) {
      join = true;  // GB6
    } else if ((prev == GB::LV || prev == GB::V) && (cur == GB::V || cur == GB::T)) {
      join = true;  // GB7
    } else if ((prev == GB::LVT || prev == GB::T) && cur == GB::T) {
      join = true;  // GB8
    } else if (cur == GB::Extend || cur == GB::ZWJ || cur == GB::SpacingMark ||
               prev == GB::Prepend) {
      join = true;  // GB9, GB9a, GB9b
    } else if (conjunct == 2 && incb(cur_byte) == InCb::Consonant) {
      join = true;  // GB9c
    } else if (emoji == 2 && ext_pict(cur_byte)) {
      join = true;  // GB11
    } else if (prev == GB::RegionalIndicator && cur == GB::RegionalIndicator) {
      join = regional % 2 == 1;  // GB12, GB13
    } else {
      join = false;  // GB999
    }
    if (!join) break;
    if (ext_pict(cur_byte)) {
      emoji = 1;
    } else if (emoji == 1 && cur == GB::Extend) {
      emoji = 1;
    } else if (emoji == 1 && cur == GB::ZWJ) {
      emoji = 2;
    } else {
      emoji = 0;
    }
    const InCb c = incb(cur_byte);
    if (c == InCb::Consonant) {
      conjunct = 1;
    } else if (conjunct != 0 && c == InCb::Linker) {
      conjunct = 2;
    } else if (conjunct != 0 && c == InCb::Extend) {
      // stays
    } else {
      conjunct = 0;
    }
    regional = cur == GB::RegionalIndicator ? regional + 1 : 0;
    prev = cur;
    i += len;
  }
  return i;
}

}  // namespace lexmill::unicode
