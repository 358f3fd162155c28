// Special tokens (<|endoftext|> and the like): found in the text before
// pre-tokenisation, as the peers do. Real sets are a handful of strings that
// all start with '<', so the scan is a memchr for the first bytes that can
// start one, then a compare against the few candidates with that first byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/errors.hpp"

namespace lexmill::exact {

class SpecialTokens {
 public:
  struct Token {
    std::string text;
    int32_t id;
  };

  SpecialTokens() = default;
  explicit SpecialTokens(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    std::sort(tokens_.begin(), tokens_.end(),
              [](const Token& a, const Token& b) { return a.text < b.text; });
    for (size_t i = 0; i < tokens_.size(); ++i) {
      if (tokens_[i].text.empty()) throw std::invalid_argument("empty special token");
      if (i > 0 && tokens_[i].text == tokens_[i - 1].text)
        throw std::invalid_argument("special token listed twice: " + tokens_[i].text);
    }
    for (size_t i = 0; i < tokens_.size(); ++i)
      by_first_[static_cast<unsigned char>(tokens_[i].text[0])].push_back(i);
    // Longest first, so that where two start at one place the longer wins.
    for (auto& list : by_first_)
      std::sort(list.begin(), list.end(), [&](size_t a, size_t b) {
        return tokens_[a].text.size() > tokens_[b].text.size();
      });
    for (const auto& t : tokens_) {
      const auto b = static_cast<unsigned char>(t.text[0]);
      if (firsts_.find(static_cast<char>(b)) == std::string::npos) firsts_ += static_cast<char>(b);
    }
  }

  size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  const Token& operator[](size_t i) const { return tokens_[i]; }
  const std::vector<Token>& tokens() const { return tokens_; }

  // Index of the token spelled `text`, or -1.
  int64_t index_of(std::string_view text) const {
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), text,
                               [](const Token& t, std::string_view v) { return t.text < v; });
    if (it == tokens_.end() || it->text != text) return -1;
    return it - tokens_.begin();
  }
  const Token* by_id(int64_t id) const {
    for (const auto& t : tokens_)
      if (t.id == id) return &t;
    return nullptr;
  }

  // The leftmost place at or after `from` where a token with mask[index] set
  // begins; {npos, 0} if none.
  std::pair<size_t, size_t> find(std::string_view text, size_t from,
                                 const std::vector<uint8_t>& mask) const {
    if (firsts_.empty()) return {std::string_view::npos, 0};
    const char* base = text.data();
    const size_t n = text.size();
    size_t i = from;
    while (i < n) {
      if (firsts_.size() == 1) {
        const void* hit = std::memchr(base + i, firsts_[0], n - i);
        if (!hit) break;
        i = static_cast<size_t>(static_cast<const char*>(hit) - base);
      } else {
        while (i < n && firsts_.find(base[i]) == std::string::npos) ++i;
        if (i == n) break;
      }
      for (size_t t : by_first_[static_cast<unsigned char>(base[i])]) {
        const std::string& s = tokens_[t].text;
        if (mask[t] && s.size() <= n - i && std::memcmp(base + i, s.data(), s.size()) == 0)
          return {i, t};
      }
      ++i;
    }
    return {std::string_view::npos, 0};
  }

  bool operator==(const SpecialTokens& o) const {
    if (tokens_.size() != o.tokens_.size()) return false;
    for (size_t i = 0; i < tokens_.size(); ++i)
      if (tokens_[i].text != o.tokens_[i].text || tokens_[i].id != o.tokens_[i].id) return false;
    return true;
  }

 private:
  std::vector<Token> tokens_;  // sorted by text
  std::array<std::vector<size_t>, 256> by_first_;
  std::string firsts_;  // distinct first bytes
};

// What a call does with special tokens in its text: those in `allowed` become
// their ids; finding one in `disallowed` (or any of `disallowed_text`, which
// need not be special tokens at all, as with the peer) is an error.
struct SpecialPolicy {
  std::vector<uint8_t> allowed, disallowed;  // by special token index
  std::vector<std::string> disallowed_text;

  bool allows_any() const { return std::find(allowed.begin(), allowed.end(), 1) != allowed.end(); }
  bool disallows_any() const {
    return !disallowed_text.empty() ||
           std::find(disallowed.begin(), disallowed.end(), 1) != disallowed.end();
  }

  // Raises for the leftmost disallowed text.
  void check(const SpecialTokens& specials, std::string_view text) const {
    if (!disallows_any()) return;
    auto [at, index] = specials.find(text, 0, disallowed);
    std::string hit = at == std::string_view::npos ? std::string() : specials[index].text;
    for (const auto& s : disallowed_text) {
      if (s.empty()) continue;
      const size_t p = text.find(s);
      if (p != std::string_view::npos && (p < at || (p == at && s.size() > hit.size()))) {
        at = p;
        hit = s;
      }
    }
    if (at != std::string_view::npos) throw DisallowedSpecial(hit);
  }
};

}  // namespace lexmill::exact
