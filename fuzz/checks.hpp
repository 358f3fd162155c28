// Invariants that hold for every tokenizer, whatever vocabulary it loaded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "reference.hpp"
#include "tokenizer.hpp"

namespace lexmill_fuzz {

// Encoding is only checked on a bounded prefix: merging is quadratic and
// WordPiece matching cubic in the length of a word, by design, and a long
// input would turn every execution into a timeout.
inline constexpr std::size_t kSampleLimit = 160;

inline std::string sample_of(const uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data),
                     size < kSampleLimit ? size : kSampleLimit);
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

inline void check_same_outcome(const LoadOutcome& got, const lexmill_ref::LoadResult& want,
                               std::string_view input) {
  using lexmill_ref::Failure;
  Outcome expected = Outcome::Loaded;
  switch (want.failure) {
    case Failure::None:
      expected = Outcome::Loaded;
      break;
    case Failure::Runtime:
      expected = Outcome::RuntimeError;
      break;
    case Failure::TypeError:
      expected = Outcome::TypeError302;
      break;
    case Failure::InvalidArgument:
      expected = Outcome::InvalidArgument;
      break;
    case Failure::OutOfRange:
      expected = Outcome::OutOfRange;
      break;
  }
  FUZZ_CHECK_MSG(got.kind == expected,
                 "outcome " + std::to_string(int(got.kind)) + " (" + printable(got.message) +
                     "), reference " + std::to_string(int(expected)) + " (" +
                     printable(want.message) + ") for input " + printable(input));
  // vocab.txt messages end in the path, which the reference does not know.
  // A long quote of the input is clipped to its head and a "[... N more
  // bytes]" note, so that a message never grows with the input.
  if (expected != Outcome::Loaded) {
    const std::size_t note = got.message.rfind("[... ");
    const bool clipped = note != std::string::npos && got.message.size() > note &&
                         got.message.compare(got.message.size() - 12, 12, " more bytes]") == 0;
    if (clipped) {
      FUZZ_CHECK_MSG(starts_with(want.message, std::string_view(got.message).substr(0, note)) &&
                         want.message.size() > note,
                     printable(got.message) + " vs reference " + printable(want.message));
    } else {
      FUZZ_CHECK_MSG(starts_with(got.message, want.message),
                     printable(got.message) + " vs reference " + printable(want.message));
    }
  }
}

inline std::string ids_text(const std::vector<int32_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size() && i < 64; ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + (ids.size() > 64 ? ",...]" : "]");
}

// Encoding of every text and decoding of every id list (and of every single
// id the reference knows) must agree with the reference model.
template <class Tok, class Ref>
void compare_with_reference(const Tok& tok, const Ref& ref, const std::vector<std::string>& texts,
                            const std::vector<std::vector<int32_t>>& id_lists) {
  for (const std::string& text : texts) {
    const auto got = tok.encode(text);
    const auto want = ref.encode(text);
    FUZZ_CHECK_MSG(got == want, "encode(" + printable(text) + ") = " + ids_text(got) +
                                    ", reference " + ids_text(want));
    FUZZ_CHECK(tok.count(text) == want.size());
  }
  for (const auto& ids : id_lists) {
    FUZZ_CHECK_MSG(tok.decode(ids) == ref.decode(ids),
                   "decode(" + ids_text(ids) + ") = " + printable(tok.decode(ids)) +
                       ", reference " + printable(ref.decode(ids)));
  }
  for (const auto& [id, token] : ref.id_to_token) {
    FUZZ_CHECK_MSG(tok.decode({id}) == ref.decode({id}), "decode([" + std::to_string(id) + "])");
  }
}

}  // namespace lexmill_fuzz
