// The WordPiece model of BERT-family pipelines: greedy longest-match pieces
// of each word through the linear-time matcher (an automaton over the
// vocabulary, shared with lexmill_core's WordPiece), the unknown token for a
// word that cannot be cut or is longer than max_input_chars_per_word. As the
// peer does, a missing unknown token is an error only when a word needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/seeded_map.hpp"
#include "../common/tables.hpp"
#include "../common/wordpiece_match.hpp"

namespace lexmill::exact {

class WordPiece {
 public:
  struct Options {
    std::string unk_token = "[UNK]";
    std::string prefix = "##";
    size_t max_chars = 100;
  };

  WordPiece() = default;
  // `vocab` in file order: a later entry of the same text wins, as in the peer's map.
  WordPiece(const std::vector<std::pair<std::string_view, int32_t>>& vocab, Options options)
      : options_(std::move(options)) {
    vocab_.reserve(vocab.size());
    for (const auto& [text, id] : vocab) {
      vocab_[std::string(text)] = id;
      max_id_ = std::max(max_id_, id);
    }
    if (auto it = vocab_.find(options_.unk_token); it != vocab_.end()) unk_id_ = it->second;
    std::vector<std::pair<std::string_view, int32_t>> tokens(vocab_.begin(), vocab_.end());
    matcher_ = detail::WordPieceMatcher(std::move(tokens), options_.prefix);
    // Id to token: one entry per id, the text given last for it.
    std::vector<std::pair<int32_t, std::string_view>> pairs;
    detail::SeededMap<int32_t, size_t> slot;
    for (const auto& [text, id] : vocab) {
      auto [it, fresh] = slot.try_emplace(id, pairs.size());
      if (fresh)
        pairs.emplace_back(id, text);
      else
        pairs[it->second].second = text;
    }
    tokens_.build(pairs);
  }

  // Appends the pieces of one word.
  void encode(const char* w, size_t n, std::vector<int32_t>& out) const {
    if (too_long(w, n) || !matcher_.split(reinterpret_cast<const unsigned char*>(w), n, out))
      out.push_back(unk());
  }

  bool token_bytes(int64_t id, std::string_view& out) const {
    if (id < INT32_MIN || id > INT32_MAX || !tokens_.contains(static_cast<int32_t>(id)))
      return false;
    out = tokens_.get(static_cast<int32_t>(id));
    return true;
  }
  int64_t token_id(std::string_view token) const {
    auto it = vocab_.find(token);
    return it == vocab_.end() ? -1 : it->second;
  }
  int64_t id_end() const { return int64_t{max_id_} + 1; }
  size_t size() const { return vocab_.size(); }

 private:
  // More characters than max_input_chars_per_word (a byte count bounds them first).
  bool too_long(const char* w, size_t n) const {
    if (n <= options_.max_chars) return false;
    size_t chars = 0;
    for (size_t i = 0; i < n; ++i) chars += (static_cast<unsigned char>(w[i]) & 0xC0) != 0x80;
    return chars > options_.max_chars;
  }

  int32_t unk() const {
    if (!unk_id_)
      throw std::runtime_error("WordPiece error: Missing " + options_.unk_token +
                               " token from the vocabulary");
    return *unk_id_;
  }

  Options options_;
  detail::WordPieceMatcher matcher_;
  detail::SeededMap<std::string, int32_t> vocab_;
  std::optional<int32_t> unk_id_;
  detail::IdTable tokens_;
  int32_t max_id_ = -1;
};

}  // namespace lexmill::exact
