// BERT-family WordPiece pipelines, giving the ids of tokenizers' BertNormalizer,
// BertPreTokenizer and WordPiece model. The three stages run fused in one pass
// over the text: each character is cleaned, spaced (CJK), stripped of accents
// and lowercased, and lands directly in the current word, which goes to the
// linear-time WordPiece matcher (through the per-call memo) when a blank or a
// punctuation character ends it. ASCII, which is most text, takes a table that
// the same per-character rules fill at load, so the fast path cannot drift
// from the general one.
//
// The peer strips accents by decomposing the whole normalised text and
// dropping nonspacing marks; decomposition only reorders runs of combining
// marks, so the pass keeps such a run aside until the next starter and sorts
// it then. Each added-token stretch is normalised on its own, as the peer does.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/seeded_map.hpp"
#include "../common/tables.hpp"
#include "../common/wordpiece_match.hpp"
#include "added_tokens.hpp"
#include "hf_bpe.hpp"
#include "hf_json.hpp"
#include "normalize.hpp"
#include "unicode.hpp"
#include "utf8.hpp"

namespace lexmill::exact {

struct BertOptions {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;  // an unset strip_accents follows lowercase
  bool lowercase = true;
};

namespace bert {

// White space as the peer's pre-tokenizer and cleaner see it (the White_Space
// property).
inline bool is_space(char32_t c) { return (unicode::props(c) & unicode::kWhiteSpace) != 0; }

// The peer's BERT classes follow the Unicode 8.0 categories, and its accent
// stripping decomposes with Unicode 9.0 data.
inline constexpr auto kNorm = unicode::NormVersion::kUnicode9;

// Characters that cleaning drops: control, format and private-use ones, apart
// from the three blanks that become spaces instead.
inline bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (!(unicode::props(c) & unicode::kControlFormatPrivate)) return false;
  return unicode::category_unicode8(c) != unicode::Category::Cn;
}

inline bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

inline bool is_punct(char32_t c) {
  if (c < 0x80)
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  using unicode::Category;
  switch (unicode::category_unicode8(c)) {
    case Category::Pc:
    case Category::Pd:
    case Category::Ps:
    case Category::Pe:
    case Category::Pi:
    case Category::Pf:
    case Category::Po:
      return true;
    default:
      return false;
  }
}

inline bool is_nonspacing_mark(char32_t c) {
  return c >= 0x300 && unicode::category_unicode8(c) == unicode::Category::Mn;
}

}  // namespace bert

class BertTokenizer {
 public:
  // The pipeline of a parsed tokenizer.json whose model is WordPiece.
  static BertTokenizer from_document(const HfDocument& doc);

  // Calls sink(ids, n) with the ids of `text` in order, as tokenizers'
  // encode(text, add_special_tokens=False). `memo` says whether to use the
  // session's memo; its keys may point into `text`, which must outlive it.
  template <class Session, class Sink>
  void run(std::string_view text, Session& session, bool memo, Stop& stop, Sink&& sink) const {
    Pass<Session, Sink> pass{*this, session, memo, stop, sink};
    auto emit_token = [&](int32_t id) { sink(&id, 1); };
    auto on_segment = [&](std::string_view seg) {
      if (normalized_.empty()) return pass.normalize_and_split(seg);
      std::string norm;
      normalize(seg, norm);
      normalized_.split(
          norm,
          [&](size_t b, size_t e) {
            pass.split_normalized(std::string_view(norm).substr(b, e - b));
          },
          emit_token);
    };
    if (raw_.empty()) return on_segment(text);
    raw_.split(text, [&](size_t b, size_t e) { on_segment(text.substr(b, e - b)); }, emit_token);
  }

  // The normalised form of `text` (the normaliser alone), appended to `out`.
  void normalize(std::string_view text, std::string& out) const;

  // The token of one id (added tokens included), or false.
  bool token_bytes(int64_t id, std::string_view& out) const {
    if (id < INT32_MIN || id > INT32_MAX || !tokens_.contains(static_cast<int32_t>(id)))
      return false;
    out = tokens_.get(static_cast<int32_t>(id));
    return true;
  }

  int64_t token_id(std::string_view token) const {
    for (const AddedToken& t : added_)
      if (t.content == token) return t.id;
    auto it = vocab_.find(token);
    return it == vocab_.end() ? -1 : it->second;
  }

  // The text of `ids` as tokenizers decodes them with skip_special_tokens
  // off: continuation pieces lose their prefix, other pieces (the first
  // apart) get a blank before them, and the cleanup (when set) takes blanks
  // back before punctuation and English contractions, piece by piece.
  // False with `bad` set at the first unknown id.
  bool decode(const int32_t* ids, size_t n, std::string& out, int64_t& bad) const;

  int64_t id_end() const { return int64_t{max_id_} + 1; }
  const std::vector<AddedToken>& added_tokens() const { return added_; }

  // The ids the post-processor puts before and after a single sequence, if
  // the file has a post-processor this engine reads.
  const std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>>& wrap() const {
    return wrap_;
  }

