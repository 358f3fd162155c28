// The model-exact tokenizer: one pipeline of typed stages, in the order the
// peers apply them — added vocabulary, normalizer, pre-tokenizer, model — with
// a post-processor and a decoder beside them. Each stage is a closed set of
// alternatives (a std::variant, see the stage's header) chosen once by the
// recogniser (recognise.cpp) and dispatched once per call, per stretch of
// text or per piece; a new model family adds alternatives, not branches.
//
// The object is immutable after construction; the memos of a call live in a
// Session that each call (or each worker thread of a batch) owns, so any
// number of threads can share one tokenizer without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/errors.hpp"
#include "added_vocabulary.hpp"
#include "decoders.hpp"
#include "models.hpp"
#include "normalizers.hpp"
#include "post_processors.hpp"
#include "pre_tokenizers.hpp"
#include "safe_cut.hpp"

namespace lexmill::exact {

// The pipelines the recognisers build, as (added vocabulary, pre-tokenizer,
// model). Other combinations of alternatives are never made, so they are not
// compiled either: every instantiation of the hot loop costs the inliner's
// budget for the ones that run.
template <class T, class... U>
inline constexpr bool kOneOf = (std::is_same_v<T, U> || ...);

template <class A, class P, class M>
inline constexpr bool kPipeline =
    // tiktoken's encodings
    (kOneOf<A, SpecialTokenVocabulary> && kOneOf<P, GrammarSplit> && kOneOf<M, RankBpe>) ||
    // tokenizer.json BPE: byte-level, or spelled in characters (SentencePiece's shapes)
    (kOneOf<A, AddedTokenVocabulary> && kOneOf<P, ByteLevel, WholeText, Metaspace> &&
     kOneOf<M, MergesBpe>) ||
    // tokenizer.json Unigram (T5, ALBERT, XLM-R shapes)
    (kOneOf<A, AddedTokenVocabulary> && kOneOf<P, WholeText, Metaspace> &&
     kOneOf<M, UnigramModel>) ||
    // SentencePiece .model files
    (kOneOf<A, SpecialTokenVocabulary> && kOneOf<P, WholeText> &&
     kOneOf<M, UnigramModel, SpBpeModel>) ||
    // BERT
    (kOneOf<A, AddedTokenVocabulary> && kOneOf<P, BertFused, BertSplit> && kOneOf<M, WordPiece>);

class Tokenizer {
 public:
  // Texts shorter than this skip the memos of models that say so: setting one
  // up costs more than it saves.
  static constexpr size_t kMemoFrom = 2048;

  struct Stages {
    AddedVocabulary added;
    Normalizer normalizer;
    PreTokenizer pre_tokenizer;
    Model model;
    PostProcessor post_processor;
    Decoder decoder;
  };

  // `pattern` is the split regex as the source gives it (empty for none);
  // `source` the tokenizer.json this was read from, if any (pickling sends it).
  Tokenizer(std::string name, std::string pattern, Stages stages, CutRule cut,
            std::shared_ptr<const std::string> source)
      : name_(std::move(name)),
        pattern_(std::move(pattern)),
        stages_(std::move(stages)),
        cut_(std::move(cut)),
        source_(std::move(source)),
        cache_(std::make_shared<PieceCache>()),
        sessions_(std::make_shared<SessionPool>()) {
    std::visit(
        [](const auto& a, const auto& p, const auto& m) {
          if constexpr (!kPipeline<std::decay_t<decltype(a)>, std::decay_t<decltype(p)>,
                                   std::decay_t<decltype(m)>>)
            throw std::logic_error("no such pipeline of stages");
        },
        stages_.added, stages_.pre_tokenizer, stages_.model);
    n_vocab_ = std::visit([](const auto& m) { return m.id_end(); }, stages_.model);
    n_vocab_ =
        std::max(n_vocab_, std::visit([](const auto& a) { return a.id_end(); }, stages_.added));
  }

  // A tiktoken-style encoding from the contents of a .tiktoken file. `split`
  // names one of the engine's split grammars (gpt2, cl100k, cl100k_one_digit,
  // o200k) or is the regex that one of them runs.
  static Tokenizer from_tiktoken(std::string name, std::string_view data, std::string_view split,
                                 std::vector<SpecialTokens::Token> specials);

