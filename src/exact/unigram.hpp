// SentencePiece's Unigram model: the segmentation of highest total score,
// found by Viterbi over a trie of the pieces, in time linear in the text times
// the longest piece and in 4 bytes of back-pointer per text byte (the path
// scores live in a ring as long as the longest piece).
//
// Both peers run the same search and keep, of equal path scores, the path
// whose last piece starts first (the longest last piece); they differ in the
// arithmetic: sentencepiece adds the path scores in float, tokenizers in
// double. Two segmentations with the same pieces in another order have the
// same double sum but often not the same float sum (`hmmm.`: sentencepiece
// `▁h mm m .`, tokenizers `▁h m mm .`). Following each peer's arithmetic
// reproduces both on every line and document measured. One string of many
// megabytes is not modelled: once path scores pass about 2^18, sentencepiece
// settles some float ties as exact sums would, so its ids there are its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/seeded_map.hpp"
#include "sp_pieces.hpp"

namespace lexmill::exact {

// Whose arithmetic decides between paths of (nearly) equal score.
enum class Ties : uint8_t { kSentencePiece, kTokenizers };

class UnigramModel {
 public:
  // Pieces are numbered by their position. Only kNormal and kUserDefined
  // pieces are matched against text; a kUserDefined piece scores
  // 0.1 * (bytes - 1), as sentencepiece scores it, whatever the file says.
  // An unknown character scores the lowest kNormal score minus 10, and a run
  // of them is one unknown token, or with byte_fallback the `<0xXX>` pieces of
  // its bytes (the unknown token when one of them is missing, as tokenizers
  // does). A tokenizer.json vocabulary passes every entry as kNormal.
  static UnigramModel build(std::vector<Piece> pieces, std::optional<int32_t> unk_id,
                            bool byte_fallback, Ties ties);

  // Appends the ids of one normalized piece of text.
  void encode(std::string_view normalized, std::vector<int32_t>& out, Stop& stop) const;

  int64_t token_id(std::string_view text) const;  // -1 when no piece has this text
  bool token_bytes(int64_t id, std::string_view& text) const;
  int64_t id_end() const { return static_cast<int64_t>(pieces_.size()); }

 private:
  template <class Score>
  void viterbi(std::string_view text, std::vector<int32_t>& out, Stop& stop) const;
  void emit_unknown(std::string_view span, std::vector<int32_t>& out) const;

  std::vector<Piece> pieces_;
  std::vector<double> score_;   // per piece: the score it is matched with
  std::vector<float> score_f_;  // the same in float, for sentencepiece's sums
  std::vector<uint32_t> length_;
  PieceTrie trie_;
  detail::SeededMap<std::string, int32_t> by_text_;
  std::array<int32_t, 256> byte_id_{};
  std::optional<int32_t> unk_id_;
  bool byte_fallback_ = false;
  Ties ties_ = Ties::kSentencePiece;
  double unk_score_ = 0;
  size_t longest_ = 0;  // bytes of the longest matched piece
};

}  // namespace lexmill::exact
