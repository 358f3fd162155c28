// Greedy longest-match-first WordPiece in one pass over the word, whatever the
// vocabulary. Trying the longest candidate first and then shorter ones costs
// word length x longest token when a vocabulary is built to defeat it (a long
// "##aaa...ab" beside "##a" makes every position re-read the whole run). Here
// the tokens form a byte trie with failure links, as in the LinMaxMatch
// algorithm of Song et al., "Fast WordPiece Tokenization" (2021): when the next
// byte leaves the trie, the pieces that greedy matching must emit at that point
// are known in advance, and so is the trie node that the unread remainder
// reaches; every byte is read once and every step emits a piece or reads a byte.
//
// Memory: one node per distinct token prefix, at most one per vocabulary byte,
// held as flat arrays (17 bytes a node; children sorted and contiguous, found
// by a short scan or a binary search). The pieces emitted on failure are not
// stored as lists, which can grow with the square of a token's length; each
// node refers to the nodes whose lists make up its own, and the emitter walks
// that structure in time proportional to what it emits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexmill::detail {

class WordPieceMatcher {
 public:
  // Matches nothing: every word is unknown.
  WordPieceMatcher() { build({}, "##"); }

  // `tokens` holds distinct token strings with their ids. A token that starts
  // with `prefix` and is longer than it is also a continuation piece, matched
  // without the prefix after the first piece of a word.
  WordPieceMatcher(std::vector<std::pair<std::string_view, int32_t>> tokens,
                   std::string_view prefix) {
    build(std::move(tokens), prefix);
  }

  // Appends the greedy longest-match pieces of the word [w, w + n) to `out`
  // and returns true; returns false with `out` unchanged when some position of
  // the word starts no piece (the caller emits its unknown token).
  bool split(const unsigned char* w, size_t n, std::vector<int32_t>& out) const {
    const size_t mark = out.size();
    const bool ok = n >= prefix_.size() && std::memcmp(w, prefix_.data(), prefix_.size()) == 0
                        ? split_prefixed(w + prefix_.size(), n - prefix_.size(), out)
                        : split_plain(w, n, out);
    if (!ok) out.resize(mark);
    return ok;
  }

  // Bytes held by the matcher, for memory measurements.
  size_t memory_bytes() const {
    return sizeof(*this) + first_child_.capacity() * sizeof(uint32_t) + label_.capacity() +
           parent_.capacity() * sizeof(uint32_t) + fail_.capacity() * sizeof(uint32_t) +
           owner_.capacity() * sizeof(uint32_t) + prefix_.capacity();
  }

  size_t nodes() const { return label_.size(); }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Node 0 is the root of the continuation trie (tokens after the prefix),
  // node 1 that of the first-piece trie (tokens without the prefix).
  static constexpr uint32_t kRest = 0;
  static constexpr uint32_t kFirst = 1;

  // A node is a token exactly when its failure leads back to the
  // continuation root: any other failure ends one byte below some node.
  bool accepting(uint32_t v) const { return fail_[v] == kRest; }

  uint32_t child(uint32_t v, unsigned char c) const {
    if (v == kRest) return rest_root_[c];
    if (v == kFirst) return first_root_[c];
    uint32_t lo = first_child_[v];
    const uint32_t hi = first_child_[v + 1];
    if (hi - lo > 8) {
      const auto* base = label_.data();
      lo = static_cast<uint32_t>(std::lower_bound(base + lo, base + hi, c) - base);
      return lo < hi && label_[lo] == c ? lo : kNone;
    }
    for (; lo < hi; ++lo)
      if (label_[lo] == c) return lo;
    return kNone;
  }

  // Reads the bytes [p, p + n) from `state`, emitting pieces at every byte
  // that leaves the trie. False when no piece can start at some position.
  bool walk(uint32_t& state, const unsigned char* p, size_t n, std::vector<int32_t>& out) const {
    for (size_t i = 0; i < n; ++i) {
      uint32_t next;
      while ((next = child(state, p[i])) == kNone) {
        if (fail_[state] == kNone) return false;
        emit(state, out);
        state = fail_[state];
      }
      state = next;
    }
    return true;
  }

