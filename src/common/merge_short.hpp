// The merge of one short piece, shared by both BPE engines (BPETokenizer and
// the model-exact engine's tokenizer.json BPE): lowest rank first, leftmost
// among equal ranks, which is where their rules agree. Flat arrays on the
// stack: a pass scans the pending pair ranks, and a merge only re-ranks the two
// pairs it touched. Longer pieces take each engine's own bounded-memory path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace lexmill::detail {

inline constexpr size_t kShortPiece = 64;
inline constexpr uint32_t kNoMerge = std::numeric_limits<uint32_t>::max();

// Merges piece[0, m) (m <= kShortPiece symbols) in place and returns the new
// length. rank_of(left, right, &merged) gives the pair's rank and the symbol it
// merges into, or kNoMerge.
template <class RankOf>
size_t merge_short(int32_t* piece, size_t m, RankOf&& rank_of) {
  uint32_t rank[kShortPiece];
  int32_t merged[kShortPiece];
  auto rerank = [&](size_t i) { rank[i] = rank_of(piece[i], piece[i + 1], &merged[i]); };
  for (size_t i = 0; i + 1 < m; ++i) rerank(i);
  while (m > 1) {
    uint32_t best = kNoMerge;
    size_t at = m;
    for (size_t i = 0; i + 1 < m; ++i) {
      // Written to compile to conditional moves: which pair wins is as good as
      // random, and a branch here mispredicts constantly.
      const bool lower = rank[i] < best;
      best = lower ? rank[i] : best;
      at = lower ? i : at;
    }
    if (at == m) break;
    piece[at] = merged[at];
    for (size_t i = at + 1; i + 1 < m; ++i) piece[i] = piece[i + 1];
    for (size_t i = at + 1; i + 2 < m; ++i) {
      rank[i] = rank[i + 1];
      merged[i] = merged[i + 1];
    }
    --m;
    if (at > 0) rerank(at - 1);
    if (at + 1 < m) rerank(at);
  }
  return m;
}

}  // namespace lexmill::detail
