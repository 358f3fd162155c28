// UTF-8 from the fixed-width code units a Python str keeps (one, two or four
// bytes a code point). The interpreter's own conversion caches its result in
// the str for the str's life, which doubles the memory of every large text a
// tokenizer is given, and runs on the calling thread a code point at a time:
// for a 4 MB text, 4 ms before any token is looked at. Here the size comes
// first from one pass the compiler vectorizes, then the bytes, ASCII runs 16
// code units at a time; the parts of a long text are written by the threads
// that encode them.
//
// Surrogate code points have no UTF-8; a text holding one is the caller's
// (it is rare, and needs the interpreter's own error handling).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lexmill::transcode {

#if defined(__SSE2__)
// Whether a vector is all zero bits, with SSE2 alone.
inline bool all_zero(__m128i v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}
#endif

// The UTF-8 length of [s, s + n); `surrogate` is set when a code unit is one.
// Counted in blocks into lanes as narrow as the code units: the vectorized loop
// then handles eight or sixteen units a step instead of two.
template <class C>
size_t utf8_size(const C* s, size_t n, bool& surrogate) {
  using Lane = std::conditional_t<sizeof(C) == 4, uint32_t, uint16_t>;
  constexpr size_t kBlock = 8192;  // 3 * kBlock fits a lane
  size_t extra = 0;
  Lane lone = 0;
  for (size_t at = 0; at < n; at += kBlock) {
    const size_t end = std::min(n, at + kBlock);
    Lane block = 0;
    for (size_t i = at; i < end; ++i) {
      const Lane c = s[i];
      block += static_cast<Lane>((c >= 0x80) + (c >= 0x800));
      if constexpr (sizeof(C) == 4) block += static_cast<Lane>(c >= 0x10000);
      if constexpr (sizeof(C) > 1)
        lone |= static_cast<Lane>(static_cast<Lane>(c - 0xD800u) < 0x800u);
    }
    extra += block;
  }
  surrogate = lone != 0;
  return n + extra;
}

// Writes 16 code units as 16 bytes if all of them are ASCII.
template <class C>
bool ascii_block(const C* s, char* out) {
#if defined(__SSE2__)
  if constexpr (sizeof(C) == 1) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    if (_mm_movemask_epi8(a) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    return true;
  } else if constexpr (sizeof(C) == 2) {
    const auto* v = reinterpret_cast<const __m128i*>(s);
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    if (!all_zero(_mm_and_si128(_mm_or_si128(a, b), high))) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
    return true;
  } else {
    const auto* v = reinterpret_cast<const __m128i*>(s);
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    const __m128i c = _mm_loadu_si128(v + 2), d = _mm_loadu_si128(v + 3);
    const __m128i high = _mm_set1_epi32(~0x7F);
    const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (!all_zero(_mm_and_si128(any, high))) return false;
    const __m128i lo = _mm_packs_epi32(a, b), hi = _mm_packs_epi32(c, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
    return true;
  }
#else
  C any = 0;
  for (size_t k = 0; k < 16; ++k) any |= s[k];
  if (any >= 0x80) return false;
  for (size_t k = 0; k < 16; ++k) out[k] = static_cast<char>(s[k]);
  return true;
#endif
}

// Writes the UTF-8 of [s, s + n), which holds no surrogate, at `out`; returns
// the end.
template <class C>
char* write_utf8(const C* s, size_t n, char* out) {
  size_t i = 0;
  while (i < n) {
    // ASCII in blocks of 16: one test over the block decides, then a narrowing copy.
    while (i + 16 <= n && ascii_block(s + i, out)) {
      i += 16;
      out += 16;
    }
    // Then code point by code point, for up to a block, until ASCII resumes.
    const size_t stop = i + 16 <= n ? i + 16 : n;
    for (bool wide = false; i < stop; ++i) {
      const uint32_t c = s[i];
      if (c < 0x80) {
        if (wide) break;
        *out++ = static_cast<char>(c);
        continue;
      }
      wide = true;
      if (c < 0x800) {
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
