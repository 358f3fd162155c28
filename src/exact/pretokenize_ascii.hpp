// Temporary ASCII pre-tokeniser with the interface of the Unicode-exact one
// (pretokenize.hpp), so that the engine can be built and tested before the
// Unicode tables land. Bytes from 0x80 up count as lower-case letters, which
// is exact for ASCII text only. Used only when pretokenize.hpp is absent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lexmill::exact {

// Cuts a text into consecutive byte ranges under one of four split grammars. Each byte is looked
// up in a class table built at compile time, and the main loop takes the first alternative that
// matches at the current position, emits its range and resumes where it ended. Contractions, class
// runs and whitespace have helpers that the branches share. A caller holding a regex string first
// maps it to a grammar, which succeeds only on an identical spelling.
enum class Split { kGpt2, kCl100k, kCl100kOneDigit, kO200k };

namespace ascii_detail {

enum : uint8_t { kUpper = 1, kLower = 2, kDigit = 4, kSpace = 8, kNewline = 16, kOther = 32 };

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    // CR and LF carry two bits, so a whitespace run passes through them while the newline rules
    // can still pick them out.
    if (b == '\r' || b == '\n')
      t[b] = kSpace | kNewline;
    else if (b == '\t' || b == '\v' || b == '\f' || b == ' ')
      t[b] = kSpace;
    else if (b >= 'A' && b <= 'Z')
      t[b] = kUpper;
    else if (b >= 'a' && b <= 'z')
      t[b] = kLower;
    else if (b >= '0' && b <= '9')
      t[b] = kDigit;
    else if (b >= 0x80)
      t[b] = kLower;
    else
      t[b] = kOther;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kClass = make_classes();
constexpr uint8_t kLetter = kUpper | kLower;

// Length of a contraction ('s 't 're 've 'm 'll 'd) at i, or 0.
inline size_t contraction(const unsigned char* s, size_t n, size_t i, bool fold) {
  // With `fold` unset only lower-case letters count: "'S" is a contraction for cl100k but not for
  // gpt2.
  if (i + 1 >= n || s[i] != '\'') return 0;
  auto low = [&](unsigned char c) { return fold && c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const int c = low(s[i + 1]);
  if (c == 's' || c == 't' || c == 'm' || c == 'd') return 2;
  if (i + 2 >= n) return 0;
  const int d = low(s[i + 2]);
  if ((c == 'r' && d == 'e') || (c == 'v' && d == 'e') || (c == 'l' && d == 'l')) return 3;
  return 0;
}

}  // namespace ascii_detail

template <class Emit>
void pretokenize(Split split, std::string_view text, Emit&& emit) {
  using namespace ascii_detail;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Past the end the class is 0, which matches no mask, so looking at i + 1 needs no bounds check.
  auto cls = [&](size_t i) -> uint8_t { return i < n ? kClass[s[i]] : 0; };
  auto run = [&](size_t i, uint8_t mask) {
    while (i < n && (kClass[s[i]] & mask)) ++i;
    return i;
  };
  // Whitespace at i that no earlier alternative took.
  auto spaces = [&](size_t i, bool newline_rule) {
    const size_t j = run(i, kSpace);
    if (newline_rule) {
      size_t last = j;
      for (size_t k = i; k < j; ++k)
        if (kClass[s[k]] & kNewline) last = k;
      // The piece ends after the last line break of the run: in "a \n  b" the whitespace from 1
      // gives " \n", and the two blanks are left for the next round.
      if (last != j) return last + 1;
    }
    // A run of several blanks before more text gives up its last one, so that it can lead the next
    // piece: "  a" becomes " " and " a".
    if (j == n || j - i == 1) return j;
    return j - 1;
  };
  size_t i = 0;
  while (i < n) {
    const uint8_t c = cls(i);
    size_t end;
    if (split == Split::kGpt2) {
      const size_t con = contraction(s, n, i, false);
      const size_t k = s[i] == ' ' && i + 1 < n && !(cls(i + 1) & kSpace) ? i + 1 : i;
      if (con)
        end = i + con;
      else if (cls(k) & kLetter)
        end = run(k, kLetter);
      else if (cls(k) & kDigit)
        end = run(k, kDigit);
      else if (cls(k) & kOther)
        end = run(k, kOther);
      else
        end = spaces(i, false);
    } else if (split == Split::kO200k) {
      // One blank, tab or punctuation byte may lead a word, but not a line break: "(hello" is one
      // piece.
      const size_t k =
          (c & (kSpace | kOther)) && !(c & kNewline) && (cls(i + 1) & kLetter) ? i + 1 : i;
      if (cls(k) & kLetter) {
        const size_t u = run(k, kUpper);
        // Capitals followed by small letters form one word, so "HELLOworld" stays whole, while
        // "helloWorld" splits before the W.
        end = (cls(u) & kLower) ? run(u, kLower) : u;
        // The contraction is part of the word here, so "don't" is one piece; the cl100k branch
        // gives "don" and "'t".
        end += contraction(s, n, end, true);
      } else if (c & kDigit) {
        end = i + 1;
        while (end < n && end - i < 3 && (cls(end) & kDigit)) ++end;
      } else if ((c & kOther) || (s[i] == ' ' && (cls(i + 1) & kOther))) {
        end = run(c & kOther ? i : i + 1, kOther);
        while (end < n && ((cls(end) & kNewline) || s[end] == '/')) ++end;
      } else {
        end = spaces(i, true);
      }
    } else {
      // Tested before the word rule, which would otherwise take the apostrophe as a prefix and
      // swallow all of "'sand" instead of "'s".
      const size_t con = contraction(s, n, i, true);
      const size_t k =
          (c & (kSpace | kOther)) && !(c & kNewline) && (cls(i + 1) & kLetter) ? i + 1 : i;
      if (con) {
        end = i + con;
      } else if (cls(k) & kLetter) {
        end = run(k, kLetter);
      } else if (c & kDigit) {
        // "12345" gives "123" and "45" with a limit of three, and five pieces with a limit of one.
        const size_t most = split == Split::kCl100k ? 3 : 1;
        end = i + 1;
        while (end < n && end - i < most && (cls(end) & kDigit)) ++end;
      } else if ((c & kOther) || (s[i] == ' ' && (cls(i + 1) & kOther))) {
        end = run(c & kOther ? i : i + 1, kOther);
        end = run(end, kNewline);
      } else {
        end = spaces(i, true);
      }
    }
    // Every byte has a class and every branch takes at least one byte, so `end` is past `i` and
    // the loop ends.
    emit(i, end);
    i = end;
  }
}

inline std::optional<Split> split_from_pattern(std::string_view regex) {
  constexpr std::string_view kGpt2 =
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
  constexpr std::string_view kCl100k =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  constexpr std::string_view kCl100kOneDigit =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  constexpr std::string_view kO200k =
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  if (regex == kGpt2) return Split::kGpt2;
  if (regex == kCl100k) return Split::kCl100k;
  if (regex == kCl100kOneDigit) return Split::kCl100kOneDigit;
  if (regex == kO200k) return Split::kO200k;
  return std::nullopt;
}

}  // namespace lexmill::exact
