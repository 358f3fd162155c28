// The pre-tokenizer stage: a closed set of alternatives, chosen when the
// tokenizer is built, each cutting a stretch of (normalised) text into the
// pieces the model encodes one by one: on_piece(piece, lasting), where
// `lasting` says the piece lies in text that outlives the call's session, so
// that a memo may keep a key pointing into it.
//
//   GrammarSplit    one of the hand-written split grammars (pretokenize.hpp):
//                   tiktoken's encodings and tokenizer.json's Split patterns
//   ByteLevel       tokenizers' ByteLevel: an optional split (its own GPT-2 regex
//                   or a Split before it), and a blank before each piece or
//                   before the whole stretch with add_prefix_space
//   BertSplit       BertPreTokenizer over text already normalised
//   BertFused       BertNormalizer and BertPreTokenizer in one pass over raw
//                   text: each character is cleaned, spaced (CJK), stripped of
//                   accents and lowercased straight into the current word.
//                   ASCII, which is most text, takes a table that the same
//                   per-character rules fill at build time, so the fast path
//                   cannot drift from the general one.
//
// The peer strips accents by decomposing the whole normalised text and
// dropping nonspacing marks; decomposition only reorders runs of combining
// marks, so the fused pass keeps such a run aside until the next starter and
// sorts it then.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bert_chars.hpp"
#include "pretokenize.hpp"
#include "unicode.hpp"
#include "utf8.hpp"

namespace lexmill::exact {

struct GrammarSplit {
  Split split;

  template <class Call, class OnPiece>
  void pieces(std::string_view seg, bool lasting, Call&, OnPiece&& on_piece) const {
    pretokenize(split, seg, [&](size_t b, size_t e) { on_piece(seg.substr(b, e - b), lasting); });
  }
};

struct ByteLevel {
  std::optional<Split> split;  // none: the stretch is one piece
  // The split comes from a Split of its own, so add_prefix_space acts on each
  // of its pieces; ByteLevel's regex splits after the blank is put before the whole.
  bool split_first = false;
  bool add_prefix_space = false;

  // Whether one blank goes before the whole stretch (the cut rule needs it).
  bool prefix_before_whole() const { return add_prefix_space && !split_first; }

  template <class Call, class OnPiece>
  void pieces(std::string_view seg, bool lasting, Call& call, OnPiece&& on_piece) const {
    if (seg.empty()) return;
    if (prefix_before_whole() && seg.front() != ' ') {
      std::string prefixed = ' ' + std::string(seg);
      return split_pieces(prefixed, false, call, on_piece);
    }
    split_pieces(seg, lasting, call, on_piece);
  }

 private:
  template <class Call, class OnPiece>
  void split_pieces(std::string_view seg, bool lasting, Call& call, OnPiece& on_piece) const {
    if (!split) return on_piece(seg, lasting);
    pretokenize(*split, seg, [&](size_t b, size_t e) {
      const std::string_view pt = seg.substr(b, e - b);
      if (split_first && add_prefix_space && pt.front() != ' ') {
        call.prefixed.assign(1, ' ');
        call.prefixed.append(pt);
        return on_piece(std::string_view(call.prefixed), false);
      }
      on_piece(pt, lasting);
    });
  }
};

namespace detail_bert {

// The current word of a BERT pass: while it is an unchanged stretch of the
// text it stays there ([src, src + len)), else it is copied into `word`.
template <class OnPiece>
struct Words {
  explicit Words(OnPiece& out, bool text_lasting) : on_piece(out), lasting(text_lasting) {}

  OnPiece& on_piece;
  bool lasting;
  std::string word;
  const char* src = nullptr;
  bool copy = false;
  size_t len = 0;

  // The pre-tokenizer: blanks end words, punctuation stands alone.
  void feed(char32_t c) {
    if (bert::is_space(c)) return end_word();
    if (bert::is_punct(c)) {
      end_word();
      add_char(c);
      return end_word();
    }
    add_char(c);
  }

  void add_char(char32_t c) {
    if (copy) {
      word.assign(src, len);
      copy = false;
    }
    utf8::append(word, c);
    len = word.size();
  }

  // A byte of the text, as it is or lowercased: most bytes take this path, so
  // it and end_word are inlined into the pass whatever the inliner's budget.
  [[gnu::always_inline]] void add_text_byte(const char* at, char b) {
    if (len == 0) {
      src = at;
      copy = true;
    }
    if (copy) {
      if (src + len == at && b == *at) {
        ++len;
        return;
      }
      word.assign(src, len);
      copy = false;
    }
    word.push_back(b);
    ++len;
  }

  [[gnu::always_inline]] void end_word() {
    if (len == 0) return;
    if (copy)
      on_piece(std::string_view(src, len), lasting);
    else
      on_piece(std::string_view(word.data(), len), false);
    word.clear();
    len = 0;
    copy = false;
  }
};

}  // namespace detail_bert

struct BertSplit {
  template <class Call, class OnPiece>
  void pieces(std::string_view s, bool lasting, Call&, OnPiece&& on_piece) const {
    detail_bert::Words<OnPiece> words(on_piece, lasting);
    for (size_t i = 0, len = 0; i < s.size(); i += len) words.feed(utf8::decode(s, i, &len));
    words.end_word();
  }
};

class BertFused {
 public:
  explicit BertFused(BertOptions options);

  template <class Call, class OnPiece>
  void pieces(std::string_view s, bool lasting, Call&, OnPiece&& on_piece) const {
    Pass<OnPiece> pass{*this, detail_bert::Words<OnPiece>(on_piece, lasting), {}, {}};
    pass.run(s);
  }

  const BertOptions& options() const { return options_; }

 private:
  // ASCII byte classes, filled from the per-character rules at build time.
  enum : uint8_t { kWordByte, kSpace, kPunct, kDrop };

