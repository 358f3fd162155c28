// Tables built once at load and only read afterwards: interned pieces, id to
// token bytes, and merge pairs. Open addressing with the key beside the value,
// so that a lookup on the hot path touches one cache line; every hashed key
// that comes from a file is mixed with a per-load seed, and ids (which a file
// chooses freely) are looked up in a dense or a sorted array, never hashed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hashing.hpp"

namespace lexmill::detail {

// Ids, ranks and piece numbers are 32-bit signed and token lengths 32-bit
// unsigned (0xFFFFFFFF marks an absent entry): half the memory of 64-bit
// fields in tables of millions of entries. A file that goes past either limit
// is refused rather than wrapped.
inline constexpr size_t kMaxCount = static_cast<size_t>(std::numeric_limits<int32_t>::max());
inline constexpr size_t kMaxTokenBytes = 0xFFFFFFFEu;

// The limits are parameters so that the checks can be exercised without
// allocating gigabytes.
inline void check_count(size_t n, const char* what, size_t limit = kMaxCount) {
  if (n > limit)
    throw std::runtime_error(std::string("too many ") + what + ": more than " +
                             std::to_string(limit));
}
inline void check_token_length(size_t n, size_t limit = kMaxTokenBytes) {
  if (n > limit)
    throw std::runtime_error("token of " + std::to_string(n) + " bytes is longer than " +
                             std::to_string(limit) + " bytes");
}

// Byte strings interned to dense indices; the strings live in one arena.
class Interner {
 public:
  explicit Interner(size_t max_pieces = kMaxCount) : seed_(random_seed()), max_(max_pieces) {
    slots_.assign(1024, kEmpty);
  }

  int32_t intern(std::string_view s) {
    uint64_t h = hash_bytes(s.data(), s.size(), seed_);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t idx = slots_[i];
      if (idx == kEmpty) {
        check_count(offsets_.size() + 1, "distinct pieces", max_);
        check_token_length(s.size());
        idx = static_cast<uint32_t>(offsets_.size());
        offsets_.push_back(arena_.size());
        lengths_.push_back(static_cast<uint32_t>(s.size()));
        hashes_.push_back(h);
        arena_.append(s);
        slots_[i] = idx;
        if (offsets_.size() * 2 > slots_.size()) grow();
        return static_cast<int32_t>(idx);
      }
      if (hashes_[idx] == h && view(idx) == s) return static_cast<int32_t>(idx);
    }
  }

  // The index of `s`, or -1 when it was never interned.
  int32_t find(std::string_view s) const {
    const uint64_t h = hash_bytes(s.data(), s.size(), seed_);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint32_t idx = slots_[i];
      if (idx == kEmpty) return -1;
      if (hashes_[idx] == h && view(idx) == s) return static_cast<int32_t>(idx);
    }
  }

  std::string_view view(size_t idx) const {
    return std::string_view(arena_).substr(offsets_[idx], lengths_[idx]);
  }
  size_t size() const { return offsets_.size(); }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  void grow() {
    std::vector<uint32_t> next(slots_.size() * 2, kEmpty);
    size_t mask = next.size() - 1;
    for (uint32_t idx = 0; idx < offsets_.size(); ++idx) {
      size_t i = hashes_[idx] & mask;
      while (next[i] != kEmpty) i = (i + 1) & mask;
      next[i] = idx;
    }
    slots_.swap(next);
  }

  uint64_t seed_;
  size_t max_;
  std::string arena_;
  std::vector<size_t> offsets_;
  std::vector<uint32_t> lengths_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;
};

// Token id to token bytes. Ids are whatever a file says (sparse, negative), so
// a direct table is used only when the ids are dense enough to make it pay;
// otherwise a sorted array, whose lookup costs log n whatever ids the file
// picked (a hash of an int would let a file put all its ids in one bucket).
class IdTable {
 public:
  // `pairs` holds distinct ids.
  void build(const std::vector<std::pair<int32_t, std::string_view>>& pairs) {
    arena_.clear();
    dense_.clear();
    sparse_.clear();
    if (pairs.empty()) return;
    int64_t lo = pairs[0].first, hi = pairs[0].first;
    size_t bytes = 0;
    for (const auto& [id, tok] : pairs) {
      check_token_length(tok.size());
      lo = std::min<int64_t>(lo, id);
      hi = std::max<int64_t>(hi, id);
      bytes += tok.size();
    }
    arena_.reserve(bytes);
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    if (span <= pairs.size() * 4 + 4096) {
      base_ = static_cast<int32_t>(lo);
      dense_.assign(span, Entry{0, kAbsent});
      for (const auto& [id, tok] : pairs) {
        dense_[static_cast<size_t>(static_cast<int64_t>(id) - lo)] =
            Entry{arena_.size(), static_cast<uint32_t>(tok.size())};
        arena_.append(tok);
      }
    } else {
      sparse_.reserve(pairs.size());
      for (const auto& [id, tok] : pairs) {
        sparse_.push_back(Keyed{id, Entry{arena_.size(), static_cast<uint32_t>(tok.size())}});
        arena_.append(tok);
      }
      std::sort(sparse_.begin(), sparse_.end(),
                [](const Keyed& a, const Keyed& b) { return a.id < b.id; });
    }
  }

