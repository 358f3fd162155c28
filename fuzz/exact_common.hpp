// Helpers for the harnesses of the model-exact engine. Its loaders take bytes
// in memory (no scratch files), so the harnesses build .tiktoken and
// tokenizer.json contents directly; random inputs are mapped onto small
// alphabets so that vocabularies and texts share enough bytes for merges and
// matches to happen at all.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "exact/tokenizer.hpp"

namespace lexmill_fuzz {

// Reads the input front to back; reads past the end give zeros.
class Bytes {
 public:
  Bytes(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::size_t left() const { return n_ - i_; }
  uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
  std::string take(std::size_t k) {
    k = k < left() ? k : left();
    std::string s(reinterpret_cast<const char*>(p_ + i_), k);
    i_ += k;
    return s;
  }
  std::string rest() { return take(left()); }

 private:
  const uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

inline std::string base64(std::string_view in) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += chars[v >> s & 63];
  }
  if (in.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += '=';
  }
  return out;
}

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Valid UTF-8 from any bytes: well-formed sequences stay, every byte of a
// malformed one becomes a code point chosen by its value (a Latin-1 letter,
// a mark, a CJK ideograph, a blank...), so the fuzzer still steers the text.
inline std::string to_valid_utf8(std::string_view s) {
  static constexpr char32_t kStandIns[] = {0x00E9,  0x0301, 0x4E2D, 0x00A0, 0x2028, 0x0130,
                                           0x01C5,  0x02B0, 0x0660, 0x2167, 0x017F, 0x212A,
                                           0x1F600, 0x3000, 0x0085, 0xFFFD, 0x05D0, 0x0E01,
                                           0x00DF,  0x1E9E, 0x0345, 0x200B, 0xFEFF, 0x00AD};
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + len > s.size() || !valid_utf8(s.substr(i, len))) {
        append_utf8(out, kStandIns[c % std::size(kStandIns)]);
        ++i;
        continue;
      }
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Each byte becomes one of `alphabet`'s entries (each a short UTF-8 string).
inline std::string over_alphabet(std::string_view s,
                                 const std::vector<std::string_view>& alphabet) {
  std::string out;
  for (unsigned char c : s) out.append(alphabet[c % alphabet.size()]);
  return out;
}

inline lexmill::exact::SpecialPolicy allow_all(const lexmill::exact::Tokenizer& tok) {
  return tok.policy(nullptr, true, nullptr, false);
}

inline std::string decode_all(const lexmill::exact::Tokenizer& tok,
                              const std::vector<int32_t>& ids) {
  return tok.decode_bytes(ids.data(), ids.size());
}

// Encoding one text several ways must agree: the one-shot call, a reused
// session (its memo primed by an earlier call), and counting.
inline std::vector<int32_t> encode_checked(const lexmill::exact::Tokenizer& tok,
                                           std::string_view text,
                                           const lexmill::exact::SpecialPolicy& policy) {
  lexmill::exact::Stop stop(nullptr, false);
  std::vector<int32_t> ids = tok.encode(text, policy, stop);
  FUZZ_CHECK_MSG(tok.count(text, policy, stop) == ids.size(), printable(text));
  lexmill::exact::Session session;
  std::vector<int32_t> twice;
  tok.encode(text, policy, twice, session, stop);
  tok.encode(text, policy, twice, session, stop);
  FUZZ_CHECK(twice.size() == 2 * ids.size());
  FUZZ_CHECK(std::equal(ids.begin(), ids.end(), twice.begin()));
  FUZZ_CHECK(std::equal(ids.begin(), ids.end(), twice.begin() + static_cast<long>(ids.size())));
  return ids;
}

}  // namespace lexmill_fuzz
