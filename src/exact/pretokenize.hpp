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

#include <array>
#include <bit>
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

// The exact scanner over the whole text: one alternative search per piece. It is the
// fast path's fallback and the reference it is tested against (lexmill._testing).
template <class Emit>
void scan_exact(Split split, std::string_view text, Emit&& emit) {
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

// ---------------------------------------------------------------------------------------
// The fast path of cl100k and o200k. The exact scanner spends most of its time on
// branches it mispredicts (about two per byte of e-mail in a profile), deciding which
// alternative a byte continues. Almost every piece of real text is an ASCII word,
// number, punctuation run or blank run, whose end is the first byte outside one class:
// the bytes are classified 64 at a time into one bit mask per class (SSE2 where the
// target has it, a table otherwise) and a run's end is a count of trailing zeros. A
// piece is handed to the exact scanner whenever its outcome could depend on what the
// fast path does not model: a byte >= 0x80 inside it or right after it (a letter, mark,
// number or blank of another script), an apostrophe where a contraction may start, and
// blank runs that cross a block. The exact scanner then gives that one piece and the
// fast path resumes after it; tests/test_pretokenize_fast.py and
// fuzz_exact_pretokenize_fast check that the two give the same pieces everywhere else.

// One class bit per ASCII byte, as the Unicode tables class them (tested against
// them byte by byte): letters by case, digits, White_Space split into CR/LF and the
// rest, and everything else ASCII ([^\s\p{L}\p{N}]). Bytes >= 0x80 get kClassHigh.
inline constexpr uint8_t kClassUpper = 1, kClassLower = 2, kClassDigit = 4, kClassSpace = 8,
                         kClassCrLf = 16, kClassPunct = 32, kClassHigh = 64;

inline constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    uint8_t c = kClassPunct;
    if (b >= 0x80)
      c = kClassHigh;
    else if (b >= 'A' && b <= 'Z')
      c = kClassUpper;
    else if (b >= 'a' && b <= 'z')
      c = kClassLower;
    else if (b >= '0' && b <= '9')
      c = kClassDigit;
    else if (b == '\r' || b == '\n')
      c = kClassCrLf;
    else if (b == ' ' || (b >= '\t' && b <= '\r'))
      c = kClassSpace;
    t[static_cast<size_t>(b)] = c;
  }
  return t;
}();

enum MaskKind : int {
  kUpper,
  kLower,
  kAlpha,
  kDigit,
  kBlank,
  kCrLf,
  kCrLfSlash,
  kPunct,
  kMaskCount
};

// One 64-byte block: bit i of bits[k] is set when byte i is in class k.
struct BlockMasks {
  uint64_t bits[kMaskCount];
};

// Classifies p[0, min(len, 64)); bytes past len are in no class.
void classify_block(const char* p, size_t len, BlockMasks& m);

class Blocks {
 public:
  explicit Blocks(std::string_view text) : s_(text) {}

  uint8_t cls(size_t pos) const { return kByteClass[static_cast<unsigned char>(s_[pos])]; }
  char s_at(size_t pos) const { return s_[pos]; }

  // End of the run of bytes of class `k` from pos.
  size_t run_end(size_t pos, MaskKind k) {
    const size_t n = s_.size();
    while (pos < n) {
      load(pos);
      const uint64_t stop = ~m_.bits[k] >> (pos - base_);
      if (stop != 0) return pos + static_cast<size_t>(std::countr_zero(stop));
      pos = base_ + 64;
    }
    return n;
  }

  // Where the last CR or LF of [b, e) ends, or 0; both in one block, else nullopt.
  std::optional<size_t> last_crlf_end(size_t b, size_t e) {
    if (b >> 6 != (e - 1) >> 6) return std::nullopt;
    load(b);
    const size_t off = b - base_, len = e - b;
    uint64_t m = m_.bits[kCrLf] >> off;
    if (len < 64) m &= (uint64_t{1} << len) - 1;
    if (m == 0) return size_t{0};
    return b + static_cast<size_t>(64 - std::countl_zero(m));
  }

 private:
  void load(size_t pos) {
    if (pos - base_ < 64 && loaded_) return;
    base_ = pos & ~size_t{63};
    classify_block(s_.data() + base_, s_.size() - base_, m_);
    loaded_ = true;
  }

  std::string_view s_;
  size_t base_ = 0;
  bool loaded_ = false;
  BlockMasks m_{};
};