  // Appends the token of `id` to `out`; unknown ids add nothing.
  bool append(int32_t id, std::string& out) const {
    const Entry* e = lookup(id);
    if (!e) return false;
    out.append(arena_, e->off, e->len);
    return true;
  }

  std::string_view get(int32_t id) const {
    const Entry* e = lookup(id);
    if (!e) return {};
    return std::string_view(arena_).substr(e->off, e->len);
  }
  bool contains(int32_t id) const { return lookup(id) != nullptr; }

 private:
  static constexpr uint32_t kAbsent = 0xFFFFFFFFu;
  struct Entry {
    size_t off;
    uint32_t len;
  };
  struct Keyed {
    int32_t id;
    Entry entry;
  };

  const Entry* lookup(int32_t id) const {
    if (!dense_.empty()) {
      int64_t k = static_cast<int64_t>(id) - base_;
      if (k < 0 || static_cast<uint64_t>(k) >= dense_.size()) return nullptr;
      const Entry& e = dense_[static_cast<size_t>(k)];
      return e.len == kAbsent ? nullptr : &e;
    }
    auto it = std::lower_bound(sparse_.begin(), sparse_.end(), id,
                               [](const Keyed& k, int32_t v) { return k.id < v; });
    return it == sparse_.end() || it->id != id ? nullptr : &it->entry;
  }

  std::string arena_;
  int32_t base_ = 0;
  std::vector<Entry> dense_;
  std::vector<Keyed> sparse_;  // sorted by id
};

// (left piece, right piece) -> (merge rank, merged piece). Pairs of two single
// bytes, the first lookups of every word, sit in a direct 64K table; the rest
// in an open-addressing table whose slot holds key and value together, so a
// probe touches one cache line.
class PairTable {
 public:
  struct Value {
    int32_t rank;
    int32_t merged;
  };
  static constexpr int32_t kNone = std::numeric_limits<int32_t>::max();

  bool empty() const { return size_ == 0; }

  void assign(int32_t left, int32_t right, Value v) {
    if (size_ == 0 && bytes_.empty()) bytes_.assign(65536, Value{kNone, 0});
    if (left >= 0 && left < 256 && right >= 0 && right < 256) {
      Value& slot = bytes_[static_cast<size_t>(left) << 8 | static_cast<size_t>(right)];
      if (slot.rank == kNone && v.rank != kNone) ++size_;
      slot = v;
      return;
    }
    if (slots_.empty()) {
      rehash(1024);
      filter_.assign(kFilterWords, 0);
    }
    const uint64_t k = key(left, right);
    const uint64_t h = mix64(k ^ seed_);
    filter_[filter_word(h)] |= filter_bits(h);
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(k, mask);; i = (i + 1) & mask) {
      if (slots_[i].key == k) {
        slots_[i].value = v;
        return;
      }
      if (slots_[i].key == kEmpty) {
        slots_[i] = Slot{k, v};
        ++size_;
        if (++used_ * 2 > slots_.size()) rehash(slots_.size() * 2);
        return;
      }
    }
  }

  // The pair's value, or nullptr when the pair does not merge.
  const Value* find(int32_t left, int32_t right) const {
    if ((static_cast<uint32_t>(left) | static_cast<uint32_t>(right)) < 256) {
      if (bytes_.empty()) return nullptr;
      const Value* v = &bytes_[static_cast<size_t>(left) << 8 | static_cast<size_t>(right)];
      return v->rank == kNone ? nullptr : v;
    }
    if (used_ == 0) return nullptr;
    const uint64_t k = key(left, right);
    const uint64_t h = mix64(k ^ seed_);  // as slot_of
    // About half of all lookups are for pairs that do not merge; the filter
    // answers most of those from the CPU cache instead of the big table.
    const uint64_t bits = filter_bits(h);
    if ((filter_[filter_word(h)] & bits) != bits) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == k) return slots_[i].value.rank == kNone ? nullptr : &slots_[i].value;
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~0ULL;
  struct Slot {
    uint64_t key;
    Value value;
  };
  static uint64_t key(int32_t l, int32_t r) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(l)) << 32) | static_cast<uint32_t>(r);
  }
  size_t slot_of(uint64_t k, size_t mask) const { return mix64(k ^ seed_) & mask; }

  // Membership filter of the hashed pairs: two bits in one 64-bit word per
  // pair, taken from hash bits that the slot index does not use. 256 KiB
  // stays cache-resident and rejects all but a few percent of absent pairs
  // at the vocabulary sizes in use.
  static constexpr size_t kFilterWords = size_t{1} << 15;
  static size_t filter_word(uint64_t h) { return static_cast<size_t>(h >> 49); }
  static uint64_t filter_bits(uint64_t h) {
    return uint64_t{1} << ((h >> 37) & 63) | uint64_t{1} << ((h >> 43) & 63);
  }

  void rehash(size_t cap) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{kEmpty, Value{0, 0}});
    const size_t mask = cap - 1;
    for (const Slot& s : old) {
      if (s.key == kEmpty) continue;
      size_t i = slot_of(s.key, mask);
      while (slots_[i].key != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  uint64_t seed_ = random_seed();
  std::vector<Value> bytes_;
  std::vector<Slot> slots_;
  std::vector<uint64_t> filter_;  // see filter_bits
  size_t used_ = 0;               // occupied hashed slots
  size_t size_ = 0;               // pairs that merge
};

}  // namespace lexmill::detail
