// The model stage: a closed set of alternatives, chosen when the tokenizer is
// built and dispatched once per call; the pipeline then calls the chosen one
// for each piece.
//
//   RankBpe     tiktoken's byte-rank BPE (bpe_ranks.hpp)
//   MergesBpe   tokenizer.json's merges-list BPE over the byte alphabet (bpe_merges.hpp)
//   WordPiece   BERT's greedy longest match (wordpiece.hpp)
//   UnigramModel  Viterbi over scored pieces (unigram.hpp): SentencePiece's
//               Unigram, and tokenizer.json's
//   SpBpeModel  SentencePiece's BPE as a .model file runs it, merging by the
//               joined piece's score (sp_bpe.hpp)
//
// Performance notes. A piece's ids come from the cheapest of five places,
// tried in order, with limits that differ by model because what a miss
// costs differs:
//   1. a whole-token probe (RankBpe only): most short pre-tokens of real text
//      are one token, found by one hash probe without a memo entry;
//   2. the slot memo (PieceMemo), keys up to 16 bytes held in the slot with up
//      to three ids: one cache line per hit;
//   3. the word memo (detail::Memo), longer keys that point into the text, so
//      only for pieces of text that outlives the call's session ("lasting");
//      pieces longer than the model's limit rarely repeat and are merged afresh;
//   4. the tokenizer's piece cache (piece_cache.hpp), shared by all calls and
//      threads, for pieces up to 64 bytes the per-call memos miss: words that
//      earlier calls merged are not merged again (a session stages what it
//      adds and writes it in batches, whose slot lines load together);
//   5. merging into the session's scratch buffer.
// Texts under Tokenizer::kMemoFrom bytes skip the word memo (3), made anew for
// each call, and the slot memo (2) too where the model says so: setting one
// up costs more than a short text saves. The slot memo of a pooled session
// is kept between calls (its keys are held in its slots), so short calls on
// one tokenizer share what it learned.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/memo.hpp"
#include "bpe_merges.hpp"
#include "bpe_ranks.hpp"
#include "piece_cache.hpp"
#include "piece_memo.hpp"
#include "sp_bpe.hpp"
#include "unigram.hpp"
#include "wordpiece.hpp"

namespace lexmill::exact {

using Model = std::variant<RankBpe, MergesBpe, WordPiece, UnigramModel, SpBpeModel>;

// Per-caller working state: the memos of pieces already encoded, whose long
// keys point into the texts of the calls that filled them (they must outlive
// it), and buffers. One per thread; the tokenizer itself is never written.
class Session {
 public:
  detail::Memo memo;     // any piece (keys over 16 bytes point into the text)
  PieceMemo short_memo;  // pieces up to 16 bytes, ids in the slot
  std::vector<int32_t> scratch;
  RankBpe::PairCache pairs;  // a function of the model alone: valid for any later call

  // Pieces for the tokenizer's piece cache, written a batch at a time.
  static constexpr size_t kPending = 16;
  std::array<PieceCache::Pending, kPending> pending;
  size_t pending_count = 0;

  void defer_insert(PieceCache& cache, const char* p, size_t n, const int32_t* ids, size_t count) {
    if (!cache.stage(pending[pending_count], p, n, ids, count)) return;
    if (++pending_count == kPending) flush_inserts(cache);
  }
  void flush_inserts(PieceCache& cache) {
    for (size_t i = 0; i < pending_count; ++i) cache.prefetch(pending[i]);
    for (size_t i = 0; i < pending_count; ++i) cache.insert(pending[i]);
    pending_count = 0;
  }

  // Drops what refers to the texts of earlier calls, keeping what any call
  // may use: the pair cache, and the slot memo, whose keys are held in its
  // slots, unless a large call grew it past what is worth keeping idle.
  void forget_texts() {
    pending_count = 0;  // what a call that failed left staged
    memo = detail::Memo();
    if (short_memo.full() || short_memo.footprint() > kKeptMemoBytes) short_memo = PieceMemo();
    // A long piece leaves its ids here; a pooled session keeps no more than a
    // line's worth.
    if (scratch.capacity() > kKeptScratch) std::vector<int32_t>().swap(scratch);
  }

  // A slot memo in front of the piece cache stops growing at 1 MiB
  // (piece_memo.hpp); one that got there is full, learns nothing more, and is
  // dropped. A pool keeps at most SessionPool::kKept memos.
  static constexpr size_t kKeptMemoBytes = size_t{1} << 20;
  static constexpr size_t kKeptScratch = size_t{1} << 14;  // ids
};

// Sessions kept between one-shot calls of one tokenizer: a call on a line or a
// snippet spends more on building its state (the pair cache alone is 64 KB)
// than on its text. A few are kept, taken and given back without a lock; a
// call that finds none makes its own, and one given back to a full pool is freed.
class SessionPool {
 public:
  static constexpr size_t kKept = 8;

  SessionPool() = default;
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;
  ~SessionPool() {
    for (auto& slot : slots_) delete slot.load(std::memory_order_acquire);
  }

  class Lease {
   public:
    // No pool: a session of its own, freed with the lease.
    explicit Lease(SessionPool* pool)
        : pool_(pool), session_(pool ? pool->take() : new Session()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (pool_)
        pool_->give(session_);
      else
        delete session_;
    }
    Session& operator*() const { return *session_; }

   private:
    SessionPool* pool_;
    Session* session_;
  };

 private:
  Session* take() {
    for (auto& slot : slots_)
      if (Session* s = slot.exchange(nullptr, std::memory_order_acquire)) return s;
    return new Session();
  }
  void give(Session* s) {
    s->forget_texts();
    for (auto& slot : slots_) {
      Session* none = nullptr;
      if (slot.compare_exchange_strong(none, s, std::memory_order_release)) return;
    }
    delete s;
  }

