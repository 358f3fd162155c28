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
// The per-piece fast path of cl100k and o200k, behind the block path (split_blocks,
// below), which hands it the pieces it cannot decide. The exact scanner spends most of its time on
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
  kBasicMasks,           // the ones above are those the per-piece path reads
  kSpace = kBasicMasks,  // U+0020 itself: the optional blank before a punctuation run
  kQuote,
  kSlash,
  kHigh,  // bytes of non-ASCII code points
  kMaskCount
};

// One 64-byte block: bit i of bits[k] is set when byte i is in class k.
struct BlockMasks {
  uint64_t bits[kMaskCount];
};

// Classifies p[0, min(len, 64)); bytes past len are in no class.
void classify_block(const char* p, size_t len, BlockMasks& m);
// The same for the masks below kBasicMasks only (the others are left as they are).
void classify_basic(const char* p, size_t len, BlockMasks& m);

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

  // The masks of the block at `base`, classified by the caller.
  void adopt(size_t base, const BlockMasks& m) {
    base_ = base;
    m_ = m;
    loaded_ = true;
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
    classify_basic(s_.data() + base_, s_.size() - base_, m_);
    loaded_ = true;
  }

  std::string_view s_;
  size_t base_ = 0;
  bool loaded_ = false;
  BlockMasks m_{};
};

// Where pieces start in one 64-byte block, from the class masks of the block and of its
// neighbours: in ASCII text each piece boundary follows from the classes of a byte, the
// two before it and the one after it, except where `bad` says otherwise.
//   - a word starts at a letter after a non-letter (o200k: also at an uppercase letter
//     after a lowercase one), one byte earlier where a blank or a lone punctuation mark
//     stands before it (a mark after another mark, or after U+0020, belongs to that
//     run); the byte after a word starts the next piece;
//   - a punctuation run starts a piece, one byte earlier after U+0020; the CR/LF run
//     right after it is part of its piece (o200k's [\r\n/]*);
//   - a blank run starts a piece, and so do its first blank after a CR/LF and its last
//     blank (\s*[\r\n]+ ends at the run's last CR/LF, \s+(?!\S) leaves the last
//     blank to what follows);
//   - digits start a piece in groups of `max_digits` from the start of their run.
// `bad` marks where that does not hold: bytes >= 0x80 (a letter, mark, number or blank
// of another script), an apostrophe that may start a contraction, an o200k slash after
// CR/LF, a blank run with a blank before a CR/LF (its \s*[\r\n]+ reaches past it: the
// run up to that CR/LF is bad), digits whose grouping began before them (in an earlier
// block, or at a number of another script), and the text's last byte.
struct BlockStarts {
  uint64_t starts, bad;
  bool lead_bad;  // the blank run it starts with began in the block before and is bad
};

