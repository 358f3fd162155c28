// Where a text can be cut so that the counts of the two halves add up to the
// count of the whole. Counting a huge input in pieces needs such places, and
// whether a place is one depends on the pipeline, so the rule is the
// tokenizer's own rather than the caller's guess.
//
// The candidate is the one place every split grammar agrees on: right after a
// line feed that follows a visible character, before an ASCII letter or digit
// (optionally led by one blank). There the line feed ends a pre-token in the
// whole text as in the first half, and the word after it cannot join anything
// before it; NFC and BERT's normaliser never reach across a line feed. What
// can still reach across it is named here and checked, conservatively:
//   - a prefix blank put before the whole text (ByteLevel add_prefix_space
//     without a Split) would also be put before the second half, unless that
//     half already starts with a blank;
//   - an added token that contains the line feed may span the cut;
//   - an lstrip token at the start of the second half strips the line feed
//     in the whole text, an rstrip token before the cut strips the blank after
//     it, and a single_word token ending with the line feed sees the word
//     after it only in the whole text;
//   - a token matched after normalisation is compared with the raw text only
//     where that is safe; otherwise the pipeline has no cut at all.
// A pipeline without any pre-token split (ByteLevel without its regex, no
// Split) keeps the whole text one piece and has no cut either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "added_vocabulary.hpp"

namespace lexmill::exact {

class CutRule {
 public:
  // How added tokens marked `normalized` are matched.
  enum class Normalizer : uint8_t { kNone, kNfc, kBert };

  // Bytes after a cut that must be in the buffer before it can be judged;
  // a pipeline whose tokens need more has no cut.
  static constexpr size_t kMaxMargin = 4096;

  static CutRule none() {
    CutRule r;
    r.none_ = true;
    return r;
  }

  void prefix_blank_before_whole_text() { blank_first_ = true; }

  // `content` is the text the token is matched by (normalised if it is normalized).
  void add_token(const AddedToken& t, Normalizer n) {
    const std::string& c = t.content;
    if (c.empty()) return;
    const bool has_lf = c.find('\n') != std::string::npos;
    if (t.normalized && n == Normalizer::kBert) {
      // Matched in text whose blanks and line feeds became blanks and whose
      // letters may have changed case: only a plain token is harmless.
      for (char ch : c)
        if (is_white_space(static_cast<unsigned char>(ch))) return set_none();
      if (t.lstrip || t.rstrip || t.single_word) return set_none();
      return;
    }
    const bool approx = t.normalized && n == Normalizer::kNfc;
    if (approx && (has_lf || (t.lstrip && static_cast<unsigned char>(c[0]) >= 0x80)))
      return set_none();
    if (has_lf) spanning_.push_back(c);
    if (t.lstrip) lstrip_.push_back(approx ? c.substr(0, 1) : c);
    if (t.rstrip) no_blank_after_ = true;
    if (t.single_word && c.back() == '\n') ending_.push_back(c);
    margin_ = std::max(margin_, c.size() + 2);
    if (margin_ > kMaxMargin) set_none();
  }

  bool any() const { return !none_; }
  // Bytes on either side of a cut that its judgement reads.
  size_t margin() const { return margin_ + 4; }

  // The first cut whose line feed is at or after `start`, or -1. A cut is
  // only reported when the buffer holds enough text after it to judge it.
  int64_t find(std::string_view data, size_t start) const {
    if (none_) return -1;
    const char* p = data.data();
    const size_t n = data.size();
    size_t i = std::max<size_t>(start, 1);
    while (i < n) {
      const void* hit = std::memchr(p + i, '\n', n - i);
      if (!hit) return -1;
      i = static_cast<size_t>(static_cast<const char*>(hit) - p);
      const size_t cut = i + 1;
      if (cut + margin_ > n) return -1;
      if (i >= 1 && visible_before(data, i) && fits(data, cut)) return static_cast<int64_t>(cut);
      ++i;
    }
    return -1;
  }

 private:
  void set_none() { none_ = true; }

  static bool alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  static bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

  // A whole character before the line feed at `lf` that is neither a control
  // nor white space: ASCII 0x21-0x7E, or a multi-byte character outside
  // U+0800-U+2FFF and U+3000-U+303F (where the blanks and separators live),
  // and not NBSP or NEL.
  static bool visible_before(std::string_view d, size_t lf) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(d[k]); };
    const unsigned char last = at(lf - 1);
    if (last < 0x80) return last >= 0x21 && last <= 0x7E;
    if (!cont(last)) return false;
    size_t k = lf - 1;
    while (k > 0 && cont(at(k)) && lf - k < 4) --k;
    const unsigned char lead = at(k);
    const size_t len = lf - k;
    for (size_t j = k + 1; j < lf; ++j)
      if (!cont(at(j))) return false;
    if (len == 2) {
      if (lead >= 0xC3 && lead <= 0xDF) return true;
      const unsigned char b = at(k + 1);
      return lead == 0xC2 && b != 0x85 && b != 0xA0;
    }
    if (len == 3) {
      if (lead >= 0xE4 && lead <= 0xEF) return true;
      return lead == 0xE3 && at(k + 1) >= 0x81;
    }
    return len == 4 && lead >= 0xF0 && lead <= 0xF4;
  }

  static bool occurs_at(std::string_view d, size_t at, std::string_view token) {
    return at + token.size() <= d.size() && d.substr(at, token.size()) == token;
  }

  bool fits(std::string_view d, size_t cut) const {
    const auto first = static_cast<unsigned char>(d[cut]);
    const bool blank = first == ' ';
    if (blank ? !alnum(static_cast<unsigned char>(d[cut + 1])) : !alnum(first)) return false;
    if (blank_first_ && !blank) return false;
    if (blank && no_blank_after_) return false;
    for (const std::string& t : lstrip_)
      if (occurs_at(d, cut, t) || (blank && occurs_at(d, cut + 1, t))) return false;
    for (const std::string& t : ending_)
      if (cut >= t.size() && occurs_at(d, cut - t.size(), t)) return false;
    for (const std::string& t : spanning_) {
      // Every line feed of the token but a final one could be the one before the cut.
      for (size_t k = t.find('\n'); k != std::string::npos && k + 1 < t.size();
           k = t.find('\n', k + 1))
        if (cut - 1 >= k && occurs_at(d, cut - 1 - k, t)) return false;
    }
    return true;
  }

  bool none_ = false;
  bool blank_first_ = false;
  bool no_blank_after_ = false;
  size_t margin_ = 2;
  std::vector<std::string> spanning_, lstrip_, ending_;
};

}  // namespace lexmill::exact