// The shared non-word tail of both grammars from an ASCII byte that starts no word:
// \p{N}{1,max}, ` ?[^\s\p{L}\p{N}]+[\r\n<extra>]*`, `\s*[\r\n]+`, `\s+(?!\S)`, `\s+`.
// Returns 0 to hand the piece to the exact scanner.
template <MaskKind kTail>
inline size_t fast_rest(Blocks& bl, size_t n, size_t pos, uint8_t c, size_t max_digits) {
  if (c & kClassDigit) {
    size_t p = pos;
    while (p < n && p - pos < max_digits && (bl.cls(p) & kClassDigit)) ++p;
    if (p - pos < max_digits && p < n && (bl.cls(p) & kClassHigh)) return 0;
    return p;
  }
  size_t p = pos;
  if (bl.s_at(pos) == ' ' && pos + 1 < n && (bl.cls(pos + 1) & kClassPunct)) p = pos + 1;
  if (p != pos || (c & kClassPunct)) {
    p = bl.run_end(p, kPunct);
    if (p < n && (bl.cls(p) & kClassHigh)) return 0;
    return bl.run_end(p, kTail);
  }
  // A blank run.
  const size_t e = bl.run_end(pos, kBlank);
  if (e < n && (bl.cls(e) & kClassHigh)) return 0;
  std::optional<size_t> crlf_end = bl.last_crlf_end(pos, e);
  if (!crlf_end) return 0;
  if (*crlf_end != 0) return *crlf_end;
  if (e == n || e - pos == 1) return e;
  return e - 1;  // \s+(?!\S) leaves the last blank to the next piece
}

// One o200k piece from pos, or 0.
inline size_t fast_o200k(Blocks& bl, size_t n, size_t pos) {
  const uint8_t c = bl.cls(pos);
  if (c & kClassHigh) return 0;
  size_t s = pos;
  if (!(c & (kClassUpper | kClassLower))) {
    // [^\r\n\p{L}\p{N}]? before a word: what follows decides.
    if ((c & (kClassSpace | kClassPunct)) && pos + 1 < n) {
      const uint8_t d = bl.cls(pos + 1);
      if (d & kClassHigh) return 0;
      if (d & (kClassUpper | kClassLower)) s = pos + 1;
    }
    if (s == pos) return fast_rest<kCrLfSlash>(bl, n, pos, c, 3);
  }
  // [U]*[W]+ or, failing that, [U]+[W]*: in ASCII both end where the lowercase run after
  // the uppercase run ends (no ASCII letter is in both classes). A contraction may follow.
  const size_t e = bl.run_end(bl.run_end(s, kUpper), kLower);
  if (e < n && ((bl.cls(e) & kClassHigh) || bl.s_at(e) == '\'')) return 0;
  return e;
}

// One cl100k piece from pos (`max_digits` 3, or 1 for the one-digit variant), or 0.
inline size_t fast_cl100k(Blocks& bl, size_t n, size_t pos, size_t max_digits) {
  const uint8_t c = bl.cls(pos);
  if ((c & kClassHigh) || bl.s_at(pos) == '\'') return 0;
  size_t s = pos;
  if (!(c & (kClassUpper | kClassLower))) {
    if ((c & (kClassSpace | kClassPunct)) && pos + 1 < n) {
      const uint8_t d = bl.cls(pos + 1);
      if (d & kClassHigh) return 0;
      if (d & (kClassUpper | kClassLower)) s = pos + 1;
    }
    if (s == pos) return fast_rest<kCrLf>(bl, n, pos, c, max_digits);
  }
  const size_t e = bl.run_end(s, kAlpha);
  if (e < n && (bl.cls(e) & kClassHigh)) return 0;
  return e;
}

}  // namespace pretokenize_detail

// Calls emit(begin, end) (byte offsets into `text`) for every pre-token, in order; the pieces
// cover the text exactly. `text` is valid UTF-8 (a malformed byte becomes a piece of its own
// kind, U+FFFD, and is never read past).
template <class Emit>
void pretokenize(Split split, std::string_view text, Emit&& emit) {
  using namespace pretokenize_detail;
  if (split == Split::kGpt2 || split == Split::kTekken) {
    scan_exact(split, text, emit);
    return;
  }
  Scanner sc(text);
  Blocks bl(text);
  const size_t n = text.size();
  const size_t max_digits = split == Split::kCl100kOneDigit ? 1 : 3;
  size_t pos = 0;
  while (pos < n) {
    size_t end =
        split == Split::kO200k ? fast_o200k(bl, n, pos) : fast_cl100k(bl, n, pos, max_digits);
    if (end <= pos) {
      end = split == Split::kO200k ? next_o200k(sc, pos) : next_cl100k(sc, pos, max_digits);
      if (end <= pos) end = pos + sc.at(pos).len;
    }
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
