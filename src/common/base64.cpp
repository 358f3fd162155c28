/*
 * Converts bytes to base64 text and back, with no state kept between calls. Encoding takes three
 * bytes at a time and pads the last group. Both decoders look characters up in one reverse table
 * built at compile time; the strict one works in groups of four and appends to the caller's
 * string, while the lenient one goes character by character and returns what it has at the first
 * foreign byte.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace lexmill::base64 {

namespace {

constexpr std::string_view kChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' is also -1 here, so decode_strict must replace padding by 0 before it tests c and d.
constexpr std::array<int8_t, 256> kValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kChars.size(); ++i)
    t[static_cast<unsigned char>(kChars[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

void encode_to(std::string& out, std::string_view b) {
  const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(b[i])}; };
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kChars[v >> 18];
    out += kChars[v >> 12 & 63];
    out += kChars[v >> 6 & 63];
    out += kChars[v & 63];
  }
  if (i < b.size()) {
    // One byte left gives two characters and "==", as "A" becomes "QQ=="; two give three and "=".
    const bool two = i + 2 == b.size();
    const uint32_t v = byte(i) << 16 | (two ? byte(i + 1) << 8 : 0u);
    out += kChars[v >> 18];
    out += kChars[v >> 12 & 63];
    out += two ? kChars[v >> 6 & 63] : '=';
    out += '=';
  }
}

bool decode_strict(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  for (size_t i = 0; i < n; i += 4) {
    // Padding counts only in the final group; an earlier '=' keeps its -1 and fails.
    const bool last = i + 4 == n;
    const int a = kValue[s[i]], b = kValue[s[i + 1]];
    int c = kValue[s[i + 2]], d = kValue[s[i + 3]];
    if (a < 0 || b < 0) return false;
    int pad = 0;
    if (last && s[i + 3] == '=') {
      pad = 1;
      d = 0;
      if (s[i + 2] == '=') {
        pad = 2;
        c = 0;
      }
    }
    if (c < 0 || d < 0) return false;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

std::string decode_prefix(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t val = 0;
  int valb = -8;
  for (unsigned char c : in) {
    const int8_t d = kValue[c];
    if (d < 0) break;
    val = ((val << 6) | static_cast<uint32_t>(d)) & 0xFFFFFFu;
    valb += 6;
    if (valb >= 0) {
      out.push_back(static_cast<char>((val >> valb) & 0xFF));
      valb -= 8;
    }
  }
  return out;
}

}  // namespace lexmill::base64
