// The model-exact tokenizer: a pipeline of special-token split, pre-tokeniser
// and model, the order in which the peers (tiktoken, and tokenizers without a
// normaliser) apply them. The object is immutable after construction; the
// per-call memo of pre-tokens lives in a Session that each call (or each
// worker thread of a batch) owns, so any number of threads can share one
// tokenizer without locks.
//
// Extension points: a new model joins the Model variant (it needs
// whole_token, encode_piece, token_bytes, rank_of, id_end); a new pre-tokeniser or a
// normaliser becomes a further member consulted in run_ordinary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/memo.hpp"
#include "bert.hpp"
#include "bpe_ranks.hpp"
#include "hf_bpe.hpp"
#include "piece_memo.hpp"
#include "pretokenize.hpp"
#include "safe_cut.hpp"
#include "special.hpp"
#include "tekken.hpp"

namespace lexmill::exact {

using Model = std::variant<RankBpe>;

// Per-caller working state: the memo of pre-tokens already merged, whose keys
// point into the texts of the calls that filled it (they must outlive it).
class Session {
 public:
  detail::Memo memo;     // any pre-token or word (keys over 16 bytes point into the text)
  PieceMemo short_memo;  // pre-tokens up to 16 bytes, ids in the slot
  std::vector<int32_t> scratch;
  RankBpe::PairCache pairs;
};

class Tokenizer {
 public:
  // Texts shorter than this skip the memo: setting it up costs more than it saves.
  static constexpr size_t kMemoFrom = 2048;

  Tokenizer(std::string name, std::string pattern, Split split, Model model, SpecialTokens specials)
      : name_(std::move(name)),
        pattern_(std::move(pattern)),
        split_(split),
        model_(std::move(model)),
        specials_(std::move(specials)) {
    n_vocab_ = std::visit([](const auto& m) { return m.id_end(); }, model_);
    for (const auto& t : specials_.tokens()) n_vocab_ = std::max<int64_t>(n_vocab_, t.id + 1);
  }

  // A tiktoken-style encoding from the contents of a .tiktoken file. `split`
  // names one of the engine's split grammars (gpt2, cl100k, cl100k_one_digit,
  // o200k) or is the regex that one of them runs.
  static Tokenizer from_tiktoken(std::string name, std::string_view data, std::string_view split,
                                 std::vector<SpecialTokens::Token> specials) {
    auto grammar = split_from_name(split);
    if (!grammar) grammar = split_from_pattern(split);
    if (!grammar)
      throw std::invalid_argument(
          "unsupported pre-tokenizer pattern: only the patterns of r50k_base/gpt2, "
          "cl100k_base and o200k_base are built in");
    return Tokenizer(std::move(name), std::string(pattern_of(*grammar)), *grammar,
                     RankBpe::from_tiktoken(data), SpecialTokens(std::move(specials)));
  }

  // Tekken (Mistral's tekken.json), giving mistral-common's ids: its special tokens
  // name ids for decode and token_id, but encode never matches their text.
  static Tokenizer from_tekken(std::string name, std::string_view data) {
    TekkenFile f = read_tekken(data);
    try {
      return with_plain_specials(
          from_tiktoken(std::move(name), f.ranks, name_of(f.split), std::move(f.specials)));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("tekken.json: ") + e.what());
    }
  }

  // The same tokenizer with its special-token text encoded as ordinary text whatever the
  // call's policy says (Tekken's rule; also how a Tekken tokenizer is rebuilt from its ranks).
  static Tokenizer with_plain_specials(Tokenizer t) {
    t.plain_specials_ = true;
    return t;
  }
  bool plain_specials() const { return plain_specials_; }

