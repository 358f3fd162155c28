// SentencePiece's BPE as a .model file runs it, measured against
// sentencepiece: user-defined pieces are cut out of the text first (longest
// match) and never merge; the rest starts as one symbol per character and
// repeatedly merges the adjacent pair whose joined text is a kNormal or
// kUnused piece of the highest score, leftmost among equal scores; a symbol
// that ends as a kUnused piece is split back into the two it was merged from;
// a symbol that is no kNormal piece (a character without one, or of another
// type) becomes the `<0xXX>` pieces of its bytes with byte_fallback, else the
// unknown piece, one for a run of them.
//
// Scores are turned into ranks at build (equal scores, such as the -1e9 of
// Mistral's whitespace runs, share one), so merging is lowest rank first,
// leftmost, on symbol ids with a pair table, as the tokenizer.json BPE merges;
// a text of any length merges in O(n log n) with a heap of (rank, position)
// entries that are checked when they come out instead of being removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/seeded_map.hpp"
#include "../common/tables.hpp"
#include "sp_pieces.hpp"

namespace lexmill::exact {

class SpBpeModel {
 public:
  // Pieces are numbered by their position. With byte_fallback all 256 byte
  // pieces must exist, as sentencepiece requires.
  static SpBpeModel build(std::vector<Piece> pieces, std::optional<int32_t> unk_id,
                          bool byte_fallback);

  // Appends the ids of one normalized text.
  void encode(std::string_view normalized, std::vector<int32_t>& out, Stop& stop) const;

  int64_t token_id(std::string_view text) const;  // -1 when no piece has this text
  bool token_bytes(int64_t id, std::string_view& text) const;
  int64_t id_end() const { return static_cast<int64_t>(pieces_.size()); }

 private:
  struct Unused;
  class Emitter;
  void merge(std::string_view text, size_t from, size_t to, Emitter& emit, Stop& stop) const;
  int32_t char_symbol(std::string_view ch) const;
  int32_t span_symbol(std::string_view span) const;

  std::vector<Piece> pieces_;
  // Symbols are piece ids, and past them ids for the characters that occur in
  // mergeable pieces without being one.
  std::vector<std::string> extra_chars_;
  std::array<int32_t, 128> ascii_symbol_{};
  detail::SeededMap<std::string, int32_t> symbol_of_;  // mergeable piece or character
  detail::SeededMap<std::string, int32_t> by_text_;
  detail::PairTable pairs_;
  PieceTrie user_;
  size_t user_longest_ = 0;  // bytes of the longest user-defined piece
  std::array<int32_t, 256> byte_id_{};
  std::optional<int32_t> unk_id_;
  bool byte_fallback_ = false;
};

}  // namespace lexmill::exact
