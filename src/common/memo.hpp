// Per-call memo of pre-tokens or words already tokenized. Real text repeats a
// few thousand words; a cache probe is far cheaper than merging again, and
// living in the call keeps the tokenizer objects free of mutable state.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "hashing.hpp"

namespace lexmill::detail {

// Per-call memo of pre-tokens already merged: real text repeats its words
// constantly, and a lookup is far cheaper than merging again. A key of up to
// 16 bytes is held in the slot as two overlapping words (with its length they
// determine it exactly), so a probe reads one cache line and calls nothing;
// longer keys point into the caller's text, which outlives the cache.
class WordCache {
 public:
  struct Key {
    uint64_t a, b;
  };

  static Key key_of(const char* p, size_t n) {
    uint64_t a, b;
    if (n >= 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      if (n > 16) b ^= hash_bytes(p, n);
    } else if (n >= 4) {
      uint32_t x, y;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      a = x;
      b = y;
    } else {
      a = static_cast<unsigned char>(p[0]) | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
          uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
      b = 0;
    }
    return Key{a, b};
  }

  struct Slot {
    Key key{0, 0};
    const char* text = nullptr;  // the key's bytes, for keys over 16 bytes
    uint32_t off = 0;            // first id in the caller's id store
    uint16_t len = 0;            // key length, 0 for an empty slot
    uint16_t ids = 0;            // number of ids
  };

  // The table is allocated on first use: a call that never needs it (a short
  // text) should not pay for clearing it.
  WordCache() = default;

  // The slot holding the key, or the empty one where it belongs, or nullptr:
  // after a bounded number of probes (text crafted to collide) or once the
  // cache is full, the caller merges without it. Either way the cost per
  // pre-token stays bounded.
  Slot* probe(const char* p, size_t n, Key k) {
    if (slots_.empty()) slots_.assign(1024, Slot{});
    const size_t mask = slots_.size() - 1;
    size_t i = hash(k, n) & mask;
    for (int tries = 0; tries < kMaxProbes; ++tries, i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.len == 0) return used_ < kMaxEntries ? &s : nullptr;
      if (s.key.a == k.a && s.key.b == k.b && s.len == n &&
          (n <= 16 || std::memcmp(s.text, p, n) == 0))
        return &s;
    }
    return nullptr;
  }

  void fill(Slot* s, const char* p, size_t n, Key k, uint32_t off, uint16_t ids) {
    *s = Slot{k, p, off, static_cast<uint16_t>(n), ids};
    if (++used_ * 2 > slots_.size()) grow();
  }

 private:
  static uint64_t hash(Key k, size_t n) {
    return mix64(k.a * 0x9E3779B97F4A7C15ULL ^ (k.b + n) * 0xc2b2ae3d27d4eb4fULL);
  }

  void grow() {
    std::vector<Slot> next(slots_.size() * 2);
    const size_t mask = next.size() - 1;
    for (const Slot& s : slots_) {
      if (s.len == 0) continue;
      size_t i = hash(s.key, s.len) & mask;
      while (next[i].len != 0) i = (i + 1) & mask;
      next[i] = s;
    }
    slots_.swap(next);
  }

  static constexpr int kMaxProbes = 32;
  static constexpr size_t kMaxEntries = size_t{1} << 20;

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The ids of each distinct short key (pre-token or word) computed once per
// call: the word cache, the ids it points into, and a scratch buffer for keys
// computed without it.
class Memo {
 public:
  // Calls sink(ids, count) with the ids of the key [p, p + n), computing them
  // with compute(out) (which appends to `out`) only the first time.
  template <class Compute, class Sink>
  void ids(const char* p, size_t n, Compute&& compute, Sink&& sink) {
    const auto key = WordCache::key_of(p, n);
    WordCache::Slot* slot = cache_.probe(p, n, key);
    if (!slot) return fresh(compute, sink);
    if (slot->len != 0) return sink(ids_.data() + slot->off, size_t{slot->ids});
    const size_t off = ids_.size();
    compute(ids_);
    const size_t count = ids_.size() - off;
    sink(ids_.data() + off, count);
    cache_.fill(slot, p, n, key, static_cast<uint32_t>(off), static_cast<uint16_t>(count));
  }

  // The same without remembering: for keys too long to be worth it.
  template <class Compute, class Sink>
  void fresh(Compute&& compute, Sink&& sink) {
    scratch_.clear();
    compute(scratch_);
    sink(scratch_.data(), scratch_.size());
  }

 private:
  WordCache cache_;
  std::vector<int32_t> ids_, scratch_;
};

}  // namespace lexmill::detail
