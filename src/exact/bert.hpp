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
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/tables.hpp"
#include "../common/wordpiece_match.hpp"
#include "added_tokens.hpp"
#include "hf_bpe.hpp"
#include "hf_json.hpp"
#include "normalize.hpp"
#include "stop.hpp"
#include "unicode.hpp"
#include "unicode_data.hpp"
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
    auto it = vocab_.find(std::string(token));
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
  std::unordered_map<std::string, int32_t> vocab_;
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

inline void BertTokenizer::build_ascii_tables() {
  // Run each ASCII character through the same rules as any other.
  for (char32_t c = 0; c < 128; ++c) {
    uint8_t cls = kWordByte;
    char32_t shown = c;
    if (options_.clean_text && (c == 0 || bert::is_control(c)))
      cls = kDrop;
    else if (bert::is_space(c))
      cls = kSpace;
    else if (bert::is_punct(c))
      cls = kPunct;
    else if (options_.lowercase && c >= 'A' && c <= 'Z')
      shown = c + 32;
    ascii_class_[c] = cls;
    ascii_lower_[c] = static_cast<char>(shown);
  }
}

inline void BertTokenizer::normalize(std::string_view text, std::string& out) const {
  // The normaliser alone: the same steps as a pass, collecting characters
  // instead of words.
  std::u32string marks, parts;
  auto lowered = [&](char32_t c) {
    if (!options_.lowercase) return utf8::append(out, c);
    char32_t low[3];
    const size_t k = unicode::lowercase(c, low);
    for (size_t j = 0; j < k; ++j) utf8::append(out, low[j]);
  };
  auto flush = [&] {
    if (marks.size() > 1) unicode::canonical_reorder(marks, 0, bert::kNorm);
    for (char32_t m : marks)
      if (!bert::is_nonspacing_mark(m)) lowered(m);
    marks.clear();
  };
  auto decomposed = [&](char32_t c) {
    if (!options_.strip_accents) return lowered(c);
    parts.clear();
    unicode::append_decomposition(c, parts, bert::kNorm);
    for (char32_t d : parts) {
      if (unicode::combining_class(d, bert::kNorm) != 0) {
        marks.push_back(d);
        continue;
      }
      flush();
      if (!bert::is_nonspacing_mark(d)) lowered(d);
    }
  };
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = utf8::decode(text, i, &len);
    if (options_.clean_text) {
      if (c == 0 || c == utf8::kReplacement || bert::is_control(c)) continue;
      if (bert::is_space(c)) {
        decomposed(' ');
        continue;
      }
    }
    if (options_.handle_chinese_chars && bert::is_cjk(c)) {
      decomposed(' ');
      decomposed(c);
      decomposed(' ');
      continue;
    }
    decomposed(c);
  }
  flush();
}

inline bool BertTokenizer::decode(const int32_t* ids, size_t n, std::string& out,
                                  int64_t& bad) const {
  std::string piece;
  static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  for (size_t i = 0; i < n; ++i) {
    std::string_view tok;
    if (!token_bytes(ids[i], tok)) {
      bad = ids[i];
      return false;
    }
    if (!decoder_word_piece_) {
      // No decoder: tokens joined by blanks.
      if (i != 0) out.push_back(' ');
      out.append(tok);
      continue;
    }
    piece.clear();
    if (i != 0) {
      if (tok.substr(0, decoder_prefix_.size()) == decoder_prefix_) {
        piece.append(tok.substr(decoder_prefix_.size()));
      } else {
        piece.push_back(' ');
        piece.append(tok);
      }
    } else {
      piece.append(tok);
    }
    if (decoder_cleanup_) {
      for (const auto& [from, to] : kCleanup) {
        size_t at = piece.find(from);
        if (at == std::string::npos) continue;
        std::string next;
        size_t last = 0;
        for (; at != std::string::npos; at = piece.find(from, last)) {
          next.append(piece, last, at - last);
          next.append(to);
          last = at + from.size();
        }
        next.append(piece, last);
        piece.swap(next);
      }
    }
    out.append(piece);
  }
  return true;
}

