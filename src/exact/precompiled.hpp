// SentencePiece's compiled character map (`precompiled_charsmap`, in a `.model` file's
// normalizer_spec and base64 in tokenizer.json's Precompiled normalizer): a little-endian
// uint32 trie size, a double-array trie (darts-clone's unit layout) over the UTF-8 keys of
// the rules, then a pool of NUL-terminated replacement strings that the trie's values point
// into. The two peers apply the same map differently, and each file kind follows its own:
// sentencepiece takes the longest key at every position (normalize_sp, with the
// whitespace steps of SpNormalizer around it); tokenizers looks up whole grapheme clusters
// (normalize_hf). Most text is ASCII that no rule touches, so an ASCII byte whose rules
// cannot continue with another ASCII byte is decided by a 128-entry table and copied in
// runs; everything else is one trie walk per position, bounded by the longest key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/seeded_map.hpp"
#include "sentencepiece_model.hpp"

namespace lexmill::exact {

// The user-defined pieces of a model, which sentencepiece's normalizer passes through as
// they are: the longest one that starts at a position wins over the character map.
class UserPieces {
 public:
  UserPieces() = default;
  explicit UserPieces(std::vector<std::string> pieces);
  bool empty() const { return set_.empty(); }
  bool may_start(unsigned char b) const { return first_[b]; }
  // The byte length of the longest piece that s starts with (0: none).
  size_t longest_match(std::string_view s) const;

 private:
  detail::SeededMap<std::string, bool> set_;  // owns its keys, so copies stay valid
  std::vector<size_t> lengths_;               // distinct lengths, longest first
  std::array<bool, 256> first_{};
};

class PrecompiledCharsmap {
 public:
  PrecompiledCharsmap() = default;  // no rules: the text is left as it is

  // Throws std::runtime_error on a malformed blob (a trie size past its end or not a whole
  // number of units, a pool without a terminating NUL). An empty blob is an empty map.
  static PrecompiledCharsmap from_blob(std::string_view blob);

  bool empty() const { return units_.empty(); }

  // sentencepiece: at each position the longest key that matches is replaced, else one
  // UTF-8 character is copied (a malformed byte becomes U+FFFD, as sentencepiece does).
  void normalize_sp(std::string_view in, std::string& out) const;

  // tokenizers' Precompiled: a grapheme cluster of less than 6 bytes that starts with a
  // key is replaced, whole, by the replacement of its shortest such key; any other cluster
  // is mapped one character at a time.
  void normalize_hf(std::string_view in, std::string& out) const;

  // The longest key at the start of s: its byte length (0: none) and replacement.
  size_t longest_match(std::string_view s, std::string_view* replacement) const;

 private:
  // Calls on_key(length, value) for every key that is a prefix of s, shortest first, until
  // it returns false.
  template <class OnKey>
  void prefixes(std::string_view s, OnKey&& on_key) const;
  std::string_view replacement(uint32_t value) const;
  size_t shortest_match(std::string_view s, std::string_view* replacement) const;
  // Calls emit(piece, copied) for each normalized piece under sentencepiece's rule: a run of
  // ASCII that no rule touches or one copied character (copied: true), or a replacement.
  // The user-defined pieces (may be null) are matched first at every position and given
  // to emit_user.
  template <class Emit, class EmitUser>
  void sp_pieces(std::string_view in, const UserPieces* user, Emit&& emit,
                 EmitUser&& emit_user) const;
  friend class SpNormalizer;

  std::vector<uint32_t> units_;
  std::string pool_;
  // For ASCII byte b: the value of the key "b" (-1: none), and whether some key continues
  // b with another ASCII byte (then the fast path does not apply).
  std::array<int64_t, 128> ascii_value_{};
  std::array<bool, 128> ascii_continues_{};
};

// SentencePiece's normalizer as SentencePieceProcessor.normalize runs it: user-defined
// pieces kept as they are, the character map elsewhere, then the whitespace steps, each as
// its normalizer_spec field says. remove_extra_whitespaces drops the spaces that lead a
// normalized piece when the text so far is empty or ends in a space (so runs of spaces
// collapse, but two spaces inside one replacement or user-defined piece stay) and, at the
// end, every trailing space (U+2581 once escaped, whether it came from a space or not);
// add_dummy_prefix puts one space before any non-empty input; escape_whitespaces writes each
// space as U+2581.
class SpNormalizer {
 public:
  SpNormalizer() = default;
  SpNormalizer(PrecompiledCharsmap charsmap, bool add_dummy_prefix, bool remove_extra_whitespaces,
               bool escape_whitespaces, UserPieces user_defined = {});
  static SpNormalizer from_spec(const SpNormalizerSpec& spec, UserPieces user_defined = {});
  // The model's normalizer_spec and its USER_DEFINED pieces.
  static SpNormalizer from_model(const SentencePieceModelProto& model);

  void normalize(std::string_view in, std::string& out) const;

 private:
  PrecompiledCharsmap charsmap_;
  bool add_dummy_prefix_ = true;
  bool remove_extra_whitespaces_ = true;
  bool escape_whitespaces_ = true;
  UserPieces user_;
};

}  // namespace lexmill::exact
