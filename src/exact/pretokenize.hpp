// The published split patterns of GPT-2, cl100k (also Llama-3's spelling and Qwen2's
// one-digit variant) and o200k, as hand-written scanners. They give the pieces that the
// peers' backtracking engines (fancy-regex in tiktoken, Oniguruma in tokenizers) give:
// alternatives are tried in order and the first that matches wins with its greedy length.
// Where an alternative would backtrack, the scanner instead remembers, during its one pass
// over a run, the position the backtracking would settle on (the last line break in a
// blank run, the last lowercase-class letter in an uppercase-class run). Every alternative
// scans at most the run that the winning alternative then consumes, or a run the next
// position consumes, so a text costs O(n) whatever it holds. ASCII bytes take a table
// lookup; other code points go through the two-stage Unicode tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "unicode.hpp"
#include "utf8.hpp"

namespace lexmill::exact {

enum class Split : uint8_t { kGpt2, kCl100k, kCl100kOneDigit, kO200k, kTekken };

namespace pretokenize_detail {

using unicode::kLetter;
using unicode::kLowerish;
using unicode::kMark;
using unicode::kNumber;
using unicode::kUpperTitle;
using unicode::kWhiteSpace;

// A code point's class bits, its byte length, and whether it is CR or LF.
struct Char {
  uint16_t props;
  uint8_t len;
  bool crlf;
  char32_t cp;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  size_t size() const { return s_.size(); }

  // Called for nearly every byte: the ASCII case must be inlined wherever the
  // compiler's budget runs out, the rest need not be.
  [[gnu::always_inline]] Char at(size_t pos) const {
    auto b = static_cast<unsigned char>(s_[pos]);
    if (b < 0x80) return Char{unicode::data::kAsciiProps[b], 1, b == '\r' || b == '\n', b};
    return at_multibyte(pos);
  }
  Char at_multibyte(size_t pos) const {
    size_t len = 0;
    char32_t cp = utf8::decode(s_, pos, &len);
    return Char{unicode::props(cp), static_cast<uint8_t>(len), false, cp};
  }

  // End of the run of code points from pos that have any of `bits`.
  size_t run_end(size_t pos, uint16_t bits) const {
    const size_t n = s_.size();
    while (pos < n) {
      auto b = static_cast<unsigned char>(s_[pos]);
      if (b < 0x80) {
        if (!(unicode::data::kAsciiProps[b] & bits)) break;
        ++pos;
        continue;
      }
      Char c = at(pos);
      if (!(c.props & bits)) break;
      pos += c.len;
    }
    return pos;
  }

  // End of the run of code points from pos that are none of \s, \p{L}, \p{N}.
  size_t other_run_end(size_t pos) const {
    const size_t n = s_.size();
    while (pos < n) {
      Char c = at(pos);
      if (c.props & (kWhiteSpace | kLetter | kNumber)) break;
      pos += c.len;
    }
    return pos;
  }

  // End of a case-insensitive contraction ('s 't 're 've 'm 'll 'd) at pos, or pos.
  size_t contraction(size_t pos, bool fold) const {
    if (pos >= s_.size() || s_[pos] != '\'') return pos;
    size_t p = pos + 1;
    char32_t first = letter(p, fold);
    if (first == 0) return pos;
    Char c1 = at(p);
    p += c1.len;
    switch (first) {
      case 's':
      case 't':
      case 'm':
      case 'd':
        return p;
      case 'r':
      case 'v':
        if (letter(p, fold) == 'e') return p + at(p).len;
        return pos;
      case 'l':
        if (letter(p, fold) == 'l') return p + at(p).len;
        return pos;
      default:
        return pos;
    }
  }

  // After a run of blanks starting at pos: where `\s+(?!\S)|\s+` ends. The lookahead version
  // leaves the last blank to the next piece unless the run reaches the end of the text.
  size_t blanks(size_t pos, size_t run_end, size_t last_start) const {
    if (run_end == s_.size() || last_start == pos) return run_end;
    return last_start;
  }

  // The run of blanks from pos: its end, where its last code point starts, and the end of
  // its last CR or LF (or 0 when it has none).
  struct BlankRun {
    size_t end, last_start, crlf_end;
  };
  BlankRun blank_run(size_t pos) const {
    BlankRun r{pos, pos, 0};
    while (r.end < s_.size()) {
      Char c = at(r.end);
      if (!(c.props & kWhiteSpace)) break;
      r.last_start = r.end;
      r.end += c.len;
      if (c.crlf) r.crlf_end = r.end;
    }
    return r;
  }

 private:
  // The code point at p as a contraction letter (simple-folded when `fold`), or 0.
  char32_t letter(size_t p, bool fold) const {
    if (p >= s_.size()) return 0;
    char32_t cp = at(p).cp;
    if (fold) cp = unicode::simple_case_fold(cp);
    return cp < 0x80 ? cp : 0;
  }

