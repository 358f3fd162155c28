// The piece list that both SentencePiece models (Unigram and BPE) are built
// from, and the byte trie they match pieces with. The trie is a double array:
// the child of state s on byte c is state base[s] + c when that state's check
// is s, so each step of a walk is one addition and two loads, with no search
// among children; every state is one 12-byte record. It is built breadth-first
// without recursion, so a piece of any length cannot exhaust the stack.
#pragma once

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

// The longest piece a vocabulary may hold. Searching the text costs up to a
// piece's length at every position, and building the BPE model a piece's
// length squared; real vocabularies keep pieces under a hundred bytes, and a
// crafted one of a megabyte would take minutes to load and to use.
inline constexpr size_t kMaxPieceBytes = 512;

struct Piece {
  std::string text;
  double score = 0;
  PieceKind kind = PieceKind::kNormal;
};

// Keys (byte strings) to int32 values; the first of equal keys is kept.
class PieceTrie {
 public:
  static PieceTrie build(std::vector<std::pair<std::string_view, int32_t>> keys);

  bool empty() const { return keys_ == 0; }

  // Calls f(length, value) for every key that is a prefix of [p, p + n), shortest first.
  template <class F>
  void prefixes(const char* p, size_t n, F&& f) const {
    uint32_t s = 0;
    const size_t size = state_.size();
    for (size_t d = 0; d < n; ++d) {
      const size_t t = size_t{state_[s].base} + static_cast<unsigned char>(p[d]);
      if (t >= size || state_[t].check != static_cast<int32_t>(s)) return;
      s = static_cast<uint32_t>(t);
      if (state_[s].value >= 0) f(d + 1, state_[s].value);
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
  struct State {
    uint32_t base = 0;
    int32_t check = -1;  // the parent state; -1: free
    int32_t value = -1;  // the key's value, or -1
  };

  std::vector<State> state_{State{0, -2, -1}};  // state 0 is the root
  size_t keys_ = 0;
};

}  // namespace lexmill::exact