namespace detail_bert {

[[noreturn]] inline void refuse(const std::string& what) { throw std::runtime_error(what); }

inline std::string type_of(const json& part) {
  if (part.is_null()) return "null";
  if (!part.is_object()) return capped(part.dump());
  auto it = part.find("type");
  if (it == part.end() || !it->is_string()) return "object without a type";
  return it->get<std::string>();
}

inline bool flag(const json& obj, const char* name, bool fallback, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) refuse(where + ": " + name + " is not a boolean");
  return it->get<bool>();
}

inline std::string text(const json& obj, const char* name, std::string fallback,
                        const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) refuse(where + ": " + name + " is not a string");
  return it->get<std::string>();
}

// [token, id] of BertProcessing, or the ids of a TemplateProcessing token.
inline std::vector<int32_t> processor_ids(const json& v, const std::string& where) {
  auto bad = [&] { refuse("post_processor: " + where + " is not a [token, id] pair"); };
  if (!v.is_array() || v.size() != 2 || !v[1].is_number_integer()) bad();
  const int64_t id = v[1].get<int64_t>();
  if (id < 0 || id > INT32_MAX) bad();
  return {static_cast<int32_t>(id)};
}

inline std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>> post_processor(
    const json& p) {
  const std::string type = type_of(p);
  // Neither adds a token: the peer gives the plain ids.
  if (type == "null" || type == "ByteLevel")
    return std::make_pair(std::vector<int32_t>{}, std::vector<int32_t>{});
  if (type == "BertProcessing") {
    auto cls = p.find("cls"), sep = p.find("sep");
    if (cls == p.end() || sep == p.end()) refuse("post_processor: BertProcessing without cls/sep");
    return std::make_pair(processor_ids(*cls, "cls"), processor_ids(*sep, "sep"));
  }
  if (type == "TemplateProcessing") {
    // The single-sequence template: special tokens around one "A" sequence.
    auto single = p.find("single");
    auto specials = p.find("special_tokens");
    if (single == p.end() || !single->is_array() || specials == p.end() || !specials->is_object())
      refuse("post_processor: TemplateProcessing without a single template");
    std::pair<std::vector<int32_t>, std::vector<int32_t>> out;
    bool seen_sequence = false;
    for (const json& piece : *single) {
      if (!piece.is_object() || piece.size() != 1) refuse("post_processor: unreadable template");
      if (piece.contains("Sequence")) {
        if (seen_sequence) refuse("post_processor: a template with two sequences");
        seen_sequence = true;
        continue;
      }
      auto st = piece.find("SpecialToken");
      if (st == piece.end() || !st->is_object() || !st->contains("id") || !(*st)["id"].is_string())
        refuse("post_processor: unreadable template");
      auto entry = specials->find((*st)["id"].get<std::string>());
      if (entry == specials->end() || !entry->is_object() || !entry->contains("ids") ||
          !(*entry)["ids"].is_array())
        refuse("post_processor: template token without ids");
      for (const json& id : (*entry)["ids"]) {
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX)
          refuse("post_processor: template id out of range");
        (seen_sequence ? out.second : out.first).push_back(static_cast<int32_t>(id.get<int64_t>()));
      }
    }
    return out;
  }
  return std::nullopt;  // none, or one whose additions this engine does not know
}

}  // namespace detail_bert

