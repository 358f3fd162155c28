// Reading tokenizer.json. The vocabulary and merges make up nearly all of a
// file (10 MB for a 200K vocabulary), so they stream from the JSON reader's
// events straight into flat arenas and are never held as a tree (a Unigram
// list of [piece, score] pairs too, its scores kept as the number's text,
// since tokenizers' reading of that text decides exact ties); the other
// members (normalizer, pre_tokenizer, decoder, post_processor, added_tokens,
// model options) are small and kept as JSON values for the pipeline
// recogniser. Peak memory stays a few bytes per file byte.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/clip.hpp"

namespace lexmill::exact {

using json = nlohmann::json;

// The parts of a tokenizer.json the model-exact engine reads.
struct HfDocument {
  struct VocabEntry {
    uint32_t off, len;  // the token in `vocab_arena`, as written (UTF-8)
    int64_t id;
  };
  struct MergeEntry {
    uint32_t off, len;    // "a b" string, or the first part of a pair
    uint32_t off2, len2;  // the second part of a pair
    bool pair;            // written as ["a", "b"]
  };
  // A Unigram [piece, score] pair: both texts in `vocab_arena`, the score as
  // the JSON number is written.
  struct ScoredEntry {
    uint32_t off, len;
    uint32_t score_off, score_len;
  };

  json normalizer, pre_tokenizer, post_processor, decoder, added_tokens, truncation, padding;
  json model = json::object();  // model members other than vocab and merges
  bool has_model = false, has_vocab = false, has_merges = false;
  bool has_scored_vocab = false;  // model.vocab was a list (Unigram's shape)

  std::string vocab_arena;
  std::vector<VocabEntry> vocab;
  std::string merge_arena;
  std::vector<MergeEntry> merges;
  std::vector<ScoredEntry> scored_vocab;

  std::string_view vocab_token(const VocabEntry& e) const {
    return std::string_view(vocab_arena).substr(e.off, e.len);
  }
  std::string_view merge_text(uint32_t off, uint32_t len) const {
    return std::string_view(merge_arena).substr(off, len);
  }
  std::string_view scored_piece(const ScoredEntry& e) const {
    return std::string_view(vocab_arena).substr(e.off, e.len);
  }
  std::string_view score_text(const ScoredEntry& e) const {
    return std::string_view(vocab_arena).substr(e.score_off, e.score_len);
  }
};

// Files nest a handful of levels; a limit keeps hostile nesting from building
// deep values that other code then walks.
inline constexpr size_t kMaxJsonDepth = 64;

namespace detail_json {

class Reader {
 public:
  explicit Reader(HfDocument& doc) : doc_(doc) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) {
    if (ctx() == Ctx::ScoredEntry) return score(std::to_string(v));
    return number(json(v), v, true);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (ctx() == Ctx::ScoredEntry) return score(std::to_string(v));
    return number(json(v), v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v),
                  v <= static_cast<uint64_t>(INT64_MAX));
  }
  bool number_float(json::number_float_t v, const json::string_t& written) {
    if (ctx() == Ctx::ScoredEntry) return score(written);
    return number(json(v), 0, false);
  }
  bool binary(json::binary_t&) { return value(json()); }