 private:
  BertTokenizer() = default;

  // ASCII byte classes, filled from the per-character rules at load.
  enum : uint8_t { kWordByte, kSpace, kPunct, kDrop };

  // One pass of normaliser, pre-tokenizer and model over a stretch of text.
  template <class Session, class Sink>
  struct Pass {
    Pass(const BertTokenizer& tok, Session& sess, bool use_memo, Stop& st, Sink& out)
        : t(tok), session(sess), memo(use_memo), stop(st), sink(out) {}

    const BertTokenizer& t;
    Session& session;
    bool memo;
    Stop& stop;
    Sink& sink;
    // The current word, normalised: while it is an unchanged stretch of the
    // text it stays there ([src, src + len)), else it is copied into `word`.
    std::string word;
    const char* src = nullptr;
    bool copy = false;
    size_t len = 0;        // its length in bytes
    size_t chars = 0;      // and in characters
    std::u32string marks;  // combining marks awaiting their canonical order

    // Text that has not been normalised yet.
    void normalize_and_split(std::string_view s) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      const size_t n = s.size();
      size_t i = 0;
      while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
          if (!marks.empty()) flush_marks();
          switch (t.ascii_class_[b]) {
            case kWordByte:
              add_text_byte(s.data() + i, t.ascii_lower_[b]);
              break;
            case kSpace:
              end_word();
              break;
            case kPunct:
              end_word();
              add_text_byte(s.data() + i, static_cast<char>(b));
              end_word();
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
      end_word();
    }

    // Text that the normaliser has already seen (around normalised added
    // tokens): only the pre-tokenizer and the model remain.
    void split_normalized(std::string_view s) {
      for (size_t i = 0, len = 0; i < s.size(); i += len) feed(utf8::decode(s, i, &len));
      end_word();
    }

    void character(char32_t c) {
      const BertOptions& o = t.options_;
      if (o.clean_text) {
        if (c == 0 || c == utf8::kReplacement || bert::is_control(c)) return;
        if (bert::is_space(c)) {
          flush_marks();
          end_word();
          return;
        }
      }
      if (o.handle_chinese_chars && bert::is_cjk(c)) {
        flush_marks();
        end_word();
        decomposed(c);
        flush_marks();
        end_word();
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
      if (!t.options_.lowercase) return feed(c);
      char32_t low[3];
      const size_t k = unicode::lowercase(c, low);
      for (size_t j = 0; j < k; ++j) feed(low[j]);
    }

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
      ++chars;
    }

    // A byte of the text, as it is or lowercased.
    void add_text_byte(const char* at, char b) {
      if (len == 0) {
        src = at;
        copy = true;
      }
      if (copy) {
        if (src + len == at && b == *at) {
          ++len;
          ++chars;
          return;
        }
        word.assign(src, len);
        copy = false;
      }
      word.push_back(b);
      ++len;
      ++chars;
    }

    void end_word() {
      if (len == 0) return;
      const size_t n = len;
      const char* w = copy ? src : word.data();
      stop.advance(n);
      auto compute = [&](std::vector<int32_t>& out) {
        if (chars > t.max_chars_ ||
            !t.matcher_.split(reinterpret_cast<const unsigned char*>(w), n, out))
          out.push_back(t.unk());
      };
      // Short words are most of the text and repeat; a long key would cost a
      // comparison on every probe for a word that rarely comes again.
      if (memo && n <= kMemoKey) {
        session.memo.ids(w, n, compute, sink);
      } else {
        session.scratch.clear();
        compute(session.scratch);
        sink(session.scratch.data(), session.scratch.size());
      }
      word.clear();
      len = chars = 0;
      copy = false;
    }

    std::u32string scratch32;
  };

  int32_t unk() const {
    if (!unk_id_)
      throw std::runtime_error("WordPiece error: Missing " + unk_token_ +
                               " token from the vocabulary");
    return *unk_id_;
  }

  void build_ascii_tables();

  // Keys up to this length live in the memo slot itself, so a word built in
  // a buffer may be one.
  static constexpr size_t kMemoKey = 16;

  BertOptions options_;
  std::array<uint8_t, 128> ascii_class_{};
  std::array<char, 128> ascii_lower_{};
  detail::WordPieceMatcher matcher_;
  detail::SeededMap<std::string, int32_t> vocab_;
  std::string unk_token_;
  std::optional<int32_t> unk_id_;
  size_t max_chars_ = 100;
  AddedTokenMatcher raw_, normalized_;
  std::vector<AddedToken> added_;
  detail::IdTable tokens_;
  int32_t max_id_ = -1;
  bool decoder_word_piece_ = false;
  std::string decoder_prefix_ = "##";
  bool decoder_cleanup_ = true;
  std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>> wrap_;
};

namespace detail_bert {

// What a BERT post-processor adds around one sequence (the ids before, the ids
// after), or nullopt for none or one whose additions this engine does not know.
std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>> post_processor(const json& p);

}  // namespace detail_bert

}  // namespace lexmill::exact
