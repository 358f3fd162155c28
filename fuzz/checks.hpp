// Invariants that hold for every tokenizer, whatever vocabulary it loaded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "tokenizer.hpp"

namespace lexmill_fuzz {

// Encoding is only checked on a bounded prefix: merging is quadratic and
// WordPiece matching cubic in the length of a word, by design, and a long
// input would turn every execution into a timeout.
inline constexpr std::size_t kSampleLimit = 160;

inline std::string sample_of(const uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size < kSampleLimit ? size : kSampleLimit);
}

inline void exercise_bpe(const lexmill::BPETokenizer& tok, const std::string& text,
                         const std::vector<int32_t>& extra_ids) {
  const std::vector<int32_t> ids = tok.encode(text);
  FUZZ_CHECK(tok.count(text) == ids.size());
  (void)tok.decode(ids);
  (void)tok.decode(extra_ids);
  (void)tok.decode(extreme_ids());
  FUZZ_CHECK(tok.encode(std::string()).empty());
  FUZZ_CHECK(tok.decode({}).empty());

  // Copies are independent and equal; a move empties its source.
  lexmill::BPETokenizer copy(tok);
  FUZZ_CHECK(copy.is_loaded() == tok.is_loaded());
  FUZZ_CHECK(copy.encode(text) == ids);
  lexmill::BPETokenizer moved(std::move(copy));
  FUZZ_CHECK(!copy.is_loaded());  // NOLINT(bugprone-use-after-move)
  FUZZ_CHECK(moved.is_loaded() == tok.is_loaded());
  FUZZ_CHECK(moved.decode(ids) == tok.decode(ids));
}

inline void exercise_wordpiece(const lexmill::WordPieceTokenizer& tok, const std::string& text,
                               const std::vector<int32_t>& extra_ids) {
  const std::vector<int32_t> ids = tok.encode(text);
  FUZZ_CHECK(tok.count(text) == ids.size());
  // Every word gives at least one id (its pieces, or the single unknown id),
  // and no piece is shorter than one byte.
  const std::size_t words = count_words(text);
  FUZZ_CHECK_MSG(ids.size() >= words, printable(text));
  std::size_t word_bytes = 0;
  for (unsigned char c : text) word_bytes += is_ws(c) ? 0 : 1;
  FUZZ_CHECK_MSG(ids.size() <= word_bytes, printable(text));
  for (int32_t id : ids) FUZZ_CHECK(id >= 0);
  (void)tok.decode(ids);
  (void)tok.decode(extra_ids);
  (void)tok.decode(extreme_ids());
  FUZZ_CHECK(tok.encode(std::string()).empty());
  FUZZ_CHECK(tok.decode({}).empty());
}

}  // namespace lexmill_fuzz