  bool string(json::string_t& s) {
    poller_.advance(s.size() + 8);
    const Ctx c = ctx();
    if (c == Ctx::Merges) {
      if (doc_.merge_arena.size() + s.size() > UINT32_MAX) too_large();
      doc_.merges.push_back(HfDocument::MergeEntry{arena_append(doc_.merge_arena, s),
                                                   static_cast<uint32_t>(s.size()), 0, 0, false});
      return true;
    }
    if (c == Ctx::MergePair) {
      HfDocument::MergeEntry& m = doc_.merges.back();
      if (pair_parts_ == 0) {
        m.off = arena_append(doc_.merge_arena, s);
        m.len = static_cast<uint32_t>(s.size());
      } else if (pair_parts_ == 1) {
        m.off2 = arena_append(doc_.merge_arena, s);
        m.len2 = static_cast<uint32_t>(s.size());
      }
      ++pair_parts_;
      return true;
    }
    if (c == Ctx::ScoredEntry) {
      if (pair_parts_ != 0) not_scored_pair();
      doc_.scored_vocab.push_back(HfDocument::ScoredEntry{arena_append(doc_.vocab_arena, s),
                                                          static_cast<uint32_t>(s.size()), 0, 0});
      ++pair_parts_;
      return true;
    }
    return value(json(std::move(s)));
  }

  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    throw std::runtime_error("tokenizer.json is not valid JSON: " + detail::clip(ex.what(), 300));
  }

 private:
  // Where the reader is: the frame on top says what the next value means.
  enum class Ctx : uint8_t {
    Top,
    Model,
    Vocab,
    Merges,
    MergePair,
    ScoredVocab,  // a Unigram vocabulary: the list
    ScoredEntry,  // one [piece, score] pair of it
    Dom,
    Skip
  };
  struct Frame {
    Ctx ctx;
    json* dom;  // for Dom frames: the object or array being filled
  };

  Ctx ctx() const { return frames_.empty() ? Ctx::Top : frames_.back().ctx; }

  [[noreturn]] static void too_large() {
    throw std::length_error("tokenizer.json: vocabulary or merges too large");
  }

  static uint32_t arena_append(std::string& arena, std::string_view s) {
    if (arena.size() + s.size() > UINT32_MAX) too_large();
    const auto off = static_cast<uint32_t>(arena.size());
    arena.append(s);
    return off;
  }

  [[noreturn]] void wrong(const std::string& what) const {
    throw std::runtime_error("tokenizer.json: " + what);
  }

  // The entry being read is the next one, or the last one once its piece is in.
  [[noreturn]] void not_scored_pair() const {
    size_t index = doc_.scored_vocab.size();
    if (ctx() == Ctx::ScoredEntry && pair_parts_ > 0) --index;
    wrong("model.vocab: entry " + std::to_string(index) +
          " is not a [piece, score] pair (a string and a number)");
  }

  // The score of the pair being read, as written.
  bool score(const std::string& written) {
    if (pair_parts_ != 1) not_scored_pair();
    HfDocument::ScoredEntry& e = doc_.scored_vocab.back();
    e.score_off = arena_append(doc_.vocab_arena, written);
    e.score_len = static_cast<uint32_t>(written.size());
    ++pair_parts_;
    poller_.advance(e.len + written.size() + 8);
    return true;
  }

  // The slot a top-level or model-level member's value goes to.
  json* member_slot() {
    if (ctx() == Ctx::Top) {
      if (key_ == "normalizer") return &doc_.normalizer;
      if (key_ == "pre_tokenizer") return &doc_.pre_tokenizer;
      if (key_ == "post_processor") return &doc_.post_processor;
      if (key_ == "decoder") return &doc_.decoder;
      if (key_ == "added_tokens") return &doc_.added_tokens;
      if (key_ == "truncation") return &doc_.truncation;
      if (key_ == "padding") return &doc_.padding;
      return &scratch_;  // version and others: not used
    }
    return &doc_.model[key_];
  }

  bool number(json v, int64_t as_int, bool integral) {
    if (ctx() == Ctx::Vocab) {
      if (!integral || as_int < 0 || as_int > INT32_MAX)
        wrong("model.vocab: the id of " + quoted(key_) + " is not an integer from 0 to 2147483647");
      doc_.vocab.push_back(HfDocument::VocabEntry{arena_append(doc_.vocab_arena, key_),
                                                  static_cast<uint32_t>(key_.size()), as_int});
      poller_.advance(key_.size() + 8);
      return true;
    }
    return value(std::move(v));
  }

  static std::string quoted(std::string_view s) {
    return json(std::string(detail::clip(s))).dump();
  }

  // The format version, as the peer reads it: "1.0" or none.
  void check_version(const json& v) const {
    if (!(v.is_string() && v.get<std::string>() == "1.0"))
      throw std::runtime_error("unsupported version: " + detail::clip(v.dump()) +
                               " (1.0 is known)");
  }

  // The peer tells models apart by "type" and refuses a model that names two.
  void check_model_type_once() const {
    if (key_ == "type" && doc_.model.contains("type")) wrong("model.type is given twice");
  }

  // A model of a type this reader has no vocabulary shape for (WordLevel's):
  // its vocabulary is skipped, so that the model's type is what the refusal
  // names.
  bool other_models_vocab() const {
    if (key_ != "vocab") return false;
    auto t = doc_.model.find("type");
    return t != doc_.model.end() && t->is_string() && *t != "BPE" && *t != "WordPiece" &&
           *t != "Unigram";
  }

  // The model's type as far as it is given yet ("" before its type member).
  std::string type_so_far() const {
    auto t = doc_.model.find("type");
    return t != doc_.model.end() && t->is_string() ? t->get<std::string>() : std::string();
  }

  // A scalar value in the current context.
  bool value(json v) {
    if (ctx() == Ctx::Skip || (ctx() == Ctx::Model && other_models_vocab())) return true;
    if (ctx() == Ctx::Top && key_ == "version" && !frames_.empty()) check_version(v);
    if (ctx() == Ctx::Model) check_model_type_once();
    switch (ctx()) {
      case Ctx::Top:
        if (frames_.empty()) wrong("the top level is not an object");
        if (key_ == "model") wrong("model is not an object");
        [[fallthrough]];
      case Ctx::Model:
        if (ctx() == Ctx::Model && key_ == "vocab" && type_so_far() == "Unigram")
          wrong("model.vocab is not a list of [piece, score] pairs");
        if (ctx() == Ctx::Model && (key_ == "vocab" || key_ == "merges"))
          wrong("model." + key_ + " is not " + (key_ == "vocab" ? "an object" : "an array"));
        *member_slot() = std::move(v);
        return true;
      case Ctx::Vocab:
        wrong("model.vocab: the id of " + quoted(key_) + " is not an integer from 0 to 2147483647");
      case Ctx::Merges:
      case Ctx::MergePair:
        wrong("model.merges: an entry is not a string or a pair of strings");
      case Ctx::ScoredVocab:
      case Ctx::ScoredEntry:
        not_scored_pair();
      case Ctx::Dom:
      case Ctx::Skip:
        break;
    }
    json* d = frames_.back().dom;
    if (d->is_object())
      (*d)[key_] = std::move(v);
    else
      d->push_back(std::move(v));
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxJsonDepth)
      wrong("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    const Ctx c = ctx();
    if (frames_.empty()) {
      if (!object) wrong("the top level is not an object");
      frames_.push_back(Frame{Ctx::Top, nullptr});
      return true;
    }
    if (c == Ctx::Skip || (c == Ctx::Model && other_models_vocab())) {
      frames_.push_back(Frame{Ctx::Skip, nullptr});
      return true;
    }
    if (c == Ctx::Top && key_ == "version") check_version(object ? json::object() : json::array());
    if (c == Ctx::Model) check_model_type_once();
    switch (c) {
      case Ctx::Top:
        if (key_ == "model") {
          if (!object) wrong("model is not an object");
          doc_.has_model = true;
          doc_.model = json::object();
          doc_.vocab.clear();
          doc_.vocab_arena.clear();
          doc_.merges.clear();
          doc_.merge_arena.clear();
          doc_.scored_vocab.clear();
          doc_.has_vocab = false;
          doc_.has_merges = false;
          doc_.has_scored_vocab = false;
          frames_.push_back(Frame{Ctx::Model, nullptr});
          return true;
        }
        break;
      case Ctx::Model:
        if (key_ == "vocab") {
          const std::string type = type_so_far();
          // A list is Unigram's shape; tokenizers also tells an untyped
          // model by it, so a list before the type member is read as one.
          if (!object && (type.empty() || type == "Unigram")) {
            doc_.has_scored_vocab = true;
            doc_.has_vocab = false;
            doc_.scored_vocab.clear();
            doc_.vocab.clear();
            doc_.vocab_arena.clear();
            frames_.push_back(Frame{Ctx::ScoredVocab, nullptr});
            return true;
          }
          if (type == "Unigram") wrong("model.vocab is not a list of [piece, score] pairs");
          if (!object) wrong("model.vocab is not an object");
          doc_.has_scored_vocab = false;
          doc_.scored_vocab.clear();
          doc_.has_vocab = true;
          doc_.vocab.clear();
          doc_.vocab_arena.clear();
          frames_.push_back(Frame{Ctx::Vocab, nullptr});
          return true;
        }
        if (key_ == "merges") {
          if (object) wrong("model.merges is not an array");
          doc_.has_merges = true;
          doc_.merges.clear();
          doc_.merge_arena.clear();
          frames_.push_back(Frame{Ctx::Merges, nullptr});
          return true;
        }
        break;
      case Ctx::Vocab:
        wrong("model.vocab: the id of " + quoted(key_) + " is not an integer from 0 to 2147483647");
      case Ctx::Merges:
        if (object) wrong("model.merges: an entry is not a string or a pair of strings");
        doc_.merges.push_back(HfDocument::MergeEntry{0, 0, 0, 0, true});
        pair_parts_ = 0;
        frames_.push_back(Frame{Ctx::MergePair, nullptr});
        return true;
      case Ctx::MergePair:
        wrong("model.merges: an entry is not a string or a pair of strings");
      case Ctx::ScoredVocab:
        if (object) not_scored_pair();
        pair_parts_ = 0;
        frames_.push_back(Frame{Ctx::ScoredEntry, nullptr});
        return true;
      case Ctx::ScoredEntry:
        not_scored_pair();
      case Ctx::Dom:
      case Ctx::Skip:
        break;
    }
    // A DOM value: created in its parent, then filled.
    json fresh = object ? json::object() : json::array();
    json* slot;
    if (c == Ctx::Dom) {
      json* d = frames_.back().dom;
      if (d->is_object()) {
        slot = &((*d)[key_] = std::move(fresh));
      } else {
        d->push_back(std::move(fresh));
        slot = &d->back();
      }
    } else {
      slot = member_slot();
      *slot = std::move(fresh);
    }
    frames_.push_back(Frame{Ctx::Dom, slot});
    return true;
  }

  bool close() {
    if (ctx() == Ctx::MergePair && pair_parts_ != 2)
      wrong("model.merges: an entry is not a string or a pair of strings");
    if (ctx() == Ctx::ScoredEntry && pair_parts_ != 2) not_scored_pair();
    frames_.pop_back();
    return true;
  }

  HfDocument& doc_;
  std::vector<Frame> frames_;
  std::string key_;
  json scratch_;
  int pair_parts_ = 0;
  lexmill::detail::Cancel poller_;
};

}  // namespace detail_json

