// Merges-list BPE over GPT-2's byte alphabet, merging as tokenizers does: the
// pair of lowest merge rank first, leftmost among equal ranks, on vocabulary
// ids. Files spell tokens with one printable character per byte; that
// spelling is undone at load, so the hot path works on raw bytes and needs no
// per-call re-spelling of the text.
//
// Short pre-tokens (nearly all of real text) merge on flat arrays. Long ones
// (a megabyte of one letter is one pre-token) merge in O(n log n) with a
// tournament tree over blocks of positions, in about 6 bytes per text byte:
// a heap of (rank, position) entries plus linked lists would need 20.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/hashing.hpp"
#include "../common/merge_short.hpp"
#include "../common/tables.hpp"
#include "utf8.hpp"

namespace lexmill::exact {

// GPT-2's byte-to-character table: printable Latin-1 bytes stand for
// themselves, the other 68 bytes are U+0100.. in byte order.
struct ByteAlphabet {
  std::array<uint32_t, 256> char_of{};
  std::array<int16_t, 0x144> byte_of{};  // -1: not a stand-in character

  constexpr ByteAlphabet() {
    for (auto& b : byte_of) b = -1;
    uint32_t extra = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      char_of[b] = printable ? b : extra++;
      byte_of[char_of[b]] = static_cast<int16_t>(b);
    }
  }
};
inline constexpr ByteAlphabet kByteAlphabet{};

// The bytes a token string stands for, or nothing when it holds a character
// outside the alphabet (or is not UTF-8).
inline std::optional<std::string> alphabet_to_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    if (p[i] < 0x80) {
      cp = p[i++];
    } else if ((p[i] & 0xE0) == 0xC0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      cp = (uint32_t{p[i]} & 0x1F) << 6 | (p[i + 1] & 0x3F);
      i += 2;
    } else {
      return std::nullopt;  // three- and four-byte characters are never stand-ins
    }
    if (cp >= kByteAlphabet.byte_of.size() || kByteAlphabet.byte_of[cp] < 0) return std::nullopt;
    out.push_back(static_cast<char>(kByteAlphabet.byte_of[cp]));
  }
  return out;
}

// Byte strings to ids, for the whole-pre-token lookup: open addressing with a
// per-load seed, keys in one arena.
class BytesIndex {
 public:
  void add(std::string_view key, int32_t id) {
    if (slots_.empty()) slots_.assign(1024, Slot{});
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (arena_.size() + key.size() > UINT32_MAX)
      throw std::length_error("tokenizer.json: vocabulary too large");
    const uint64_t h = lexmill::detail::hash_bytes(key.data(), key.size(), seed_);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id < 0) {
        s = Slot{tag(h), static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()),
                 id};
        arena_.append(key);
        ++count_;
        return;
      }
      if (s.tag == tag(h) && view(s) == key) {
        s.id = id;  // a later entry wins
        return;
      }
    }
  }

  int32_t find(const char* p, size_t n) const {
    if (count_ == 0) return -1;
    const uint64_t h = lexmill::detail::hash_bytes(p, n, seed_);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.id < 0) return -1;
      if (s.tag == tag(h) && view(s) == std::string_view(p, n)) return s.id;
    }
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.id >= 0) f(view(s), s.id);
  }

 private:
  // 16 bytes a slot: the high hash bits (the low ones chose the slot) and
  // where the key lies in the arena.
  struct Slot {
    uint32_t tag = 0;
    uint32_t off = 0;
    uint32_t len = 0;
    int32_t id = -1;
  };
  static uint32_t tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  std::string_view view(const Slot& s) const {
    return std::string_view(arena_).substr(s.off, s.len);
  }
  void grow() {
    std::vector<Slot> next(slots_.size() * 2);
    const size_t mask = next.size() - 1;
    for (const Slot& s : slots_) {
      if (s.id < 0) continue;
      const uint64_t h = lexmill::detail::hash_bytes(arena_.data() + s.off, s.len, seed_);
      size_t i = h & mask;
      while (next[i].id >= 0) i = (i + 1) & mask;
      next[i] = s;
    }
    slots_.swap(next);
  }

  uint64_t seed_ = lexmill::detail::random_seed();
  std::string arena_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// The model's tables, filled by the loader and read-only afterwards.