  std::array<std::atomic<Session*>, kKept> slots_{};
};

struct MemoPolicy {
  bool whole_first;         // probe the vocabulary for the whole piece first
  bool always;              // use the slot memo on short texts too
  size_t slot_min;          // pieces of slot_min..16 bytes go to the slot memo
  size_t word_max;          // and longer ones up to this to the word memo
  bool word_needs_lasting;  // the word memo keeps keys over 16 bytes in the text
  size_t cache_min;         // pieces shorter than this merge faster than the piece cache answers
};

template <class M>
inline constexpr MemoPolicy kMemoPolicy{};
// Short pre-tokens are mostly whole tokens; up to 128 bytes merging is dear.
template <>
inline constexpr MemoPolicy kMemoPolicy<RankBpe>{true, false, 1, RankBpe::kShort, true, 1};
// One-byte pieces are a table lookup in the merge itself. Its memos work on
// short texts too, and most pieces merge in less time than a miss in the piece
// cache costs (measured: 4-10% slower on unseen text with it), so it has none.
template <>
inline constexpr MemoPolicy kMemoPolicy<MergesBpe>{false, true, 2,
                                                   256,   true, PieceCache::kMaxLongKey + 1};
// Words up to 16 bytes are held whole in the word memo's slots, so words
// built in a buffer may be keys; a longer word is matched afresh. The matcher
// is faster than a miss in the piece cache (6% slower on unseen text with it).
template <>
inline constexpr MemoPolicy kMemoPolicy<WordPiece>{false, false, 17,
                                                   16,    false, PieceCache::kMaxLongKey + 1};

// Words of a pre-tokenized text, or pieces of a SentencePiece one cut at word
// starts: short ones repeat.
template <>
inline constexpr MemoPolicy kMemoPolicy<UnigramModel>{false, false, 1, 256, true, 1};
template <>
inline constexpr MemoPolicy kMemoPolicy<SpBpeModel>{false, false, 1, 256, true, 1};

inline void encode_with(const UnigramModel& m, const char* p, size_t n, std::vector<int32_t>& out,
                        Stop& stop, Session&) {
  m.encode(std::string_view(p, n), out, stop);
}
inline void encode_with(const SpBpeModel& m, const char* p, size_t n, std::vector<int32_t>& out,
                        Stop& stop, Session&) {
  m.encode(std::string_view(p, n), out, stop);
}

inline void encode_with(const RankBpe& m, const char* p, size_t n, std::vector<int32_t>& out,
                        Stop& stop, Session& s) {
  m.encode_piece(p, n, out, stop, s.pairs);
}
inline void encode_with(const MergesBpe& m, const char* p, size_t n, std::vector<int32_t>& out,
                        Stop& stop, Session&) {
  m.encode(p, n, out, stop);
}
inline void encode_with(const WordPiece& m, const char* p, size_t n, std::vector<int32_t>& out,
                        Stop&, Session&) {
  m.encode(p, n, out);
}

inline bool whole_token(const RankBpe& m, const char* p, size_t n, bool wide, int32_t& id) {
  return m.whole_token(p, n, wide, id);
}
template <class M>
bool whole_token(const M&, const char*, size_t, bool, int32_t&) {
  return false;
}

inline int64_t model_token_id(const RankBpe& m, std::string_view bytes) { return m.rank_of(bytes); }
template <class M>
int64_t model_token_id(const M& m, std::string_view bytes) {
  return m.token_id(bytes);
}

// Calls sink(ids, n) with the ids of one piece, through the cheapest place
// that has them (see the performance notes above). `cache`, the tokenizer's
// memory across calls, is asked before merging a short piece (and told the
// result): on a per-call memo's miss, or where a short text has no memo.
// `wide`: eight bytes can be read from the piece's start, which spares the
// whole-token probe its branches on the piece's length (3-7% on whole texts).
template <class M, class Sink>
void encode_piece(const M& model, std::string_view piece, bool lasting, bool short_text, bool wide,
                  Session& session, Stop& stop, PieceCache* cache, Sink& sink) {
  constexpr MemoPolicy policy = kMemoPolicy<M>;
  const char* p = piece.data();
  const size_t n = piece.size();
  stop.advance(n);
  if constexpr (policy.whole_first) {
    int32_t whole;
    if (whole_token(model, p, n, wide, whole)) return sink(&whole, 1);
  }
  auto compute = [&](std::vector<int32_t>& out) {
    if (!cache || n < policy.cache_min || n > PieceCache::kMaxLongKey)
      return encode_with(model, p, n, out, stop, session);
    int32_t ids[PieceCache::kMaxLongIds];
    size_t count;
    if (cache->find(p, n, ids, count)) {
      out.insert(out.end(), ids, ids + count);
      return;
    }
    const size_t start = out.size();
    encode_with(model, p, n, out, stop, session);
    session.defer_insert(*cache, p, n, out.data() + start, out.size() - start);
  };
  const bool memo = policy.always || !short_text;
  if (memo && n >= policy.slot_min && n <= PieceMemo::kMaxKey) {
    session.short_memo.ids(p, n, policy.cache_min <= PieceCache::kMaxKey, compute, sink);
  } else if (!short_text && (lasting || !policy.word_needs_lasting) && n <= policy.word_max) {
    session.memo.ids(p, n, compute, sink);
  } else {
    session.scratch.clear();
    compute(session.scratch);
    sink(session.scratch.data(), session.scratch.size());
  }
}

}  // namespace lexmill::exact