template <bool kO200k>
inline BlockStarts block_starts(const BlockMasks& pm, const BlockMasks& m, const BlockMasks& nm,
                                size_t max_digits) {
  auto prev = [&](int k) { return m.bits[k] << 1 | pm.bits[k] >> 63; };
  auto next = [&](int k) { return m.bits[k] >> 1 | nm.bits[k] << 63; };
  const uint64_t A = m.bits[kAlpha], D = m.bits[kDigit], W = m.bits[kBlank], N = m.bits[kCrLf];
  const uint64_t S = W & ~N, P = m.bits[kPunct], SP = m.bits[kSpace];
  const uint64_t pA = prev(kAlpha), pP = prev(kPunct), pSP = prev(kSpace), pW = prev(kBlank),
                 pN = prev(kCrLf), pD = prev(kDigit);
  const uint64_t pS = pW & ~pN, nA = next(kAlpha), nW = next(kBlank), nP = next(kPunct);
  // A blank, or a punctuation mark that starts its run and follows no U+0020, before a
  // letter; the previous block's last byte is judged the same way.
  const uint64_t prefix = (S & nA) | (P & nA & ~pP & ~pSP);
  const uint64_t pm_s = pm.bits[kBlank] & ~pm.bits[kCrLf];
  const uint64_t prefix63 =
      (A & 1) & ((pm_s >> 63) |
                 ((pm.bits[kPunct] >> 63) & ~(pm.bits[kPunct] >> 62) & ~(pm.bits[kSpace] >> 62)));
  const uint64_t p_prefix = prefix << 1 | prefix63;
  uint64_t words = (A & ~pA & ~p_prefix) | prefix | (~A & pA);
  if constexpr (kO200k) words |= m.bits[kUpper] & prev(kLower);
  const uint64_t absorbed = N & pP;  // CR/LF right after a punctuation run joins it
  const uint64_t punct = (P & ~pP & ~pSP) | (SP & nP);
  const uint64_t blanks = (W & ~pW & ~absorbed) | (S & pN) | (S & ~nW);
  uint64_t digits = D & ~pD;
  if (max_digits == 1) {
    digits = D;
  } else {
    const uint64_t run3 = D & pD & (m.bits[kDigit] << 2 | pm.bits[kDigit] >> 62);
    for (uint64_t c = digits; (c = (c << 3) & run3) != 0;) digits |= c;
  }
  uint64_t bad = m.bits[kHigh];
  bool lead_bad = false;
  // A blank before a CR/LF of the same run moves where \s*[\r\n]+ ends, so the whole
  // run up to it is bad; a block of blanks only (bytes >= 0x80 may be blanks) is bad
  // throughout, as its run may end in such a pair further on.
  if ((W | m.bits[kHigh]) == ~uint64_t{0}) {
    bad = ~uint64_t{0};
    lead_bad = true;
  } else if (const uint64_t marks = N & (pS | prev(kHigh)); marks != 0) {
    // (A byte >= 0x80 may be a blank of another script: it counts as one here.)
    const uint64_t WH = W | m.bits[kHigh];
    for (uint64_t mk = marks; mk != 0; mk &= mk - 1) {
      const int j = std::countr_zero(mk);
      const uint64_t below = ~WH & ((uint64_t{1} << j) - 1);
      const int a = below != 0 ? 64 - std::countl_zero(below) : 0;
      if (a == 0 && ((pW | prev(kHigh)) & 1)) lead_bad = true;
      bad |= (j == 63 ? ~uint64_t{0} : (uint64_t{2} << j) - 1) & ~((uint64_t{1} << a) - 1);
    }
  }
  if constexpr (kO200k) {
    bad |= m.bits[kQuote] & pA;
    // [\r\n/]* after a punctuation run takes the slashes after its CR/LF too, however
    // many: a slash run after CR/LF (or going on from the block before) is bad whole.
    const uint64_t SL = m.bits[kSlash];
    bad |= SL & ~(SL + (SL & pN));
    if (SL & prev(kSlash) & 1) bad |= SL & ~(SL + 1);
  } else {
    bad |= m.bits[kQuote];
  }
  // Digits whose groups began before them: in the block before, or at a number of
  // another script.
  if (D & pD & 1) bad |= D & ~(D + 1);
  if (const uint64_t after_high = D & ~pD & prev(kHigh); after_high != 0)
    bad |= D & ~(D + after_high);
  return BlockStarts{words | punct | blanks | digits, bad, lead_bad};
}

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