class MergesBpe {
 public:
  // An unknown token that the vocabulary lacks: tokenizers fails only when
  // a text needs it, and so does this.
  static constexpr int32_t kMissingUnk = -2;
  struct Options {
    bool ignore_merges = false;
    int32_t unk_id = -1;  // -1: pieces outside the vocabulary are dropped
    bool fuse_unk = false;
    std::string unk_name;
    // Vocabularies that are not byte-level (SentencePiece conversions such as
    // Llama 2 and Mistral) hold their tokens as raw UTF-8 and start from one
    // symbol per character; with byte_fallback a character without a token
    // becomes the `<0xXX>` tokens of its bytes, when all of them exist.
    bool char_symbols = false;
    bool byte_fallback = false;
  };

  MergesBpe() { byte_id_.fill(-1); }

  // Loader interface: the options and the vocabulary tokens (as bytes), in
  // either order, then the merges in rank order as (left id, right id,
  // merged id).
  void set_options(const Options& o) {
    opt_ = o;
    if (!opt_.char_symbols) return;
    char_id_.assign(size_t{1} << 16, -1);
    whole_.for_each([&](std::string_view token, int32_t id) {
      const int64_t c = bmp_char(token.data(), token.size());
      if (c >= 0) char_id_[static_cast<size_t>(c)] = id;
    });
  }
  void add_token(std::string_view bytes, int32_t id) {
    if (bytes.size() == 1) byte_id_[static_cast<unsigned char>(bytes[0])] = id;
    whole_.add(bytes, id);
    if (!char_id_.empty())
      if (const int64_t c = bmp_char(bytes.data(), bytes.size()); c >= 0)
        char_id_[static_cast<size_t>(c)] = id;
  }

  // The id of the token whose bytes are exactly [p, p + n), or -1.
  int32_t whole_token(const char* p, size_t n) const { return whole_.find(p, n); }
  int64_t token_id(std::string_view bytes) const { return whole_.find(bytes.data(), bytes.size()); }

  // What each id decodes to (a vocabulary token outside the byte alphabet
  // gives its own text), and one more than the largest id.
  void set_decoded(std::vector<std::pair<int32_t, std::string_view>> id_bytes, int32_t max_id) {
    decoded_.build(id_bytes);
    max_id_ = max_id;
  }
  bool token_bytes(int64_t id, std::string_view& out) const {
    if (id < INT32_MIN || id > INT32_MAX || !decoded_.contains(static_cast<int32_t>(id)))
      return false;
    out = decoded_.get(static_cast<int32_t>(id));
    return true;
  }
  int64_t id_end() const { return int64_t{max_id_} + 1; }
  void add_merge(int32_t left, int32_t right, int32_t merged, int32_t rank) {
    pairs_.assign(left, right, lexmill::detail::PairTable::Value{rank, merged});
  }

  // Appends the ids of one pre-token to `out`; `stop` is asked now and then
  // during a long merge.
  void encode(const char* p, size_t n, std::vector<int32_t>& out, Stop& stop) const {
    if (n == 0) return;
    // A one-byte piece of a byte-level vocabulary is its byte's token, whether
    // merges are ignored or not: no hashing for the blanks and punctuation.
    if (n == 1 && !opt_.char_symbols) {
      if (const int32_t id = byte_id_[static_cast<unsigned char>(*p)]; id >= 0) {
        out.push_back(id);
        return;
      }
    }
    if (opt_.ignore_merges) {
      const int32_t id = whole_.find(p, n);
      if (id >= 0) {
        out.push_back(id);
        return;
      }
    }
    if (n <= kShort) {
      int32_t sym[kShort];
      const size_t m = initial(p, n, sym);
      merge_short(sym, m, out);
      return;
    }
    std::vector<int32_t> sym(n);
    sym.resize(initial(p, n, sym.data()));
    // Without an unknown token, bytes the vocabulary lacks are dropped, as the
    // peer drops them: a long piece may leave nothing to merge.
    if (sym.empty()) return;
    merge_long(sym, out, stop);
  }

 private:
  static constexpr size_t kShort = detail::kShortPiece;
  static constexpr size_t kFan = 16;
  // A merge of a long pre-token costs about what scanning this many bytes does.
  static constexpr size_t kMergeWork = 16;
  static constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();