  // A tiktoken-style encoding whose special tokens are never matched in the
  // text (Tekken's rule; also how a Tekken tokenizer is rebuilt from its ranks).
  static Tokenizer from_tiktoken_plain(std::string name, std::string_view data,
                                       std::string_view split,
                                       std::vector<SpecialTokens::Token> specials);

  // Tekken (Mistral's tekken.json), giving mistral-common's ids: its special
  // tokens name ids for decode and token_id, but encode never matches their text.
  static Tokenizer from_tekken(std::string name, std::string_view data);

  // A SentencePiece .model file, giving the sentencepiece library's encode.
  static Tokenizer from_sentencepiece(std::string name, std::string data);

  // A tokenizer.json or a tekken.json, told apart by their content.
  static Tokenizer from_json(std::string name, std::string data);

  // Whether special-token text is ordinary text whatever the call's policy says.
  bool plain_specials() const {
    const auto* s = std::get_if<SpecialTokenVocabulary>(&stages_.added);
    return s && !s->matched();
  }

  // A tokenizer.json pipeline, giving tokenizers' ids for
  // encode(text, add_special_tokens=False), or an error naming the part this
  // engine cannot run exactly.
  static Tokenizer from_hf_json(std::string name, std::string data);

  // The ids the post-processor puts around a sequence, or nullptr when the
  // file's processor adds tokens this engine does not know.
  const PostProcessor::Wrap* wrap() const {
    return stages_.post_processor.wrap ? &*stages_.post_processor.wrap : nullptr;
  }

  // The file this was read from, when it is one whose bytes describe the whole
  // pipeline (pickling sends them): a tokenizer.json, or a SentencePiece model.
  const std::string* hf_source() const { return sentencepiece_ ? nullptr : source_.get(); }
  const std::string* sentencepiece_source() const {
    return sentencepiece_ ? source_.get() : nullptr;
  }

  // The bound of the memory across calls, in bytes (0: off).
  size_t piece_cache_bytes() const { return cache_->bytes(); }
  void set_piece_cache_bytes(size_t bytes) const { cache_->set_bytes(bytes); }
  // Whether a piece one thread merged is found by the others (through the piece
  // cache): where not, each thread of a long call merges its own distinct pieces.
  bool shares_pieces() const {
    return cache_->bytes() > 0 && std::visit(
                                      [](const auto& m) {
                                        using M = std::decay_t<decltype(m)>;
                                        return kMemoPolicy<M>.cache_min <= PieceCache::kMaxLongKey;
                                      },
                                      stages_.model);
  }

  // The first place after `start` (its line feed at or after it) where `data`
  // (UTF-8) can be cut without changing the count, or -1 for none in `data`.
  int64_t safe_cut(std::string_view data, size_t start) const { return cut_.find(data, start); }
  const CutRule& cut_rule() const { return cut_; }

  const std::string& name() const { return name_; }
  const std::string& pattern() const { return pattern_; }
  const Stages& stages() const { return stages_; }
  const SpecialTokens& specials() const {
    return std::visit([](const auto& a) -> const SpecialTokens& { return a.specials(); },
                      stages_.added);
  }
  int64_t n_vocab() const { return n_vocab_; }

  // Appends the ids of `text` to `out`. Most pieces are one id: a range insert
  // for each costs more than the piece's lookup did.
  void encode(std::string_view text, const SpecialPolicy& policy, std::vector<int32_t>& out,
              Session& session, Stop& stop) const {
    run(text, policy, session, stop, [&](const int32_t* ids, size_t n) {
      if (n == 1)
        out.push_back(*ids);
      else
        out.insert(out.end(), ids, ids + n);
    });
  }

  // Room for the ids of `bytes` of text without growing on real text, which
  // runs 0.2-0.35 ids a byte (CJK and punctuation runs more, and grow). A large
  // buffer's untouched tail is address space only, never resident.
  static size_t ids_room(size_t bytes) { return bytes / 2 + 16; }

  uint64_t count(std::string_view text, const SpecialPolicy& policy, Session& session,
                 Stop& stop) const {
    uint64_t total = 0;
    run(text, policy, session, stop, [&](const int32_t*, size_t n) { total += n; });
    return total;
  }

