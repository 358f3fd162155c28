// The added-vocabulary stage, first in every pipeline: the one owner of added
// and special tokens, from parsing a file's list to assigning ids, matching
// them in the text and the word-boundary and strip rules.
//
// Two alternatives, because the peers differ in kind, not in degree:
//   - tiktoken's special tokens are ordinary text unless a call allows them
//     (and a call may forbid them), so matching takes the call's policy;
//   - tokenizer.json's added tokens are always split out, as tokenizers does:
//     leftmost-longest matches, each kept or dropped by its single_word flag and
//     widened over whitespace by lstrip and rstrip; those marked `normalized`
//     are matched again in the normalizer's output.
// Matching is a byte trie behind a first-byte filter (or, for the handful of
// tiktoken specials, a memchr for their first bytes), so text without any
// candidate byte costs one table load per byte.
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
#include <variant>
#include <vector>

#include "../common/errors.hpp"
#include "../common/seeded_map.hpp"
#include "../common/tables.hpp"
#include "hf_json.hpp"
#include "unicode.hpp"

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
    // A match may start among the blanks an rstrip token took; if it strips
    // to its left as well, the peer gives it an empty or reversed span (the
    // token vanishes, or the call fails), which this engine does not follow.
    if (t.rstrip && rstrip_where_.empty()) rstrip_where_ = where;
    if (t.lstrip && lstrip_blank_where_.empty()) {
      size_t len;
      const auto* b = reinterpret_cast<const unsigned char*>(matched.data());
      if (!matched.empty() && is_white_space(utf8_at(b, 0, matched.size(), len)))
        lstrip_blank_where_ = where;
    }
    if (!rstrip_where_.empty() && !lstrip_blank_where_.empty())
      throw std::runtime_error("unsupported added_tokens: " + lstrip_blank_where_ +
                               " strips to its left and starts with white space that the rstrip "
                               "of " +
                               rstrip_where_ + " may take");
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
  std::string rstrip_where_, lstrip_blank_where_;
  std::vector<Seen> seen_;
  // Ordered maps: keyed by file text, they must not degrade on crafted keys.
  std::map<std::string, size_t, std::less<>> by_content_, by_matched_;
};

// Characters that make a single_word token part of a word, as tokenizers'
// regex word character: letters, marks, decimal digits, letter numbers,
// connector punctuation, the joiners, and the letter-like symbols that are
// alphabetic (circled and squared letters).
inline bool is_word_char(uint32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c == 0x200C || c == 0x200D) return true;
  if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) ||
      (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189))
    return true;
  using unicode::Category;
  switch (unicode::category(static_cast<char32_t>(c))) {
    case Category::Lu:
    case Category::Ll:
    case Category::Lt:
    case Category::Lm:
    case Category::Lo:
    case Category::Mn:
    case Category::Mc:
    case Category::Me:
    case Category::Nd:
    case Category::Nl:
    case Category::Pc:
      return true;
    default:
      return false;
  }
}