  // One symbol per byte, as tokenizers makes one per character of the
  // byte-level spelling (or per character of the text, see initial_chars); a
  // byte without a token becomes the unknown token (consecutive ones fused if
  // asked) or is left out.
  size_t initial(const char* p, size_t n, int32_t* sym) const {
    if (opt_.char_symbols) return initial_chars(p, n, sym);
    size_t m = 0;
    bool last_unk = false;
    for (size_t i = 0; i < n; ++i) {
      const int32_t id = byte_id_[static_cast<unsigned char>(p[i])];
      if (id >= 0) {
        sym[m++] = id;
        last_unk = false;
      } else if (opt_.unk_id == kMissingUnk) {
        throw std::runtime_error("unknown token " + opt_.unk_name + " is not in the vocabulary");
      } else if (opt_.unk_id >= 0) {
        if (!(opt_.fuse_unk && last_unk)) sym[m++] = opt_.unk_id;
        last_unk = true;
      }
    }
    return m;
  }

  // One symbol per character, as tokenizers starts a word. Measured against
  // tokenizers: an unknown token waits (to be fused with the next one) until a
  // known character, another unknown one (without fuse_unk) or the end of the
  // piece puts it out, while byte-fallback tokens go out at once, so they can
  // come before an unknown token that precedes them in the text. With all 256
  // byte tokens, as in every converted file, no unknown token is ever made.
  size_t initial_chars(const char* p, size_t n, int32_t* sym) const {
    size_t m = 0;
    bool pending = false;
    for (size_t i = 0; i < n;) {
      size_t len = 1;
      const auto b0 = static_cast<unsigned char>(p[i]);
      if (b0 >= 0xF0)
        len = 4;
      else if (b0 >= 0xE0)
        len = 3;
      else if (b0 >= 0xC0)
        len = 2;
      len = std::min(len, n - i);
      const int64_t c = len <= 3 ? bmp_char(p + i, len) : -1;
      const int32_t id = c >= 0 ? char_id_[static_cast<size_t>(c)] : whole_.find(p + i, len);
      if (id >= 0) {
        if (pending) sym[m++] = opt_.unk_id;
        pending = false;
        sym[m++] = id;
      } else if (!byte_fallback_into(p + i, len, sym, &m)) {
        if (opt_.unk_id == kMissingUnk)
          throw std::runtime_error("unknown token " + opt_.unk_name + " is not in the vocabulary");
        if (opt_.unk_id >= 0) {
          if (pending && !opt_.fuse_unk) sym[m++] = opt_.unk_id;
          pending = true;
        }
      }
      i += len;
    }
    if (pending) sym[m++] = opt_.unk_id;
    return m;
  }

  // The code point that [p, p + n) spells as one well-formed character of up
  // to three bytes, or -1. Every word starts from its characters' tokens, and
  // a table by code point answers where hashing each character cost a sixth
  // of a short call.
  static int64_t bmp_char(const char* p, size_t n) {
    if (n == 0 || n > 3) return -1;
    size_t len = 0;
    const char32_t c = utf8::decode(std::string_view(p, n), 0, &len);
    // A malformed sequence decodes as U+FFFD over one byte.
    if (len != n || (n == 1 && c >= 0x80)) return -1;
    return static_cast<int64_t>(c);
  }