  // A tokenizer.json pipeline (byte-level BPE), giving tokenizers' ids. Its
  // added tokens are always split out of the text, as tokenizers does, so the
  // special-token policy does not apply; the special ones are listed as
  // special tokens. The file's bytes are kept: pickling sends them.
  static Tokenizer from_hf_json(std::string name, std::string data) {
    detail::Cancel::ask_interpreter();
    const HfDocument doc = read_hf_json(data);
    // The pipeline by model type: WordPiece (BERT) files have their own.
    const std::string type = model_type(doc);
    if (type == "WordPiece") return from_bert(std::move(name), doc, std::move(data));
    if (type != "BPE") throw std::runtime_error("unsupported model: " + type);
    auto hf = std::make_shared<const HfBpeTokenizer>(HfBpeTokenizer::from_document(doc));
    auto wrap = bpe_wrap(doc.post_processor);
    std::vector<SpecialTokens::Token> specials;
    for (const AddedToken& a : hf->added_tokens()) {
      if (!a.special || a.content.empty()) continue;
      auto same = std::find_if(specials.begin(), specials.end(),
                               [&](const auto& s) { return s.text == a.content; });
      if (same != specials.end())
        same->id = a.id;
      else
        specials.push_back({a.content, a.id});
    }
    Tokenizer t(std::move(name), hf->pattern(), Split::kGpt2, Model{},
                SpecialTokens(std::move(specials)));
    t.n_vocab_ = std::max(t.n_vocab_, hf->id_end());
    t.hf_ = std::move(hf);
    t.hf_wrap_ = std::move(wrap);
    t.hf_source_ = std::make_shared<const std::string>(std::move(data));
    return t;
  }

  // A WordPiece (BERT-family) pipeline from a parsed tokenizer.json; its
  // special added tokens are listed as special tokens, and it is always
  // split out of the text, as for any tokenizer.json.
  // The ids that add_special_tokens puts around a byte-level BPE encoding:
  // ByteLevel adds none; a template (alone or in a Sequence, as Llama-3 files
  // have it) or RoBERTa's <s> ... </s> add theirs.
  static std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>> bpe_wrap(
      const json& post) {
    if (post.is_object() && post.value("type", "") == "Sequence") {
      auto list = post.find("processors");
      if (list == post.end() || !list->is_array())
        throw std::runtime_error("post_processor: Sequence without a processors list");
      std::pair<std::vector<int32_t>, std::vector<int32_t>> out;
      for (const json& part : *list) {
        auto w = bpe_wrap(part);
        if (!w) return std::nullopt;  // a part whose additions are unknown
        if (!w->first.empty() || !w->second.empty()) out = std::move(*w);
      }
      return out;
    }
    if (post.is_object() && post.value("type", "") == "RobertaProcessing") {
      json as_bert = post;
      as_bert["type"] = "BertProcessing";
      return detail_bert::post_processor(as_bert);
    }
    return detail_bert::post_processor(post);
  }

  static Tokenizer from_bert(std::string name, const HfDocument& doc, std::string data) {
    auto bert = std::make_shared<const BertTokenizer>(BertTokenizer::from_document(doc));
    std::vector<SpecialTokens::Token> specials;
    for (const AddedToken& a : bert->added_tokens()) {
      if (!a.special || a.content.empty()) continue;
      auto same = std::find_if(specials.begin(), specials.end(),
                               [&](const auto& s) { return s.text == a.content; });
      if (same != specials.end())
        same->id = a.id;
      else
        specials.push_back({a.content, a.id});
    }
    Tokenizer t(std::move(name), "", Split::kGpt2, Model{}, SpecialTokens(std::move(specials)));
    t.n_vocab_ = std::max(t.n_vocab_, bert->id_end());
    t.bert_ = std::move(bert);
    t.hf_source_ = std::make_shared<const std::string>(std::move(data));
    return t;
  }

  // The ids that the file's post-processor puts around a sequence, or nullptr.
  const std::pair<std::vector<int32_t>, std::vector<int32_t>>* wrap() const {
    if (bert_ && bert_->wrap()) return &*bert_->wrap();
    if (hf_ && hf_wrap_) return &*hf_wrap_;
    return nullptr;
  }

  // The tokenizer.json this was loaded from, or nullptr.
  const std::string* hf_source() const { return hf_source_.get(); }

