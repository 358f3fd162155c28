// The piece list that both SentencePiece models (Unigram and BPE) are built
// from, and the byte trie they match pieces with. The trie is laid out
// breadth-first with each node's children side by side, so a walk from one
// text position touches a few short arrays; the root, where every walk starts,
// is a direct 256-entry table. It is built without recursion, so a piece of
// any length cannot exhaust the stack.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexmill::exact {

// The piece types of a SentencePiece model, numbered as its model file numbers
// them. A tokenizer.json vocabulary has no types: every entry is kNormal.
enum class PieceKind : uint8_t {
  kNormal = 1,
  kUnknown = 2,
  kControl = 3,
  kUserDefined = 4,
  kUnused = 5,
  kByte = 6,
};

struct Piece {
  std::string text;
  double score = 0;
  PieceKind kind = PieceKind::kNormal;
};

// Keys (byte strings) to int32 values; the first of equal keys is kept.
class PieceTrie {
 public:
  PieceTrie() { root_.fill(kNone); }

  static PieceTrie build(std::vector<std::pair<std::string_view, int32_t>> keys);

  bool empty() const { return node_.empty(); }

  // Calls f(length, value) for every key that is a prefix of [p, p + n), shortest first.
  template <class F>
  void prefixes(const char* p, size_t n, F&& f) const {
    if (n == 0) return;
    uint32_t node = root_[static_cast<unsigned char>(p[0])];
    for (size_t d = 1;; ++d) {
      if (node == kNone) return;
      if (node_[node].value >= 0) f(d, node_[node].value);
      if (d == n) return;
      node = child(node, static_cast<unsigned char>(p[d]));
    }
  }

  // The value of the longest key that is a prefix of [p, p + n), its length in *len; -1 if none.
  int32_t longest(const char* p, size_t n, size_t* len) const {
    int32_t best = -1;
    prefixes(p, n, [&](size_t d, int32_t v) {
      best = v;
      *len = d;
    });
    return best;
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // One node in 12 bytes: a step of a walk reads the node and then its
  // children's labels, which lie side by side.
  struct Node {
    uint32_t first = 0;  // index of its first child
    int32_t value = -1;  // the key's value, or -1
    uint16_t count = 0;  // number of children
    uint8_t label = 0;   // the byte on the edge into it
  };

  uint32_t child(uint32_t node, unsigned char b) const {
    const Node& n = node_[node];
    uint32_t lo = n.first, hi = lo + n.count;
    if (n.count <= 8) {
      for (; lo < hi; ++lo)
        if (node_[lo].label == b) return lo;
      return kNone;
    }
    const uint32_t end = hi;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (node_[mid].label < b)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < end && node_[lo].label == b ? lo : kNone;
  }

  std::array<uint32_t, 256> root_;
  std::vector<Node> node_;
};

}  // namespace lexmill::exact