  bool byte_fallback_into(const char* p, size_t len, int32_t* sym, size_t* m) const {
    if (!opt_.byte_fallback) return false;
    int32_t ids[4];
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t k = 0; k < len; ++k) {
      const auto b = static_cast<unsigned char>(p[k]);
      const char name[6] = {'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>'};
      ids[k] = whole_.find(name, sizeof name);
      if (ids[k] < 0) return false;
    }
    for (size_t k = 0; k < len; ++k) sym[(*m)++] = ids[k];
    return true;
  }

  uint32_t rank_of(int32_t l, int32_t r, int32_t* merged) const {
    const auto* v = pairs_.find(l, r);
    if (!v) return kNoRank;
    *merged = v->merged;
    return static_cast<uint32_t>(v->rank);
  }

  void merge_short(int32_t* piece, size_t m, std::vector<int32_t>& out) const {
    m = detail::merge_short(
        piece, m, [&](int32_t l, int32_t r, int32_t* merged) { return rank_of(l, r, merged); });
    out.insert(out.end(), piece, piece + m);
  }

  // Long pre-tokens. `slot` holds, at the first position of every symbol,
  // its id (>= 0); a symbol of two or more positions keeps its start, encoded
  // negative, in its last slot, and a symbol of three or more its end in its
  // second slot. So the next and previous symbol are found in O(1) with one
  // int per position. Pair ranks are not stored: a block of 8 positions
  // recomputes its minimum from the pair table, and a tree over the block
  // minima finds the lowest rank, leftmost.
  void merge_long(std::vector<int32_t>& slot, std::vector<int32_t>& out, Stop& stop) const {
    const size_t m = slot.size();
    if (m == 0) return;  // no level of the tree would ever be one node wide
    if (m > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 2)
      throw std::length_error("a pre-token of 2 GiB or more");
    auto enc = [](size_t v) { return -1 - static_cast<int32_t>(v); };
    auto dec = [](int32_t e) { return static_cast<size_t>(-1 - e); };
    auto next = [&](size_t l) -> size_t {
      if (l + 1 >= m || slot[l + 1] >= 0) return l + 1;
      const size_t v = dec(slot[l + 1]);
      return v == l ? l + 2 : v;
    };
    auto prev = [&](size_t j) -> size_t {  // j > 0
      return slot[j - 1] >= 0 ? j - 1 : dec(slot[j - 1]);
    };
    auto rank_at = [&](size_t l, int32_t* merged) -> uint32_t {
      if (slot[l] < 0) return kNoRank;
      const size_t r = next(l);
      if (r >= m) return kNoRank;
      return rank_of(slot[l], slot[r], merged);
    };

    constexpr size_t kBlock = 8;
    auto block_min = [&](size_t b) {
      uint32_t best = kNoRank;
      int32_t merged;
      for (size_t l = b * kBlock, e = std::min(m, l + kBlock); l < e; ++l)
        best = std::min(best, rank_at(l, &merged));
      return best;
    };
    // Levels of minima, 16 children to a node (one cache line), leaves first:
    // a descent or an update touches a handful of lines even when the tree is
    // far larger than the cache.
    std::vector<size_t> level_at{0}, level_width;
    size_t width = (m + kBlock - 1) / kBlock;
    std::vector<uint32_t> tree;
    for (;;) {
      const size_t padded = (width + kFan - 1) / kFan * kFan;
      level_width.push_back(width);
      tree.resize(level_at.back() + padded, kNoRank);
      if (width == 1) break;
      level_at.push_back(tree.size());
      width = padded / kFan;
    }
    const size_t levels = level_at.size();
    for (size_t b = 0; b < level_width[0]; ++b) tree[b] = block_min(b);
    auto node_min = [&](size_t level, size_t i) {
      const uint32_t* kids = tree.data() + level_at[level - 1] + i * kFan;
      uint32_t v = kids[0];
      for (size_t k = 1; k < kFan; ++k) v = std::min(v, kids[k]);
      return v;
    };
    for (size_t level = 1; level < levels; ++level)
      for (size_t i = 0; i < level_width[level]; ++i)
        tree[level_at[level] + i] = node_min(level, i);
    auto update = [&](size_t b) {
      tree[b] = block_min(b);
      size_t i = b;
      for (size_t level = 1; level < levels; ++level) {
        i /= kFan;
        const uint32_t v = node_min(level, i);
        if (tree[level_at[level] + i] == v) break;
        tree[level_at[level] + i] = v;
      }
    };
    const size_t root = level_at[levels - 1];

    while (tree[root] != kNoRank) {
      stop.advance(kMergeWork);
      const uint32_t target = tree[root];
      size_t node = 0;
      for (size_t level = levels - 1; level > 0; --level) {
        const uint32_t* kids = tree.data() + level_at[level - 1] + node * kFan;
        size_t k = 0;
        while (kids[k] != target) ++k;
        node = node * kFan + k;
      }
      size_t l = node * kBlock;
      int32_t merged = 0;
      while (rank_at(l, &merged) != target) ++l;
      const size_t r = next(l);
      const size_t end = next(r);
      slot[l] = merged;
      if (end - l == 2) {
        slot[l + 1] = enc(l);
      } else {
        slot[r] = enc(l);
        slot[l + 1] = enc(end);
        slot[end - 1] = enc(l);
      }
      update(l / kBlock);
      if (r / kBlock != l / kBlock) update(r / kBlock);
      if (l > 0) {
        const size_t pb = prev(l) / kBlock;
        if (pb != l / kBlock) update(pb);
      }
    }
    for (size_t l = 0; l < m; l = next(l)) out.push_back(slot[l]);
  }

  Options opt_;
  std::array<int32_t, 256> byte_id_;
  lexmill::detail::PairTable pairs_;
  BytesIndex whole_;
  std::vector<int32_t> char_id_;  // the token of each one-character key, by code point
  lexmill::detail::IdTable decoded_;
  int32_t max_id_ = -1;
};

}  // namespace lexmill::exact