inline BertTokenizer BertTokenizer::from_document(const HfDocument& doc) {
  using namespace detail_bert;
  if (!doc.truncation.is_null()) refuse("unsupported truncation: set");
  if (!doc.padding.is_null()) refuse("unsupported padding: set");
  BertTokenizer t;

  const std::string ntype = type_of(doc.normalizer);
  if (ntype != "BertNormalizer")
    refuse("unsupported model: WordPiece with normalizer " + ntype + " (BertNormalizer only)");
  const json& n = doc.normalizer;
  t.options_.clean_text = flag(n, "clean_text", true, "normalizer");
  t.options_.handle_chinese_chars = flag(n, "handle_chinese_chars", true, "normalizer");
  t.options_.lowercase = flag(n, "lowercase", true, "normalizer");
  t.options_.strip_accents = flag(n, "strip_accents", t.options_.lowercase, "normalizer");
  const std::string ptype = type_of(doc.pre_tokenizer);
  if (ptype != "BertPreTokenizer")
    refuse("unsupported model: WordPiece with pre_tokenizer " + ptype + " (BertPreTokenizer only)");

  const json& m = doc.model;
  if (!doc.has_vocab) refuse("model: WordPiece without a vocab");
  t.unk_token_ = text(m, "unk_token", "[UNK]", "model");
  const std::string prefix = text(m, "continuing_subword_prefix", "##", "model");
  if (auto it = m.find("max_input_chars_per_word"); it != m.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) refuse("model: max_input_chars_per_word is not a count");
    t.max_chars_ = it->get<size_t>();
  }

  const std::string dtype = type_of(doc.decoder);
  if (dtype == "WordPiece") {
    t.decoder_word_piece_ = true;
    t.decoder_prefix_ = text(doc.decoder, "prefix", "##", "decoder");
    t.decoder_cleanup_ = flag(doc.decoder, "cleanup", true, "decoder");
  } else if (dtype != "null") {
    refuse("unsupported model: WordPiece with decoder " + dtype + " (WordPiece or none)");
  }
  t.wrap_ = post_processor(doc.post_processor);

  // Later entries win, as in the peer's map.
  lexmill::detail::InterruptPoller poller;
  t.vocab_.reserve(doc.vocab.size());
  int64_t top = -1;
  for (const auto& e : doc.vocab) {
    poller.advance(e.len + 16);
    if (e.id < 0 || e.id > INT32_MAX) refuse("model.vocab: id out of range");
    t.vocab_[std::string(doc.vocab_token(e))] = static_cast<int32_t>(e.id);
    top = std::max<int64_t>(top, e.id);
  }
  if (auto it = t.vocab_.find(t.unk_token_); it != t.vocab_.end()) t.unk_id_ = it->second;
  std::vector<std::pair<std::string_view, int32_t>> tokens(t.vocab_.begin(), t.vocab_.end());
  t.matcher_ = detail::WordPieceMatcher(std::move(tokens), prefix);

  AddedTokenIds ids(static_cast<int64_t>(t.vocab_.size()));
  std::vector<AddedToken> raw, normalized;
  if (!doc.added_tokens.is_null() && !doc.added_tokens.is_array())
    refuse("added_tokens is not a list");
  size_t index = 0;
  for (const json& a : doc.added_tokens.is_array() ? doc.added_tokens : json::array()) {
    const std::string where = "added_tokens[" + std::to_string(index++) + "]";
    if (!a.is_object()) refuse(where + " is not an object");
    AddedToken tok;
    tok.content = text(a, "content", "", where);
    tok.single_word = flag(a, "single_word", false, where);
    tok.lstrip = flag(a, "lstrip", false, where);
    tok.rstrip = flag(a, "rstrip", false, where);
    tok.normalized = flag(a, "normalized", true, where);
    tok.special = flag(a, "special", false, where);
    if (tok.content.empty()) continue;
    std::string matched;
    if (tok.normalized)
      t.normalize(tok.content, matched);
    else
      matched = tok.content;
    tok.id = ids.assign(tok, matched, where, [&](const std::string& c) -> int64_t {
      auto it = t.vocab_.find(c);
      return it == t.vocab_.end() ? -1 : it->second;
    });
    top = std::max<int64_t>(top, tok.id);
    t.added_.push_back(tok);
    tok.content = std::move(matched);
    (tok.normalized ? normalized : raw).push_back(std::move(tok));
  }
  t.raw_ = AddedTokenMatcher(std::move(raw), hf_word_char);
  t.normalized_ = AddedTokenMatcher(std::move(normalized), hf_word_char);

  // Id to token: the vocabulary's reverse map, then the added tokens.
  std::vector<std::pair<int32_t, std::string_view>> pairs;
  std::unordered_map<int32_t, size_t> slot;
  auto put = [&](int32_t id, std::string_view s) {
    auto [it, fresh] = slot.try_emplace(id, pairs.size());
    if (fresh)
      pairs.emplace_back(id, s);
    else
      pairs[it->second].second = s;
  };
  for (const auto& [tok, id] : t.vocab_) put(id, tok);
  for (const AddedToken& a : t.added_) put(a.id, a.content);
  t.tokens_.build(pairs);
  t.max_id_ = static_cast<int32_t>(top);
  t.build_ascii_tables();
  return t;
}

}  // namespace lexmill::exact
