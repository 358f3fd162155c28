// Added tokens (special or not), found in the text before anything else runs,
// as tokenizers does: leftmost-longest matches, then each match is kept or
// dropped by its single_word flag and widened over whitespace by lstrip and
// rstrip. Matching is a byte trie behind a first-byte filter, so text without
// any candidate byte costs one table load per byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexmill::exact {

struct AddedToken {
  std::string content;
  int32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// Decodes the UTF-8 character starting at p[i] (the text is valid UTF-8);
// sets `len`.
inline uint32_t utf8_at(const unsigned char* p, size_t i, size_t n, size_t& len) {
  const unsigned char b = p[i];
  if (b < 0x80 || i + 1 >= n) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return (uint32_t{b} & 0x1F) << 6 | (p[i + 1] & 0x3F);
  }
  if (b < 0xF0 || i + 3 >= n) {
    len = i + 2 < n ? 3 : 2;
    return (uint32_t{b} & 0x0F) << 12 | (uint32_t{p[i + 1]} & 0x3F) << 6 |
           (i + 2 < n ? (p[i + 2] & 0x3F) : 0);
  }
  len = 4;
  return (uint32_t{b} & 0x07) << 18 | (uint32_t{p[i + 1]} & 0x3F) << 12 |
         (uint32_t{p[i + 2]} & 0x3F) << 6 | (p[i + 3] & 0x3F);
}

// The character ending just before p[i] (i > 0).
inline uint32_t utf8_before(const unsigned char* p, size_t i, size_t& len) {
  size_t s = i - 1;
  while (s > 0 && (p[s] & 0xC0) == 0x80 && i - s < 4) --s;
  return utf8_at(p, s, i, len);
}

// The White_Space property, which is what lstrip and rstrip strip.
inline bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A trie of the token contents; `find` gives the leftmost-longest matches.
class AddedTokenMatcher {
 public:
  // `word_char` tells whether a character counts as part of a word, for
  // single_word tokens.
  using WordChar = bool (*)(uint32_t);

  AddedTokenMatcher() = default;
  AddedTokenMatcher(std::vector<AddedToken> tokens, WordChar word_char)
      : tokens_(std::move(tokens)), word_char_(word_char) {
    first_.fill(false);
    nodes_.push_back(Node{});
    for (size_t t = 0; t < tokens_.size(); ++t) {
      const std::string& c = tokens_[t].content;
      if (c.empty()) continue;
      first_[static_cast<unsigned char>(c[0])] = true;
      uint32_t node = 0;
      for (unsigned char b : c) {
        auto& kids = nodes_[node].kids;
        auto it = std::lower_bound(kids.begin(), kids.end(), b,
                                   [](const auto& k, unsigned char v) { return k.first < v; });
        if (it != kids.end() && it->first == b) {
          node = it->second;
        } else {
          const auto fresh = static_cast<uint32_t>(nodes_.size());
          kids.insert(it, {b, fresh});
          nodes_.push_back(Node{});
          node = fresh;
        }
      }
      nodes_[node].token = static_cast<int32_t>(t);  // a later duplicate wins
      ++active_;
    }
  }

  bool empty() const { return active_ == 0; }
  const std::vector<AddedToken>& tokens() const { return tokens_; }

