#include "common/clip.hpp"

namespace lexmill::detail {

std::string clip(std::string_view text, size_t keep) {
  if (text.size() <= keep + 32) return std::string(text);
  // Never cut inside a UTF-8 sequence: back up to the start of one.
  size_t end = keep;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "[... " + std::to_string(text.size() - end) +
         " more bytes]";
}

}  // namespace lexmill::detail