  template <class OnPiece>
  struct Pass {
    const BertFused& t;
    detail_bert::Words<OnPiece> words;
    std::u32string marks;  // combining marks awaiting their canonical order
    std::u32string scratch32;

    void run(std::string_view s) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      const size_t n = s.size();
      size_t i = 0;
      while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
          if (!marks.empty()) flush_marks();
          switch (t.ascii_class_[b]) {
            case kWordByte:
              words.add_text_byte(s.data() + i, t.ascii_lower_[b]);
              break;
            case kSpace:
              words.end_word();
              break;
            case kPunct:
              words.end_word();
              words.add_text_byte(s.data() + i, static_cast<char>(b));
              words.end_word();
              break;
            default:
              break;
          }
          ++i;
          continue;
        }
        size_t len = 1;
        const char32_t c = utf8::decode(s, i, &len);
        i += len;
        character(c);
      }
      flush_marks();
      words.end_word();
    }

    void character(char32_t c) {
      const BertOptions& o = t.options_;
      if (o.clean_text) {
        if (c == 0 || c == utf8::kReplacement || bert::is_control(c)) return;
        if (bert::is_space(c)) {
          flush_marks();
          words.end_word();
          return;
        }
      }
      if (o.handle_chinese_chars && bert::is_cjk(c)) {
        flush_marks();
        words.end_word();
        decomposed(c);
        flush_marks();
        words.end_word();
        return;
      }
      decomposed(c);
    }

    // Accent stripping: the canonical decomposition, marks kept aside until
    // a starter fixes their order, nonspacing marks dropped.
    void decomposed(char32_t c) {
      if (!t.options_.strip_accents) return lowered(c);
      if (c < 0xC0) {
        if (!marks.empty()) flush_marks();
        return lowered(c);
      }
      scratch32.clear();
      unicode::append_decomposition(c, scratch32, bert::kNorm);
      for (char32_t d : scratch32) {
        if (unicode::combining_class(d, bert::kNorm) != 0) {
          marks.push_back(d);
          continue;
        }
        if (!marks.empty()) flush_marks();
        if (!bert::is_nonspacing_mark(d)) lowered(d);
      }
    }

    void flush_marks() {
      if (marks.empty()) return;
      if (marks.size() > 1) unicode::canonical_reorder(marks, 0, bert::kNorm);
      for (char32_t m : marks)
        if (!bert::is_nonspacing_mark(m)) lowered(m);
      marks.clear();
    }

    void lowered(char32_t c) {
      if (!t.options_.lowercase) return words.feed(c);
      char32_t low[3];
      const size_t k = unicode::lowercase(c, low);
      for (size_t j = 0; j < k; ++j) words.feed(low[j]);
    }
  };

  BertOptions options_;
  std::array<uint8_t, 128> ascii_class_{};
  std::array<char, 128> ascii_lower_{};
};

// Where a model cut on word starts gives the same ids as on the whole
// stretch: before each `mark` (SentencePiece's "▁") that follows another
// character. The recogniser sets it only when no token the model can make holds
// the mark after another character, so no merge ever joins across such a place;
// the stretch then comes in words, which repeat and are remembered, instead of
// one piece of the whole text.
struct WordStarts {
  std::string mark;  // empty: never cut

  template <class OnPiece>
  void cut(std::string_view seg, bool lasting, OnPiece& on_piece) const {
    if (mark.empty() || seg.size() <= mark.size()) return on_piece(seg, lasting);
    size_t start = 0;
    size_t at = seg.find(mark, 1);
    while (at != std::string_view::npos) {
      if (at < mark.size() || seg.compare(at - mark.size(), mark.size(), mark) != 0) {
        on_piece(seg.substr(start, at - start), lasting);
        start = at;
      }
      at = seg.find(mark, at + mark.size());
    }
    on_piece(seg.substr(start), lasting);
  }
};

// No pre-tokenizer: the stretch is one piece (or its words, see WordStarts).
struct WholeText {
  WordStarts words;

  template <class Call, class OnPiece>
  void pieces(std::string_view seg, bool lasting, Call&, OnPiece&& on_piece) const {
    if (seg.empty()) return;
    words.cut(seg, lasting, on_piece);
  }
};

// tokenizers' Metaspace: blanks become the replacement character, which is put
// before the stretch too (always, or only before the one that starts the
// text) unless it starts with one already; with `split` every replacement
// character starts a piece.
struct Metaspace {
  enum class Prepend : uint8_t { kAlways, kFirst, kNever };
  std::string replacement = "\u2581";
  Prepend prepend = Prepend::kAlways;
  bool split = true;
  WordStarts words;  // for split off

  template <class Call, class OnPiece>
  void pieces(std::string_view seg, bool, Call& call, OnPiece&& on_piece) const {
    std::string& out = call.replaced;
    out.clear();
    if (seg.empty()) return;
    const bool starts = seg.front() == ' ' || seg.substr(0, replacement.size()) == replacement;
    if (!starts && (prepend == Prepend::kAlways || (prepend == Prepend::kFirst && call.first)))
      out.append(replacement);
    for (char c : seg) {
      if (c == ' ')
        out.append(replacement);
      else
        out.push_back(c);
    }
    const std::string_view text(out);
    if (!split) return words.cut(text, false, on_piece);
    size_t start = 0;
    for (size_t at = text.find(replacement, 1); at != std::string_view::npos;
         at = text.find(replacement, at + replacement.size())) {
      on_piece(text.substr(start, at - start), false);
      start = at;
    }
    on_piece(text.substr(start), false);
  }
};

using PreTokenizer =
    std::variant<GrammarSplit, ByteLevel, BertSplit, BertFused, WholeText, Metaspace>;

}  // namespace lexmill::exact