  // Splits `text` at the added tokens: on_text(begin, end) for the stretches
  // between them (possibly empty ones skipped), on_token(id) for each token.
  template <class OnText, class OnToken>
  void split(std::string_view text, OnText&& on_text, OnToken&& on_token) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t done = 0;  // end of the last token taken
    size_t i = 0;
    while (i < n) {
      if (!first_[p[i]]) {
        ++i;
        continue;
      }
      int32_t tok = -1;
      size_t end = 0;
      uint32_t node = 0;
      for (size_t j = i; j < n; ++j) {
        const auto& kids = nodes_[node].kids;
        auto it = std::lower_bound(kids.begin(), kids.end(), p[j],
                                   [](const auto& k, unsigned char v) { return k.first < v; });
        if (it == kids.end() || it->first != p[j]) break;
        node = it->second;
        if (nodes_[node].token >= 0) {
          tok = nodes_[node].token;
          end = j + 1;
        }
      }
      if (tok < 0) {
        ++i;
        continue;
      }
      const AddedToken& t = tokens_[static_cast<size_t>(tok)];
      const size_t match_end = end;
      size_t start = i;
      if (t.single_word && !on_word_boundary(p, n, start, end)) {
        i = end;  // the match is consumed but not taken, as tokenizers does
        continue;
      }
      if (t.lstrip) {
        start = std::max(start, done);
        while (start > done) {
          size_t len;
          if (!is_white_space(utf8_before(p, start, len))) break;
          start -= len;
        }
      }
      if (t.rstrip) {
        while (end < n) {
          size_t len;
          if (!is_white_space(utf8_at(p, end, n, len))) break;
          end += len;
        }
      }
      if (start > done) on_text(done, start);
      on_token(t.id);
      // The search goes on from the end of the match itself, not of the
      // blanks rstrip took: the peer takes a token that starts among them,
      // and the text after it starts where that token ends.
      done = end;
      i = match_end;
    }
    if (done < n) on_text(done, n);
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> kids;
    int32_t token = -1;
  };

  bool on_word_boundary(const unsigned char* p, size_t n, size_t start, size_t end) const {
    size_t len;
    if (start > 0 && word_char_(utf8_before(p, start, len))) return false;
    if (end < n && word_char_(utf8_at(p, end, n, len))) return false;
    return true;
  }

  std::vector<AddedToken> tokens_;
  WordChar word_char_ = nullptr;
  std::array<bool, 256> first_{};
  std::vector<Node> nodes_;
  size_t active_ = 0;
};

// Ids and consistency of the added tokens of a file, in the order given. The
// peer does not take their ids from the file: a token whose text is in the
// vocabulary gets that token's id; any other the next of the ids after the
// vocabulary's size, counted over the tokens that got such an id before (a
// vocabulary token's id, however high, does not move them). A text given
// twice keeps its first id; given twice with other matching options, or as
// two texts that normalise to one, it is matched in ways this engine does
// not reproduce, so the file is refused.
class AddedTokenIds {
 public:
  explicit AddedTokenIds(int64_t vocab_size) : next_(vocab_size) {}

  // `vocab_id(content)` gives the vocabulary's id or -1; `matched` is the
  // text the token is matched by (its normalised form if it is normalized).
  template <class VocabId>
  int32_t assign(const AddedToken& t, const std::string& matched, const std::string& where,
                 VocabId&& vocab_id) {
    if (auto it = by_content_.find(t.content); it != by_content_.end()) {
      const Seen& s = seen_[it->second];
      if (s.single_word != t.single_word || s.lstrip != t.lstrip || s.rstrip != t.rstrip ||
          s.normalized != t.normalized)
        throw std::runtime_error("unsupported added_tokens: " + where + " repeats the content of " +
                                 s.where + " with other single_word/lstrip/rstrip/normalized");
      return s.id;
    }
    if (t.normalized) {
      auto [it, fresh] = by_matched_.try_emplace(matched, seen_.size());
      if (!fresh)
        throw std::runtime_error("unsupported added_tokens: " + where + " and " +
                                 seen_[it->second].where +
                                 " are the same text after normalization");
    }
    int64_t id = vocab_id(t.content);
    if (id < 0) {
      if (next_ > INT32_MAX) throw std::runtime_error("added_tokens: too many ids");
      id = next_++;
    }
    by_content_.emplace(t.content, seen_.size());
    seen_.push_back(
        Seen{where, static_cast<int32_t>(id), t.single_word, t.lstrip, t.rstrip, t.normalized});
    return static_cast<int32_t>(id);
  }

 private:
  struct Seen {
    std::string where;
    int32_t id;
    bool single_word, lstrip, rstrip, normalized;
  };
  int64_t next_;
  std::vector<Seen> seen_;
  // Ordered maps: keyed by file text, they must not degrade on crafted keys.
  std::map<std::string, size_t, std::less<>> by_content_, by_matched_;
};

}  // namespace lexmill::exact