  // The sessions kept between calls, for callers that run their own.
  SessionPool& sessions() const { return *sessions_; }

  // One-shot forms, with a session from the tokenizer's pool.
  std::vector<int32_t> encode(std::string_view text, const SpecialPolicy& policy,
                              Stop& stop) const {
    SessionPool::Lease session(sessions_.get());
    std::vector<int32_t> out;
    out.reserve(ids_room(text.size()));
    encode(text, policy, out, *session, stop);
    return out;
  }
  uint64_t count(std::string_view text, const SpecialPolicy& policy, Stop& stop) const {
    SessionPool::Lease session(sessions_.get());
    return count(text, policy, *session, stop);
  }

  // The text of `ids` as the decoder gives it; special tokens give their text.
  std::string decode_bytes(const int32_t* ids, size_t n) const {
    std::string out;
    int64_t bad = 0;
    auto lookup = [&](int32_t id, std::string_view& piece) { return token_bytes(id, piece); };
    const bool ok = std::visit([&](const auto& d) { return d.decode(ids, n, lookup, out, bad); },
                               stages_.decoder);
    if (!ok) throw UnknownId(bad);
    return out;
  }

  // The bytes (or text) of one token; an added token whose id is also the
  // vocabulary's wins where the source's own lookup gives it precedence.
  bool token_bytes(int64_t id, std::string_view& out) const {
    return std::visit(
        [&](const auto& added, const auto& model) {
          if constexpr (std::decay_t<decltype(added)>::kOverridesModel)
            return added.token_bytes(id, out) || model.token_bytes(id, out);
          else
            return model.token_bytes(id, out) || added.token_bytes(id, out);
        },
        stages_.added, stages_.model);
  }

  // The id of a whole token given as bytes (as token_bytes orders them), or -1.
  int64_t token_id(std::string_view bytes) const {
    return std::visit(
        [&](const auto& added, const auto& model) -> int64_t {
          const bool added_first = std::decay_t<decltype(added)>::kOverridesModel;
          const int64_t first = added_first ? added.token_id(bytes) : model_token_id(model, bytes);
          if (first >= 0) return first;
          return added_first ? model_token_id(model, bytes) : added.token_id(bytes);
        },
        stages_.added, stages_.model);
  }

  // Every vocabulary token of a byte-rank model with its rank, for writing
  // the model out as a .tiktoken file.
  template <class F>
  bool for_each_rank(F&& f) const {
    const auto* ranks = std::get_if<RankBpe>(&stages_.model);
    if (!ranks) return false;
    ranks->for_each_token(f);
    return true;
  }

  // Raises for the leftmost special token in `text` that `policy` refuses, where
  // the added vocabulary applies a policy at all (a tokenizer.json's does not).
  void check_policy(const SpecialPolicy& policy, std::string_view text) const {
    const auto* s = std::get_if<SpecialTokenVocabulary>(&stages_.added);
    if (s && s->matched()) policy.check(s->specials(), text);
  }

  // The policy for "allow these, refuse those" given by special token texts.
  SpecialPolicy policy(const std::vector<std::string>* allowed_texts, bool allow_all,
                       const std::vector<std::string>* disallowed_texts, bool disallow_rest) const {
    const SpecialTokens& specials = this->specials();
    SpecialPolicy p;
    p.allowed.assign(specials.size(), allow_all ? 1 : 0);
    p.disallowed.assign(specials.size(), 0);
    if (allowed_texts)
      for (const auto& t : *allowed_texts) {
        const int64_t i = specials.index_of(t);
        if (i >= 0) p.allowed[static_cast<size_t>(i)] = 1;
      }
    if (disallow_rest)
      for (size_t i = 0; i < specials.size(); ++i) p.disallowed[i] = !p.allowed[i];
    if (disallowed_texts)
      for (const auto& t : *disallowed_texts) {
        const int64_t i = specials.index_of(t);
        if (i >= 0)
          p.disallowed[static_cast<size_t>(i)] = 1;
        else
          p.disallowed_text.push_back(t);
      }
    return p;
  }