  // The first place after `start` (its line feed at or after it) where `data`
  // (UTF-8) can be cut without changing the count, or -1 for none in `data`.
  int64_t safe_cut(std::string_view data, size_t start) const {
    return cut_rule().find(data, start);
  }

  const std::string& name() const { return name_; }
  const std::string& pattern() const { return pattern_; }
  const Model& model() const { return model_; }
  const SpecialTokens& specials() const { return specials_; }
  int64_t n_vocab() const { return n_vocab_; }

  // Appends the ids of `text` to `out`.
  void encode(std::string_view text, const SpecialPolicy& policy, std::vector<int32_t>& out,
              Session& session, Stop& stop) const {
    run(text, policy, session, stop, [&](const int32_t* ids, size_t n) {
      for (size_t i = 0; i < n; ++i) out.push_back(ids[i]);
    });
  }

  uint64_t count(std::string_view text, const SpecialPolicy& policy, Session& session,
                 Stop& stop) const {
    uint64_t total = 0;
    run(text, policy, session, stop, [&](const int32_t*, size_t n) { total += n; });
    return total;
  }

  // One-shot forms, with a session of their own.
  std::vector<int32_t> encode(std::string_view text, const SpecialPolicy& policy,
                              Stop& stop) const {
    Session session;
    std::vector<int32_t> out;
    out.reserve(text.size() / 3 + 8);
    encode(text, policy, out, session, stop);
    return out;
  }
  uint64_t count(std::string_view text, const SpecialPolicy& policy, Stop& stop) const {
    Session session;
    return count(text, policy, session, stop);
  }

  // The bytes of each id in turn; special tokens give their text.
  std::string decode_bytes(const int32_t* ids, size_t n) const {
    std::string out;
    if (bert_) {
      int64_t bad = 0;
      if (!bert_->decode(ids, n, out, bad)) throw UnknownId(bad);
      return out;
    }
    for (size_t i = 0; i < n; ++i) {
      std::string_view piece;
      if (!token_bytes(ids[i], piece)) throw UnknownId(ids[i]);
      out.append(piece);
    }
    return out;
  }

  bool token_bytes(int64_t id, std::string_view& out) const {
    if (hf_) return hf_->token_bytes(id, out);
    if (bert_) return bert_->token_bytes(id, out);
    if (std::visit([&](const auto& m) { return m.token_bytes(id, out); }, model_)) return true;
    if (const auto* t = specials_.by_id(id)) {
      out = t->text;
      return true;
    }
    return false;
  }

  // The id of a whole token (model token first, then special), or -1.
  int64_t token_id(std::string_view bytes) const {
    if (hf_) return hf_->token_id(bytes);
    if (bert_) return bert_->token_id(bytes);
    const int64_t r = std::visit([&](const auto& m) { return m.rank_of(bytes); }, model_);
    if (r >= 0) return r;
    const int64_t s = specials_.index_of(bytes);
    return s < 0 ? -1 : specials_[static_cast<size_t>(s)].id;
  }

  // The policy for "allow these, refuse those" given by special token texts.
  SpecialPolicy policy(const std::vector<std::string>* allowed_texts, bool allow_all,
                       const std::vector<std::string>* disallowed_texts, bool disallow_rest) const {
    SpecialPolicy p;
    p.allowed.assign(specials_.size(), allow_all ? 1 : 0);
    p.disallowed.assign(specials_.size(), 0);
    if (allowed_texts)
      for (const auto& t : *allowed_texts) {
        const int64_t i = specials_.index_of(t);
        if (i >= 0) p.allowed[static_cast<size_t>(i)] = 1;
      }
    if (disallow_rest)
      for (size_t i = 0; i < specials_.size(); ++i) p.disallowed[i] = !p.allowed[i];
    if (disallowed_texts)
      for (const auto& t : *disallowed_texts) {
        const int64_t i = specials_.index_of(t);
        if (i >= 0)
          p.disallowed[static_cast<size_t>(i)] = 1;
        else
          p.disallowed_text.push_back(t);
      }
    return p;
  }