  // Emits what is left once the word has been read.
  bool finish(uint32_t state, std::vector<int32_t>& out) const {
    while (state != kRest) {
      if (fail_[state] == kNone) return false;
      emit(state, out);
      state = fail_[state];
    }
    return true;
  }

  bool split_plain(const unsigned char* w, size_t n, std::vector<int32_t>& out) const {
    uint32_t state = kFirst;
    return n > 0 && walk(state, w, n, out) && finish(state, out);
  }

  // A word that starts with the prefix: its first piece is the prefix plus a
  // continuation piece whenever one fits, so the continuation trie serves it.
  // Only when none fits is the first piece the prefix itself or a token that
  // the prefix starts with; that happens once per word, so reading the
  // prefix's remainder again keeps the whole linear.
  bool split_prefixed(const unsigned char* rest, size_t n, std::vector<int32_t>& out) const {
    uint32_t state = kRest;
    bool piece = false;
    size_t i = 0;
    for (uint32_t next; i < n && (next = child(state, rest[i])) != kNone; ++i) {
      state = next;
      piece = piece || accepting(state);
    }
    if (piece) return walk(state, rest + i, n - i, out) && finish(state, out);
    if (prefix_id_present_) {
      // After the prefix as a piece, the rest would need a continuation piece
      // at its start, and none fits.
      if (n != 0) return false;
      out.push_back(prefix_id_);
      return true;
    }
    if (head_len_ == 0) return false;
    out.push_back(head_id_);
    state = kRest;
    const auto* tail = reinterpret_cast<const unsigned char*>(prefix_.data()) + head_len_;
    return walk(state, tail, prefix_.size() - head_len_, out) && walk(state, rest, n, out) &&
           finish(state, out);
  }

  // Emits the pieces that greedy matching produces when the byte after node
  // `v` leaves the trie. Node o's pieces are those of its parent u followed by
  // those of the failure chain from fail(u) up to the parent of fail(o); a
  // node whose chain is empty shares its parent's owner, so every step below
  // either emits or splits into two non-empty parts.
  void emit(uint32_t v, std::vector<int32_t>& out) const {
    if (accepting(v)) {
      out.push_back(static_cast<int32_t>(owner_[v]));
      return;
    }
    const uint32_t o = owner_[v];
    if (accepting(o)) {
      out.push_back(static_cast<int32_t>(owner_[o]));
      return;
    }
    // Frames (x, stop): the pieces of x, fail(x), ... up to but without stop.
    std::vector<std::pair<uint32_t, uint32_t>> frames;
    frames.emplace_back(v, fail_[v]);
    while (!frames.empty()) {
      const auto [x, stop] = frames.back();
      frames.pop_back();
      if (x == stop) continue;
      frames.emplace_back(fail_[x], stop);
      const uint32_t ox = accepting(x) ? x : owner_[x];
      if (accepting(ox)) {
        out.push_back(static_cast<int32_t>(owner_[ox]));
        continue;
      }
      const uint32_t u = parent_[ox];
      frames.emplace_back(fail_[u], parent_[fail_[ox]]);
      frames.emplace_back(u, fail_[u]);
    }
  }