  bool operator==(const Tokenizer& o) const {
    if (source_ || o.source_)
      return source_ && o.source_ && sentencepiece_ == o.sentencepiece_ && *source_ == *o.source_;
    const auto* a = std::get_if<RankBpe>(&stages_.model);
    const auto* b = std::get_if<RankBpe>(&o.stages_.model);
    const auto* sa = std::get_if<GrammarSplit>(&stages_.pre_tokenizer);
    const auto* sb = std::get_if<GrammarSplit>(&o.stages_.pre_tokenizer);
    const auto* va = std::get_if<SpecialTokenVocabulary>(&stages_.added);
    const auto* vb = std::get_if<SpecialTokenVocabulary>(&o.stages_.added);
    return a && b && sa && sb && va && vb && pattern_ == o.pattern_ && sa->split == sb->split &&
           *va == *vb && *a == *b;
  }

 private:
  // The stages in order. The model is chosen once per call; each stretch of
  // text between added tokens is normalised, split again at the added tokens
  // matched after normalizing, cut into pieces, and each piece encoded.
  template <class Sink>
  void run(std::string_view text, const SpecialPolicy& policy, Session& session, Stop& stop,
           Sink&& sink) const {
    const bool short_text = text.size() < kMemoFrom;
    auto emit_token = [&](int32_t id) { sink(&id, 1); };
    std::visit(
        [&](const auto& added, const auto& pre, const auto& model) {
          if constexpr (kPipeline<std::decay_t<decltype(added)>, std::decay_t<decltype(pre)>,
                                  std::decay_t<decltype(model)>>) {
            struct Call {
              std::string prefixed;        // a piece with the blank add_prefix_space puts before it
              std::string replaced;        // a stretch with Metaspace's replacement characters
              bool raw_first = false;      // the raw stretch starts the text
              const char* base = nullptr;  // the stretch its normalized pieces come from
              bool first = false;          // the stretch being cut starts the text
              // A piece that starts in [from, wide_to) of the stretch being cut has
              // eight bytes of it to read; pieces cut from a copy are never flagged
              // (only the byte-rank model reads the flag, and it cuts none).
              uintptr_t from = 0, wide_to = 0;
            } call;
            auto on_piece = [&](std::string_view piece, bool lasting) {
              const auto at = reinterpret_cast<uintptr_t>(piece.data());
              const bool wide = at >= call.from && at < call.wide_to;
              encode_piece(model, piece, lasting, short_text, wide, session, stop, cache_.get(),
                           sink);
            };
            auto on_normalized = [&](std::string_view stretch, bool lasting) {
              call.from = reinterpret_cast<uintptr_t>(stretch.data());
              call.wide_to = call.from + (stretch.size() >= 8 ? stretch.size() - 7 : 0);
              call.first = call.raw_first && stretch.data() == call.base;
              pre.pieces(stretch, lasting, call, on_piece);
            };
            std::string normalized;
            auto on_raw = [&](std::string_view stretch) {
              call.raw_first = stretch.data() == text.data();
              const bool changed = std::visit(
                  [&](const auto& n) { return n.apply(stretch, normalized); }, stages_.normalizer);
              call.base = changed ? normalized.data() : stretch.data();
              // A normalised copy dies with this stretch: pieces cut from it are
              // remembered only while their key fits a memo slot itself.
              if (changed)
                added.split_normalized(normalized, false, on_normalized, emit_token);
              else
                added.split_normalized(stretch, true, on_normalized, emit_token);
            };
            added.split(text, policy, on_raw, emit_token);
            if (session.pending_count) session.flush_inserts(*cache_);
          }
        },
        stages_.added, stages_.pre_tokenizer, stages_.model);
  }

  std::string name_;
  std::string pattern_;
  Stages stages_;
  CutRule cut_;
  std::shared_ptr<const std::string> source_;
  bool sentencepiece_ = false;  // source_ is a .model file
  // Pieces merged by earlier calls; its contents change under a const
  // tokenizer, which is what it is for (its own synchronisation makes that safe).
  std::shared_ptr<PieceCache> cache_;
  std::shared_ptr<SessionPool> sessions_;  // per-call state kept between calls
  int64_t n_vocab_ = 0;
};

}  // namespace lexmill::exact
