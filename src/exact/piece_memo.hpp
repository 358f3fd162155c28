// Per-call memo of short pre-tokens already merged. Text repeats its words, and
// a lookup is far cheaper than merging again; what a lookup costs is the cache
// misses, so a slot holds the key (up to 16 bytes, exact together with the
// length) and up to three ids in one 32-byte line: a hit reads one line and
// nothing else. Longer id lists spill to a side vector.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../common/hashing.hpp"

namespace lexmill::exact {

// A piece of up to 16 bytes as two words: overlapping loads that, with the
// length, determine the piece exactly.
struct PieceKey {
  uint64_t a, b;
};
inline PieceKey piece_key(const char* p, size_t n) {
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = uint64_t{x} | uint64_t{y} << 32;
  } else {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    a = u[0] | uint64_t{u[n / 2]} << 8 | uint64_t{u[n - 1]} << 16;
  }
  return PieceKey{a, b};
}

class PieceMemo {
 public:
  static constexpr size_t kMaxKey = 16;

  // Nothing is allocated (nor the seed drawn) until the first lookup: most
  // calls on short texts never make one.
  PieceMemo() = default;

  // Whether it stopped growing and learns no more pieces.
  bool full() const { return full_; }

  // The memory it holds, in bytes.
  size_t footprint() const {
    return slots_.capacity() * sizeof(Slot) + (spill_.capacity() + scratch_.capacity()) * 4;
  }

  // Calls sink(ids, count) with the ids of [p, p + n) (n <= kMaxKey), computing
  // them with compute(out) (which appends to `out`) only the first time.
  // `small`: the memo stops growing at kSmallSlots, for a caller with the
  // piece cache behind it.
  template <class Compute, class Sink>
  void ids(const char* p, size_t n, bool small, Compute&& compute, Sink&& sink) {
    Slot* s = nullptr;
    const bool fits = n >= 1 && n <= kMaxKey;  // longer keys would not be exact
    const Key k = fits ? key_of(p, n) : Key{0, 0};
    if (fits) s = probe(k, n);
    if (s && s->len != 0) {
      if (s->count <= kInline) return sink(s->ids, size_t{s->count});
      return sink(spill_.data() + s->ids[0], size_t{s->count});
    }
    scratch_.clear();
    compute(scratch_);
    sink(scratch_.data(), scratch_.size());
    if (!s || scratch_.size() > 0xFF) return;
    Slot fresh{k.a, k.b, static_cast<uint8_t>(n), static_cast<uint8_t>(scratch_.size()), 0, {}};
    if (scratch_.size() <= kInline) {
      for (size_t i = 0; i < scratch_.size(); ++i) fresh.ids[i] = scratch_[i];
    } else {
      fresh.ids[0] = static_cast<int32_t>(spill_.size());
      spill_.insert(spill_.end(), scratch_.begin(), scratch_.end());
    }
    *s = fresh;
    if (++used_ * 2 > slots_.size()) {
      if (small && slots_.size() >= kSmallSlots)
        full_ = true;
      else
        grow();
    }
  }

 private:
  static constexpr size_t kInline = 3;
  static constexpr int kMaxProbes = 16;
  static constexpr size_t kMaxEntries = size_t{1} << 20;
  // Where the piece cache stands behind the memo, the memo stops at 1 MiB,
  // half full: past that its probes miss the CPU's caches and cost more than
  // the piece cache's answers (measured: 2-5% faster than growing to 32 MiB
  // on the corpora); a model without the piece cache is 7% slower so.
  static constexpr size_t kSmallSlots = size_t{1} << 15;

  using Key = PieceKey;
  struct Slot {
    uint64_t a = 0, b = 0;
    uint8_t len = 0;  // 0: empty
    uint8_t count = 0;
    uint16_t pad = 0;
    int32_t ids[kInline] = {};
  };
  static_assert(sizeof(Slot) == 32);

  static Key key_of(const char* p, size_t n) { return piece_key(p, n); }

  size_t home(const Key& k, size_t n) const {
    return detail::mix64((k.a ^ seed_) * 0x9E3779B97F4A7C15ULL ^ (k.b + n) * 0xc2b2ae3d27d4eb4fULL);
  }

  // The slot holding the key, or the empty one where it belongs, or nullptr
  // (text crafted to collide, or a full memo): then the caller merges without
  // remembering, so a piece costs a bounded amount either way.
  Slot* probe(const Key& k, size_t n) {
    if (slots_.empty()) {
      seed_ = detail::random_seed();
      slots_.assign(1024, Slot{});
    }
    const size_t mask = slots_.size() - 1;
    size_t i = home(k, n) & mask;
    for (int tries = 0; tries < kMaxProbes; ++tries, i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.len == 0) return used_ < kMaxEntries && !full_ ? &s : nullptr;
      if (s.a == k.a && s.b == k.b && s.len == n) return &s;
    }
    return nullptr;
  }

  void grow() {
    std::vector<Slot> next(slots_.size() * 2);
    const size_t mask = next.size() - 1;
    for (const Slot& s : slots_) {
      if (s.len == 0) continue;
      size_t i = home(Key{s.a, s.b}, s.len) & mask;
      while (next[i].len != 0) i = (i + 1) & mask;
      next[i] = s;
    }
    slots_.swap(next);
  }

  uint64_t seed_ = 0;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  bool full_ = false;  // stopped at kSmallSlots
  std::vector<int32_t> spill_, scratch_;
};

}  // namespace lexmill::exact