// Parses a whole tokenizer.json held in memory.
inline HfDocument read_hf_json(std::string_view data) {
  HfDocument doc;
  detail_json::Reader reader(doc);
  bool ok;
  try {
    ok = json::sax_parse(data.begin(), data.end(), &reader, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("tokenizer.json is not valid JSON: " + detail::clip(e.what(), 300));
  }
  if (!ok) throw std::runtime_error("tokenizer.json is not valid JSON");
  if (!doc.has_model) throw std::runtime_error("tokenizer.json: no model");
  return doc;
}

// The one set of helpers that every recogniser of a tokenizer.json part uses,
// and the one way to refuse a shape this engine cannot run exactly: a message
// naming the part and what it holds.
namespace recognise {

[[noreturn]] inline void refuse(const std::string& what) { throw std::runtime_error(what); }

// A part's type as a message names it: "null", the type string, or what stands
// where a typed object should.
inline std::string type_of(const json& part) {
  if (part.is_null()) return "null";
  if (!part.is_object()) return detail::clip(part.dump());
  auto it = part.find("type");
  if (it == part.end()) return "object without a type";
  if (!it->is_string()) return detail::clip(it->dump());
  return detail::clip(it->get<std::string>());  // it may end up in a message
}

// A member that must be a boolean when present.
inline bool flag(const json& obj, const char* name, bool fallback, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) refuse(where + ": " + name + " is not a boolean");
  return it->get<bool>();
}

// A member that must be a string when present.
inline std::string text(const json& obj, const char* name, std::string fallback,
                        const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) refuse(where + ": " + name + " is not a string");
  return it->get<std::string>();
}

}  // namespace recognise

}  // namespace lexmill::exact