  std::string_view s_;
};

inline bool other(const Char& c) { return !(c.props & (kWhiteSpace | kLetter | kNumber)); }
// [^\r\n\p{L}\p{N}]: the optional one-character prefix of a word.
inline bool prefix(const Char& c) { return !c.crlf && !(c.props & (kLetter | kNumber)); }

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
inline size_t next_gpt2(const Scanner& sc, size_t pos) {
  size_t n = sc.size();
  size_t end = sc.contraction(pos, false);
  if (end != pos) return end;
  Char c = sc.at(pos);
  if (c.cp == ' ' && pos + 1 < n) {
    Char d = sc.at(pos + 1);
    if (d.props & kLetter) return sc.run_end(pos + 1, kLetter);
    if (d.props & kNumber) return sc.run_end(pos + 1, kNumber);
    if (other(d)) return sc.other_run_end(pos + 1);
  }
  if (c.props & kLetter) return sc.run_end(pos, kLetter);
  if (c.props & kNumber) return sc.run_end(pos, kNumber);
  if (other(c)) return sc.other_run_end(pos);
  auto run = sc.blank_run(pos);
  return sc.blanks(pos, run.end, run.last_start);
}

// The tail shared by cl100k and o200k:
// ` ?[^\s\p{L}\p{N}]+[\r\n<extra>]*|\s*[\r\n]+|\s+(?!\S)|\s+`.
inline size_t punct_or_blanks(const Scanner& sc, size_t pos, const Char& c, bool slash) {
  size_t n = sc.size();
  size_t p = pos;
  if (c.cp == ' ' && pos + 1 < n && other(sc.at(pos + 1))) p = pos + 1;
  if (p != pos || other(c)) {
    p = sc.other_run_end(p);
    while (p < n) {
      Char d = sc.at(p);
      if (!(d.crlf || (slash && d.cp == '/'))) break;
      p += d.len;
    }
    return p;
  }
  auto run = sc.blank_run(pos);
  if (run.crlf_end != 0) return run.crlf_end;
  return sc.blanks(pos, run.end, run.last_start);
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*
// |\s*[\r\n]+|\s+(?!\S)|\s+  (Qwen2: \p{N} for \p{N}{1,3})
inline size_t next_cl100k(const Scanner& sc, size_t pos, size_t max_digits) {
  size_t n = sc.size();
  size_t end = sc.contraction(pos, true);
  if (end != pos) return end;
  Char c = sc.at(pos);
  if (prefix(c) && pos + c.len < n && (sc.at(pos + c.len).props & kLetter))
    return sc.run_end(pos + c.len, kLetter);
  if (c.props & kLetter) return sc.run_end(pos, kLetter);
  if (c.props & kNumber) {
    size_t p = pos;
    for (size_t k = 0; k < max_digits && p < n; ++k) {
      Char d = sc.at(p);
      if (!(d.props & kNumber)) break;
      p += d.len;
    }
    return p;
  }
  return punct_or_blanks(sc, pos, c, false);
}

// o200k's [U]*[W]+ from s (U: Lu Lt Lm Lo M; W: Ll Lm Lo M) with its optional contraction.
// The greedy [U]* backs off to the last W inside the U run unless the run is followed by W.
inline size_t o200k_lower_word(const Scanner& sc, size_t s) {
  size_t n = sc.size();
  size_t p = s;
  size_t last_w_end = 0;
  while (p < n) {
    Char d = sc.at(p);
    if (!(d.props & kUpperTitle)) break;
    p += d.len;
    if (d.props & kLowerish) last_w_end = p;
  }
  if (p < n && (sc.at(p).props & kLowerish)) return sc.contraction(sc.run_end(p, kLowerish), true);
  if (last_w_end != 0) return sc.contraction(last_w_end, true);
  return s;
}

// o200k's [U]+[W]* from s with its optional contraction, or s.
inline size_t o200k_upper_word(const Scanner& sc, size_t s) {
  size_t p = sc.run_end(s, kUpperTitle);
  if (p == s) return s;
  return sc.contraction(sc.run_end(p, kLowerish), true);
}

inline size_t next_o200k(const Scanner& sc, size_t pos) {
  constexpr uint16_t kWord = kUpperTitle | kLowerish;
  size_t n = sc.size();
  Char c = sc.at(pos);
  // The word alternatives, each first with the optional prefix and then without; attempts
  // whose first body character is no word character are skipped, as they fail at once.
  bool pre = prefix(c) && pos + c.len < n && (sc.at(pos + c.len).props & kWord);
  bool self = c.props & kWord;
  if (pre) {
    size_t end = o200k_lower_word(sc, pos + c.len);
    if (end != pos + c.len) return end;
  }
  if (self) {
    size_t end = o200k_lower_word(sc, pos);
    if (end != pos) return end;
  }
  if (pre) {
    size_t end = o200k_upper_word(sc, pos + c.len);
    if (end != pos + c.len) return end;
  }
  if (self) {
    size_t end = o200k_upper_word(sc, pos);
    if (end != pos) return end;
  }
  if (c.props & kNumber) {
    size_t p = pos;
    for (size_t k = 0; k < 3 && p < n; ++k) {
      Char d = sc.at(p);
      if (!(d.props & kNumber)) break;
      p += d.len;
    }
    return p;
  }
  return punct_or_blanks(sc, pos, c, true);
}

// Tekken (Mistral NeMo and later): o200k's shape without the contraction endings and with
// one-digit numbers. Its own word scanners rather than o200k's behind a flag: no branch on
// the grammar inside the loops that every letter goes through.
// [U]*[W]+: the greedy [U]* backs off to the last W inside the U run unless W follows it.
inline size_t tekken_lower_word(const Scanner& sc, size_t s) {
  size_t n = sc.size();
  size_t p = s;
  size_t last_w_end = 0;
  while (p < n) {
    Char d = sc.at(p);
    if (!(d.props & kUpperTitle)) break;
    p += d.len;
    if (d.props & kLowerish) last_w_end = p;
  }
  if (p < n && (sc.at(p).props & kLowerish)) return sc.run_end(p, kLowerish);
  if (last_w_end != 0) return last_w_end;
  return s;
}

// [U]+[W]*, or s.
inline size_t tekken_upper_word(const Scanner& sc, size_t s) {
  size_t p = sc.run_end(s, kUpperTitle);
  if (p == s) return s;
  return sc.run_end(p, kLowerish);
}

// [^\r\n\p{L}\p{N}]?[U]*[W]+|[^\r\n\p{L}\p{N}]?[U]+[W]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*
// |\s*[\r\n]+|\s+(?!\S)|\s+
inline size_t next_tekken(const Scanner& sc, size_t pos) {
  constexpr uint16_t kWord = kUpperTitle | kLowerish;
  size_t n = sc.size();
  Char c = sc.at(pos);
  bool pre = prefix(c) && pos + c.len < n && (sc.at(pos + c.len).props & kWord);
  bool self = c.props & kWord;
  if (pre) {
    size_t end = tekken_lower_word(sc, pos + c.len);
    if (end != pos + c.len) return end;
  }
  if (self) {
    size_t end = tekken_lower_word(sc, pos);
    if (end != pos) return end;
  }
  if (pre) {
    size_t end = tekken_upper_word(sc, pos + c.len);
    if (end != pos + c.len) return end;
  }
  if (self) {
    size_t end = tekken_upper_word(sc, pos);
    if (end != pos) return end;
  }
  if (c.props & kNumber) return pos + c.len;
  return punct_or_blanks(sc, pos, c, true);
}

}  // namespace pretokenize_detail

// Calls emit(begin, end) (byte offsets into `text`) for every pre-token, in order; the pieces
// cover the text exactly. `text` is valid UTF-8 (a malformed byte becomes a piece of its own
// kind, U+FFFD, and is never read past).
template <class Emit>
void pretokenize(Split split, std::string_view text, Emit&& emit) {
  using namespace pretokenize_detail;
  Scanner sc(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end;
    switch (split) {
      case Split::kGpt2:
        end = next_gpt2(sc, pos);
        break;
      case Split::kCl100k:
        end = next_cl100k(sc, pos, 3);
        break;
      case Split::kCl100kOneDigit:
        end = next_cl100k(sc, pos, 1);
        break;
      case Split::kTekken:
        end = next_tekken(sc, pos);
        break;
      case Split::kO200k:
      default:
        end = next_o200k(sc, pos);
        break;
    }
    if (end <= pos) end = pos + sc.at(pos).len;  // every code point is some alternative's
    emit(pos, end);
    pos = end;
  }
}

// The split grammars are the engine's: callers name one (or pass a regex, which
// must spell one of these exactly). pretokenize.cpp holds each grammar's regex
// and names, once.

// The regex that the split runs, as tiktoken's pat_str and tokenizers' Split spell it.
std::string_view pattern_of(Split split);

// The name that the test module and the Python layer use (gpt2, cl100k,
// cl100k_one_digit, o200k, tekken).
std::string_view name_of(Split split);

// The split that a regex string spells, or nullopt: the caller refuses what it
// cannot run exactly.
std::optional<Split> split_from_pattern(std::string_view regex);

// The split of a named tiktoken encoding (gpt2, r50k_base, p50k_base, p50k_edit,
// cl100k_base, o200k_base, o200k_harmony), or nullopt.
std::optional<Split> split_for_encoding(std::string_view name);

// The split of a name that name_of gives, or nullopt.
std::optional<Split> split_from_name(std::string_view name);

}  // namespace lexmill::exact