  void build(std::vector<std::pair<std::string_view, int32_t>> tokens, std::string_view prefix) {
    prefix_.assign(prefix);
    std::vector<std::pair<std::string_view, int32_t>> first, rest;
    for (const auto& [tok, id] : tokens) {
      if (tok.empty()) continue;  // no piece is empty
      if (tok.substr(0, prefix.size()) != prefix) {
        first.emplace_back(tok, id);
      } else if (tok.size() > prefix.size()) {
        rest.emplace_back(tok.substr(prefix.size()), id);
      } else {
        prefix_id_present_ = true;
        prefix_id_ = id;
      }
    }
    tokens.clear();
    tokens.shrink_to_fit();
    std::sort(first.begin(), first.end());
    std::sort(rest.begin(), rest.end());

    // Both tries in one breadth-first order, so that each node's children are
    // contiguous and every node comes after those its failure can reach.
    struct Range {
      uint32_t lo, hi, depth;
      bool first;
    };
    std::vector<Range> ranges;
    for (const bool is_first : {false, true}) {
      const auto& toks = is_first ? first : rest;
      label_.push_back(0);
      parent_.push_back(kNone);
      ranges.push_back(Range{0, static_cast<uint32_t>(toks.size()), 0, is_first});
    }
    for (uint32_t v = 0; v < label_.size(); ++v) {
      auto [lo, hi, d, is_first] = ranges[v];
      const auto& toks = is_first ? first : rest;
      first_child_.push_back(static_cast<uint32_t>(label_.size()));
      if (lo < hi && toks[lo].first.size() == d) {
        ranges[v].hi = static_cast<uint32_t>(toks[lo].second);  // its id, once read
        ranges[v].lo = kNone;  // marks the node as a token until failures are set
        ++lo;
      }
      while (lo < hi) {
        const auto c = static_cast<unsigned char>(toks[lo].first[d]);
        uint32_t end = lo + 1;
        while (end < hi && static_cast<unsigned char>(toks[end].first[d]) == c) ++end;
        label_.push_back(c);
        parent_.push_back(v);
        ranges.push_back(Range{lo, end, d + 1, is_first});
        lo = end;
      }
    }
    first_child_.push_back(static_cast<uint32_t>(label_.size()));
    const size_t n = label_.size();
    fail_.assign(n, kNone);
    owner_.assign(n, kNone);
    rest_root_.fill(kNone);
    first_root_.fill(kNone);
    for (uint32_t v = first_child_[kRest]; v < first_child_[kRest + 1]; ++v)
      rest_root_[label_[v]] = v;
    for (uint32_t v = first_child_[kFirst]; v < first_child_[kFirst + 1]; ++v)
      first_root_[label_[v]] = v;

    // Failure of v, child of u by byte c: a token fails back to the
    // continuation root, having emitted itself. Otherwise greedy matching
    // emits u's pieces, then follows failures from fail(u) until some node
    // w has a child by c; that child is v's failure. Failures lead to
    // strictly shorter strings, so the chains add up to linear time.
    for (uint32_t u = 0; u < n; ++u) {
      for (uint32_t v = first_child_[u]; v < first_child_[u + 1]; ++v) {
        if (ranges[v].lo == kNone) {
          fail_[v] = kRest;
          owner_[v] = ranges[v].hi;
          continue;
        }
        const unsigned char c = label_[v];
        uint32_t w = fail_[u];
        bool chain = false;
        uint32_t next = kNone;
        while (w != kNone && (next = child(w, c)) == kNone) {
          w = fail_[w];
          chain = true;
        }
        if (w == kNone) continue;  // no piece fits: the word is unknown
        fail_[v] = next;
        owner_[v] = chain ? v : accepting(u) ? u : owner_[u];
      }
    }
    std::vector<Range>().swap(ranges);

    // The longest token that the prefix starts with, for words that start
    // with the prefix and no continuation piece.
    uint32_t v = kFirst;
    for (size_t i = 0; i + 1 < prefix.size() && v != kNone; ++i) {
      v = child(v, static_cast<unsigned char>(prefix[i]));
      if (v != kNone && accepting(v)) {
        head_id_ = static_cast<int32_t>(owner_[v]);
        head_len_ = i + 1;
      }
    }
    first_child_.shrink_to_fit();
    label_.shrink_to_fit();
    parent_.shrink_to_fit();
  }

  std::vector<uint32_t> first_child_;  // children of v: [first_child_[v], first_child_[v + 1])
  std::vector<unsigned char> label_;   // byte on the edge into v
  std::vector<uint32_t> parent_;
  std::vector<uint32_t> fail_;  // node reached after v's pieces; kNone: no piece fits
  // The node whose pieces v emits; for a token, which emits only itself, its id.
  std::vector<uint32_t> owner_;
  std::array<uint32_t, 256> rest_root_{}, first_root_{};
  std::string prefix_;
  bool prefix_id_present_ = false;
  int32_t prefix_id_ = 0;
  size_t head_len_ = 0;
  int32_t head_id_ = 0;
};

}  // namespace lexmill::detail
