// UTF-8 from the fixed-width code units a Python str keeps (one, two or four
// bytes a code point). The interpreter's own conversion caches its result in
// the str for the str's life, which doubles the memory of every large text a
// tokenizer is given, and runs on the calling thread a code point at a time:
// for a 4 MB text, 4 ms before any token is looked at. Here the size comes
// first from one pass the compiler vectorizes, then the bytes, ASCII runs 16
// code units at a time; slices of a long text can be written on threads, each
// at its own offset.
//
// Surrogate code points have no UTF-8; a text holding one is the caller's
// (it is rare, and needs the interpreter's own error handling).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lexmill::transcode {

// The UTF-8 length of [s, s + n); `surrogate` is set when a code unit is one.
template <class C>
size_t utf8_size(const C* s, size_t n, bool& surrogate) {
  size_t extra = 0;
  uint32_t lone = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = s[i];
    extra += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    lone |= static_cast<uint32_t>(c - 0xD800u < 0x800u);
  }
  surrogate = lone != 0;
  return n + extra;
}

// Writes the UTF-8 of [s, s + n), which holds no surrogate, at `out`; returns
// the end.
template <class C>
char* write_utf8(const C* s, size_t n, char* out) {
  size_t i = 0;
  while (i < n) {
    // ASCII in blocks: one OR over the block decides, then a narrowing copy.
    while (i + 16 <= n) {
      uint32_t any = 0;
      for (size_t k = 0; k < 16; ++k) any |= s[i + k];
      if (any >= 0x80) break;
      for (size_t k = 0; k < 16; ++k) out[k] = static_cast<char>(s[i + k]);
      i += 16;
      out += 16;
    }
    // Then code point by code point up to the next block that may be ASCII.
    const size_t stop = i + 16 <= n ? i + 16 : n;
    for (; i < stop; ++i) {
      const uint32_t c = s[i];
      if (c < 0x80) {
        *out++ = static_cast<char>(c);
      } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | c >> 6);
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | c >> 12);
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *out++ = static_cast<char>(0xF0 | c >> 18);
        *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  return out;
}

}  // namespace lexmill::transcode