// The `added_tokens` list of a tokenizer.json, in file order, with the
// options as written (ids are assigned later, by AddedTokenIds).
inline std::vector<AddedToken> parse_added_tokens(const json& a) {
  using recognise::flag;
  using recognise::refuse;
  std::vector<AddedToken> out;
  if (a.is_null()) return out;
  if (!a.is_array()) refuse("added_tokens is not a list");
  size_t index = 0;
  for (const json& t : a) {
    const std::string where = "added_tokens[" + std::to_string(index++) + "]";
    if (!t.is_object()) refuse(where + " is not an object");
    AddedToken tok;
    auto id = t.find("id");
    if (id == t.end() || !id->is_number_integer() || id->get<int64_t>() < 0 ||
        id->get<int64_t>() > INT32_MAX)
      refuse(where + ": id is not an integer from 0 to 2147483647");
    tok.id = static_cast<int32_t>(id->get<int64_t>());
    auto content = t.find("content");
    if (content == t.end() || !content->is_string()) refuse(where + ": content is not a string");
    tok.content = content->get<std::string>();
    tok.single_word = flag(t, "single_word", false, where);
    tok.lstrip = flag(t, "lstrip", false, where);
    tok.rstrip = flag(t, "rstrip", false, where);
    tok.normalized = flag(t, "normalized", true, where);
    tok.special = flag(t, "special", false, where);
    out.push_back(std::move(tok));
  }
  return out;
}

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

  // Whether a refused text holds a line feed (one given by the caller, not a
  // special token): only such a text can span a cut of a long text.
  bool refuses_across_lines() const {
    for (const auto& s : disallowed_text)
      if (s.find('\n') != std::string::npos) return true;
    return false;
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

// tiktoken's alternative: special tokens, matched only where the call's policy
// allows them; the model's own tokens come first when decoding an id. Tekken's
// special tokens name ids for decoding and lookups but are never matched: their
// text is ordinary text whatever the call says (`matched` false).
class SpecialTokenVocabulary {
 public:
  static constexpr bool kOverridesModel = false;

  SpecialTokenVocabulary() = default;
  explicit SpecialTokenVocabulary(SpecialTokens specials, bool matched = true)
      : specials_(std::move(specials)), matched_(matched) {}

  const SpecialTokens& specials() const { return specials_; }
  bool matched() const { return matched_; }

  // on_text(stretch, lasting) for the text between allowed special tokens,
  // on_token(id) for each of them; a disallowed one raises first.
  template <class OnText, class OnToken>
  void split(std::string_view text, const SpecialPolicy& policy, OnText&& on_text,
             OnToken&& on_token) const {
    if (!matched_) return on_text(text);
    policy.check(specials_, text);
    if (!policy.allows_any()) return on_text(text);
    size_t pos = 0;
    for (;;) {
      const auto [at, index] = specials_.find(text, pos, policy.allowed);
      if (at == std::string_view::npos) break;
      on_text(text.substr(pos, at - pos));
      on_token(specials_[index].id);
      pos = at + specials_[index].text.size();
    }
    on_text(text.substr(pos));
  }

  // Nothing is matched after normalizing: the stretch goes on as it is.
  template <class OnText, class OnToken>
  void split_normalized(std::string_view text, bool lasting, OnText&& on_text, OnToken&&) const {
    on_text(text, lasting);
  }

  bool token_bytes(int64_t id, std::string_view& out) const {
    const auto* t = specials_.by_id(id);
    if (t) out = t->text;
    return t != nullptr;
  }
  int64_t token_id(std::string_view text) const {
    const int64_t s = specials_.index_of(text);
    return s < 0 ? -1 : specials_[static_cast<size_t>(s)].id;
  }
  int64_t id_end() const {
    int64_t end = 0;
    for (const auto& t : specials_.tokens()) end = std::max<int64_t>(end, int64_t{t.id} + 1);
    return end;
  }
  bool operator==(const SpecialTokenVocabulary& o) const {
    return specials_ == o.specials_ && matched_ == o.matched_;
  }

 private:
  SpecialTokens specials_;
  bool matched_ = true;
};

// tokenizer.json's alternative: every added token is split out of the text,
// whatever the call asks, as tokenizers does with add_special_tokens off. An
// added token's id wins over a vocabulary token's when decoding, as the
// peer's later map entry does.
class AddedTokenVocabulary {
 public:
  static constexpr bool kOverridesModel = true;

  // One token as the pipeline uses it: `token.content` is the text it is
  // known by (token_to_id, the special-token list, the cut rule), `matched`
  // the text it is found by (after normalizing, for a normalized one), `bytes`
  // what it decodes to.
  struct Entry {
    AddedToken token;
    std::string matched;
    std::string bytes;
  };

  AddedTokenVocabulary() = default;
  explicit AddedTokenVocabulary(std::vector<Entry> entries) : entries_(std::move(entries)) {
    std::vector<AddedToken> raw, normalized;
    std::vector<SpecialTokens::Token> specials;
    std::vector<std::pair<int32_t, std::string_view>> by_id;
    detail::SeededMap<int32_t, size_t> slot_of;
    for (const Entry& e : entries_) {
      AddedToken found = e.token;
      found.content = e.matched;
      (e.token.normalized ? normalized : raw).push_back(std::move(found));
      if (e.token.special && !e.token.content.empty()) {
        auto same = std::find_if(specials.begin(), specials.end(),
                                 [&](const auto& s) { return s.text == e.token.content; });
        if (same != specials.end())
          same->id = e.token.id;
        else
          specials.push_back({e.token.content, e.token.id});
      }
      // The last entry of an id decodes it.
      auto [at, fresh] = slot_of.try_emplace(e.token.id, by_id.size());
      if (fresh)
        by_id.emplace_back(e.token.id, e.bytes);
      else
        by_id[at->second].second = e.bytes;
    }
    raw_ = AddedTokenMatcher(std::move(raw), is_word_char);
    normalized_ = AddedTokenMatcher(std::move(normalized), is_word_char);
    specials_ = SpecialTokens(std::move(specials));
    bytes_.build(by_id);
  }

  const SpecialTokens& specials() const { return specials_; }
  const std::vector<Entry>& entries() const { return entries_; }
  bool matches_normalized() const { return !normalized_.empty(); }

  // The raw text's stretches between tokens not matched after normalizing.
  template <class OnText, class OnToken>
  void split(std::string_view text, const SpecialPolicy&, OnText&& on_text,
             OnToken&& on_token) const {
    if (raw_.empty()) return on_text(text);
    raw_.split(text, [&](size_t b, size_t e) { on_text(text.substr(b, e - b)); }, on_token);
  }

  // A normalized stretch split at the normalized tokens; `lasting` passes on
  // whether the stretch outlives the call's session (memo keys may point into it).
  template <class OnText, class OnToken>
  void split_normalized(std::string_view text, bool lasting, OnText&& on_text,
                        OnToken&& on_token) const {
    if (normalized_.empty()) return on_text(text, lasting);
    normalized_.split(
        text, [&](size_t b, size_t e) { on_text(text.substr(b, e - b), lasting); }, on_token);
  }

  bool token_bytes(int64_t id, std::string_view& out) const {
    if (id < INT32_MIN || id > INT32_MAX || !bytes_.contains(static_cast<int32_t>(id)))
      return false;
    out = bytes_.get(static_cast<int32_t>(id));
    return true;
  }
  int64_t token_id(std::string_view text) const {
    for (const Entry& e : entries_)
      if (e.token.content == text) return e.token.id;
    return -1;
  }
  int64_t id_end() const {
    int64_t end = 0;
    for (const Entry& e : entries_) end = std::max<int64_t>(end, int64_t{e.token.id} + 1);
    return end;
  }

 private:
  std::vector<Entry> entries_;
  AddedTokenMatcher raw_, normalized_;
  SpecialTokens specials_;
  lexmill::detail::IdTable bytes_;
};

using AddedVocabulary = std::variant<SpecialTokenVocabulary, AddedTokenVocabulary>;

}  // namespace lexmill::exact