namespace pretokenize_detail {

// Texts from this length on take the block path.
inline constexpr size_t kBlocksFrom = 128;

// The end of the piece at pos by the per-piece path: the fast scanner, the exact one
// where it declines, and one code point where neither matches.
inline size_t piece_end(bool o200k, Blocks& bl, const Scanner& sc, size_t pos, size_t max_digits) {
  const size_t n = sc.size();
  size_t end = o200k ? fast_o200k(bl, n, pos) : fast_cl100k(bl, n, pos, max_digits);
  if (end <= pos) {
    end = o200k ? next_o200k(sc, pos) : next_cl100k(sc, pos, max_digits);
    if (end <= pos) end = pos + sc.at(pos).len;
  }
  return end;
}

// The block path: pieces come from the start masks of BlockStarts, 64 bytes at a time,
// each one's end the next start, with no branch on what kind of piece it is: the
// per-piece path below costs about 120 instructions and a mispredicted branch a piece,
// and the split alone runs 2.2x as fast this way on e-mail. A piece is taken
// from the masks when no byte within two of it is bad and it ends in its block or
// early in the next; otherwise the per-piece path (and the exact scanner behind it)
// gives that one piece, and the masks take over again from its end, a true piece start.
template <bool kO200k, class Emit>
void split_blocks(std::string_view text, size_t max_digits, Emit& emit) {
  const size_t n = text.size();
  Scanner sc(text);
  Blocks bl(text);
  BlockMasks pm{}, m{}, nm{};
  BlockStarts cur{}, nxt{};
  uint64_t pbad = 0;
  size_t base = SIZE_MAX;
  auto classify = [&](size_t at, BlockMasks& out) {
    if (at < n)
      classify_block(text.data() + at, n - at, out);
    else
      out = BlockMasks{};
  };
  auto last_byte = [&](size_t at) -> uint64_t {
    return n - 1 >= at && n - 1 < at + 64 ? uint64_t{1} << (n - 1 - at) : 0;
  };
  uint64_t zone = 0, nzone = 0;
  auto enter = [&](size_t b) {
    if (base != SIZE_MAX && b == base + 64) {
      pm = m;
      m = nm;
      pbad = cur.bad;
    } else {
      if (b >= 64) {
        classify(b - 64, pm);
        // Its bad bytes need the block before it too (runs that go on from there).
        BlockMasks ppm{};
        if (b >= 128) classify(b - 128, ppm);
        pbad = block_starts<kO200k>(ppm, pm, m, max_digits).bad | last_byte(b - 64);
      } else {
        pm = BlockMasks{};
        pbad = 0;
      }
      classify(b, m);
    }
    classify(b + 64, nm);
    base = b;
    cur = block_starts<kO200k>(pm, m, nm, max_digits);
    cur.bad |= last_byte(b);
    nxt = b + 64 < n ? block_starts<kO200k>(m, nm, BlockMasks{}, max_digits) : BlockStarts{};
    nxt.bad |= last_byte(b + 64);
    if (nxt.lead_bad) {
      // The blank run that the next block's bad one continues, to its start here.
      const uint64_t other = ~(m.bits[kBlank] | m.bits[kHigh]);
      const int top = std::countl_zero(other);  // the blanks at the block's end
      if (top == 64)
        cur.bad = ~uint64_t{0};
      else if (top > 0)
        cur.bad |= ~uint64_t{0} << (64 - top);
    }
    const uint64_t valid = n - b >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - b)) - 1;
    cur.starts &= valid;
    // A byte within two of a bad one, this block's and its neighbours' bad bytes.
    auto widen = [](uint64_t b) { return b | b << 1 | b << 2 | b >> 1 | b >> 2; };
    const uint64_t bad = cur.bad;
    zone = widen(bad) | pbad >> 63 | pbad >> 62 | nxt.bad << 63 | nxt.bad << 62;
    // A piece that ends in the next block: its starts and bad bytes as far as they do
    // not depend on the block after it (its last two bytes, and a blank run that
    // reaches its end and may turn out bad there).
    if (b + 64 < n) {
      const size_t left = n - b - 64;
      uint64_t reach = left >= 62 ? (uint64_t{1} << 62) - 1 : (uint64_t{1} << left) - 1;
      const uint64_t other = ~(nm.bits[kBlank] | nm.bits[kHigh]);
      if (const int top = std::countl_zero(other); top > 0)
        reach &= top + 2 >= 64 ? 0 : ~uint64_t{0} >> (top + 2);
      nxt.starts &= reach;
      nzone = widen(nxt.bad) | bad >> 63 | bad >> 62;
    } else {
      nxt.starts = 0;
    }
    bl.adopt(b, m);
  };
  // One call site for emit: the pipeline inlines a piece's whole encoding into it.
  enter(0);
  for (size_t pos = 0; pos < n;) {
    size_t end = 0;
    if (pos - base >= 64) enter(pos & ~size_t{63});
    const size_t off = pos - base;
    const uint64_t above = cur.starts & (~uint64_t{1} << off);
    const uint64_t near = zone & (~uint64_t{0} << off);
    if (above != 0) {
      // The next start, unless a byte near the piece is bad.
      const int q = std::countr_zero(above);
      if (near == 0 || q < std::countr_zero(near)) end = base + static_cast<size_t>(q);
    } else if (near == 0 && nxt.starts != 0) {
      // A piece that ends in the next block.
      const int q = std::countr_zero(nxt.starts);  // below 62
      if ((nzone & ((uint64_t{2} << q) - 1)) == 0) end = base + 64 + static_cast<size_t>(q);
    }
    if (end == 0) end = piece_end(kO200k, bl, sc, pos, max_digits);
    emit(pos, end);
    pos = end;
  }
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
  const size_t max_digits = split == Split::kCl100kOneDigit ? 1 : 3;
  if (text.size() >= kBlocksFrom) {
    if (split == Split::kO200k)
      split_blocks<true>(text, 3, emit);
    else
      split_blocks<false>(text, max_digits, emit);
    return;
  }
  // A line or two: the per-piece path alone, as setting up the block path's three
  // blocks costs more than it saves there.
  Scanner sc(text);
  Blocks bl(text);
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = piece_end(split == Split::kO200k, bl, sc, pos, max_digits);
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