  bool operator==(const Tokenizer& o) const {
    if (hf_source_ || o.hf_source_)
      return hf_source_ && o.hf_source_ && *hf_source_ == *o.hf_source_;
    return pattern_ == o.pattern_ && split_ == o.split_ && specials_ == o.specials_ &&
           plain_specials_ == o.plain_specials_ && model_ == o.model_;
  }

 private:
  // Rebuilt per call: a few hundred added tokens at most, against a call that
  // scans up to megabytes.
  CutRule cut_rule() const {
    CutRule r;
    if (hf_) {
      if (!hf_->splits()) return CutRule::none();
      if (hf_->prefix_before_whole()) r.prefix_blank_before_whole_text();
      const auto n = hf_->nfc() ? CutRule::Normalizer::kNfc : CutRule::Normalizer::kNone;
      for (const AddedToken& t : hf_->added_tokens()) r.add_token(t, n);
      return r;
    }
    if (bert_) {
      for (const AddedToken& t : bert_->added_tokens()) r.add_token(t, CutRule::Normalizer::kBert);
      return r;
    }
    // Special tokens may be matched in the text, depending on the call.
    if (plain_specials_) return r;
    for (const auto& s : specials_.tokens()) {
      AddedToken t;
      t.content = s.text;
      r.add_token(t, CutRule::Normalizer::kNone);
    }
    return r;
  }

  template <class Sink>
  void run(std::string_view text, const SpecialPolicy& policy, Session& session, Stop& stop,
           Sink&& sink) const {
    if (hf_) return hf_->run(text, session, true, stop, sink);
    if (bert_) return bert_->run(text, session, text.size() >= kMemoFrom, stop, sink);
    if (plain_specials_)
      return std::visit([&](const auto& m) { run_ordinary(m, text, session, stop, sink); }, model_);
    policy.check(specials_, text);
    std::visit(
        [&](const auto& model) {
          if (!policy.allows_any()) return run_ordinary(model, text, session, stop, sink);
          size_t pos = 0;
          for (;;) {
            const auto [at, index] = specials_.find(text, pos, policy.allowed);
            if (at == std::string_view::npos) break;
            run_ordinary(model, text.substr(pos, at - pos), session, stop, sink);
            const int32_t id = specials_[index].id;
            sink(&id, 1);
            pos = at + specials_[index].text.size();
          }
          run_ordinary(model, text.substr(pos), session, stop, sink);
        },
        model_);
  }

  template <class M, class Sink>
  void run_ordinary(const M& model, std::string_view text, Session& session, Stop& stop,
                    Sink& sink) const {
    const char* base = text.data();
    const bool memo = text.size() >= kMemoFrom;
    pretokenize(split_, text, [&](size_t begin, size_t end) {
      const char* p = base + begin;
      const size_t n = end - begin;
      stop.advance(n);
      // Most short pre-tokens are whole tokens: one probe, no memo entry.
      int32_t whole;
      if (model.whole_token(p, n, whole)) return sink(&whole, 1);
      auto compute = [&](std::vector<int32_t>& out) {
        model.encode_piece(p, n, out, stop, session.pairs);
      };
      if (memo && n <= PieceMemo::kMaxKey) {
        session.short_memo.ids(p, n, compute, sink);
      } else if (memo && n <= RankBpe::kShort) {
        session.memo.ids(p, n, compute, sink);
      } else {
        session.scratch.clear();
        compute(session.scratch);
        sink(session.scratch.data(), session.scratch.size());
      }
    });
  }

  std::string name_;
  std::string pattern_;
  Split split_;
  Model model_;
  SpecialTokens specials_;
  int64_t n_vocab_ = 0;
  std::shared_ptr<const HfBpeTokenizer> hf_;
  std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>> hf_wrap_;
  std::shared_ptr<const BertTokenizer> bert_;
  std::shared_ptr<const std::string> hf_source_;
  bool plain_specials_ = false;  // Tekken: special-token text is ordinary text
};

}  // namespace lexmill::exact
