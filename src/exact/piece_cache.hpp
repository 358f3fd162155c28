// A tokenizer's memory of the pieces it merged in earlier calls, shared by
// every thread that uses it. Text counted file by file or document by document
// brings the same words back in every call, and a per-call memo forgets them
// when the call returns; this one keeps them, within a fixed bound.
//
// Built for the hit path: a slot holds the key, exact together with its
// length, and the ids, read under a sequence number with no lock: a reader
// that sees the number change, or odd, treats the slot as a miss. A writer
// claims a slot by moving its number from even to odd and gives up if another
// writer has it. Each key has two slots, its home and the home's neighbour,
// and a newer key simply overwrites one of them: a stream of distinct pieces
// (crafted or not) evicts, and never lengthens a probe or grows the table.
// (One slot a key let the pieces whose homes met evict each other on every
// use: a third of the pieces of a megabyte of multilingual text were merged
// again on every pass over it.)
//
// Two tables: pieces of up to 16 bytes and nine ids in 64-byte slots (one
// cache line a hit), and longer ones, up to 64 bytes and 12 ids, in 128-byte
// slots, one for every 16 short ones. The long ones are few, but they are the
// dearest to merge again (words of two- and three-byte scripts, runs of CJK).
// A byte of tag per slot besides lets a piece never seen miss without
// touching a slot.
//
// The slots are reserved as zeroed virtual memory at the largest size and only
// the pages that hold used slots become resident. A smaller bound applies to
// every later lookup at once; the pages beyond it stay until the tokenizer is
// freed (see set_bytes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "piece_memo.hpp"

namespace lexmill::exact {

class PieceCache {
 public:
  static constexpr size_t kMaxKey = 16;
  static constexpr size_t kMaxIds = 9;
  static constexpr size_t kMaxLongKey = 64;
  static constexpr size_t kMaxLongIds = 12;
  static constexpr size_t kSlotBytes = 64;
  static constexpr size_t kLongSlotBytes = 128;
  // Short slots: a power of two of them, 64 MiB at most. From kLongShare
  // short slots up, one long slot beside every kLongShare: long pieces are
  // few (a few thousand in a megabyte of multilingual text).
  static constexpr size_t kMaxSlots = size_t{1} << 20;
  static constexpr size_t kLongShare = 16;
  static constexpr size_t kMaxLongSlots = kMaxSlots / kLongShare;
  static constexpr size_t kDefaultSlots = size_t{1} << 16;  // 4.5 MiB resident at most

  // The memory of `slots` short slots and the long ones beside them.
  static size_t bytes_for(size_t slots);

  PieceCache();
  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // The bound in bytes: the short slots and the long ones beside them (bytes_for); 0 when off.
  size_t bytes() const {
    auto size = [](const std::atomic<size_t>& mask, size_t slot) {
      const size_t m = mask.load(std::memory_order_relaxed);
      return m == kOff ? 0 : (m + 1) * slot;
    };
    return size(mask_, kSlotBytes) + size(long_mask_, kLongSlotBytes);
  }
  void set_bytes(size_t bytes);

  // Copies the ids of [p, p + n) to `ids` (room for kMaxLongIds) and sets
  // `count`, or returns false.
  bool find(const char* p, size_t n, int32_t* ids, size_t& count) const {
    if (n > kMaxKey) return find_long(p, n, ids, count);
    const size_t mask = mask_.load(std::memory_order_relaxed);
    if (mask == kOff || n == 0) return false;
    const PieceKey k = piece_key(p, n);
    const uint64_t h = home(k, n);
    return either_way(0, h, mask, [&](size_t way) { return read(slot(way), k, n, ids, count); });
  }

  // A merged piece on its way in. Writing a slot waits for its line, so a
  // caller stages its inserts and writes them a batch at a time, the lines
  // of a batch fetched together: sixteen cost about what one costs alone.
  struct Pending {
    uint64_t h;
    uint32_t n, count;
    uint64_t key[kMaxLongKey / 8];  // a long key zero-padded; a short one's PieceKey
    int32_t ids[kMaxLongIds];
  };

  // Fills `e` for [p, p + n) and its ids; false if the cache would not keep them.
  bool stage(Pending& e, const char* p, size_t n, const int32_t* ids, size_t count) const {
    if (n == 0 || count == 0) return false;
    if (n <= kMaxKey) {
      if (count > kMaxIds) return false;
      const PieceKey k = piece_key(p, n);
      e.key[0] = k.a;
      e.key[1] = k.b;
      e.h = home(k, n);
    } else {
      if (n > kMaxLongKey || count > kMaxLongIds) return false;
      std::memset(e.key, 0, sizeof e.key);
      std::memcpy(e.key, p, n);
      e.h = detail::hash_bytes(p, n, seed_);
    }
    e.n = static_cast<uint32_t>(n);
    e.count = static_cast<uint32_t>(count);
    std::memcpy(e.ids, ids, count * sizeof(int32_t));
    return true;
  }

  // Both ways of a pair are neighbours: their lines load together.
  void prefetch(const Pending& e) const {
    if (e.n <= kMaxKey) {
      const size_t mask = mask_.load(std::memory_order_relaxed);
      if (mask == kOff) return;
      const uint64_t* s = slot(e.h & mask & ~size_t{1});
      __builtin_prefetch(s, 1);
      __builtin_prefetch(s + 8, 1);
    } else {
      const size_t mask = long_mask_.load(std::memory_order_relaxed);
      if (mask == kOff) return;
      const uint64_t* s = long_slot(e.h & mask & ~size_t{1});
      for (size_t line = 0; line < 4; ++line) __builtin_prefetch(s + 8 * line, 1);
    }
  }

  void insert(const Pending& e) {
    if (e.n > kMaxKey) return insert_long(e);
    const size_t mask = mask_.load(std::memory_order_relaxed);
    if (mask == kOff) return;
    const size_t way = choose(e, mask, 0);
    uint64_t* s = slot(way);
    std::atomic_ref<uint64_t> seq(s[0]);
    uint64_t was = seq.load(std::memory_order_relaxed);
    if ((was & 1) || !seq.compare_exchange_strong(was, was + 1, std::memory_order_acquire)) return;
    std::atomic_thread_fence(std::memory_order_release);
    uint32_t v[kMaxIds] = {};
    for (size_t i = 0; i < e.count; ++i) v[i] = static_cast<uint32_t>(e.ids[i]);
    store(s[1], e.key[0]);
    store(s[2], e.key[1]);
    store(s[3], e.n | uint64_t{e.count} << 8 | uint64_t{v[0]} << 32);
    for (size_t w = 0; w < 4; ++w)
      store(s[4 + w], uint64_t{v[1 + 2 * w]} | uint64_t{v[2 + 2 * w]} << 32);
    seq.store(was + 2, std::memory_order_release);
    set_tag(way, e.h);
  }

 private:
  // Each key may sit in either slot of a pair, its home or the home's
  // neighbour: two pieces whose homes meet no longer evict each other on every
  // use. A miss reads the two tags, which share a line, and no slot.
  static size_t other(size_t way, size_t mask) { return (way ^ 1) & mask; }
  // read(way) on each way of the table (tags from `tags` on) whose tag is the
  // key's, until one holds it.
  template <class Read>
  bool either_way(size_t tags, uint64_t h, size_t mask, Read&& read) const {
    const size_t a = h & mask, b = other(a, mask);
    return (tag_matches(tags + a, h) && read(a)) || (tag_matches(tags + b, h) && read(b));
  }
  // The way an insert writes: the one that holds the piece already (threads
  // that missed it together, or a text that staged it twice), else an empty
  // one, else one of the two by a bit that changes as the pair is written. A
  // tag is only a hint (one in 128 pieces share one), so the slot's key is
  // read to tell; the insert fetches the line anyway.
  size_t choose(const Pending& e, size_t mask, size_t tags) const {
    const size_t a = e.h & mask, b = other(a, mask);
    const uint8_t ta = tag_at(tags + a), tb = tag_at(tags + b), t = tag_of(e.h);
    if (ta == t && holds(a, e, tags)) return a;
    if (tb == t && holds(b, e, tags)) return b;
    if (ta == 0) return a;
    if (tb == 0) return b;
    return (((ta ^ tb) >> 1 ^ e.h >> 40) & 1) ? b : a;  // a tag's low bit is always set
  }
  // Whether slot i of the table (short at tags 0, long at kLongTags) holds the
  // key of `e`, read without the sequence number: a hint for choose() alone.
  bool holds(size_t i, const Pending& e, size_t tags) const {
    if (tags == 0) {
      uint64_t* s = slot(i);
      return load(s[1]) == e.key[0] && load(s[2]) == e.key[1] && (load(s[3]) & 0xFF) == e.n;
    }
    uint64_t* s = long_slot(i);
    if ((load(s[1]) & 0xFF) != e.n) return false;
    for (size_t w = 0; w < (e.n + 7) / 8; ++w)
      if (load(s[2 + w]) != e.key[w]) return false;
    return true;
  }

  bool read(uint64_t* s, const PieceKey& k, size_t n, int32_t* ids, size_t& count) const {
    const uint64_t seq = load(s[0], std::memory_order_acquire);
    if (seq & 1) return false;
    const uint64_t a = load(s[1]), b = load(s[2]), meta = load(s[3]);
    uint64_t more[4];
    for (size_t w = 0; w < 4; ++w) more[w] = load(s[4 + w]);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load(s[0]) != seq) return false;
    if (a != k.a || b != k.b || (meta & 0xFF) != n) return false;
    count = (meta >> 8) & 0xFF;
    ids[0] = static_cast<int32_t>(meta >> 32);
    for (size_t w = 0; w < 4; ++w) {
      ids[1 + 2 * w] = static_cast<int32_t>(more[w] & 0xFFFFFFFFu);
      ids[2 + 2 * w] = static_cast<int32_t>(more[w] >> 32);
    }
    return true;
  }

  static constexpr size_t kOff = ~size_t{0};
  static constexpr size_t kReserved =
      kMaxSlots * kSlotBytes + kMaxLongSlots * kLongSlotBytes + kMaxSlots + kMaxLongSlots;
  static constexpr size_t kKeyWords = kMaxLongKey / 8;
  static constexpr size_t kLongWords = kLongSlotBytes / 8;
  static_assert(2 + kKeyWords + kMaxLongIds / 2 == kLongWords, "a long slot is full");

  // A long slot: the sequence number, the length and id count, the key
  // zero-padded to kKeyWords words, then the ids two to a word.
  bool find_long(const char* p, size_t n, int32_t* ids, size_t& count) const {
    const size_t mask = long_mask_.load(std::memory_order_relaxed);
    if (mask == kOff || n > kMaxLongKey) return false;
    uint64_t key[kKeyWords] = {};
    std::memcpy(key, p, n);
    const uint64_t h = detail::hash_bytes(p, n, seed_);
    return either_way(kLongTags, h, mask,
                      [&](size_t way) { return read_long(long_slot(way), key, n, ids, count); });
  }
  bool read_long(uint64_t* s, const uint64_t* key, size_t n, int32_t* ids, size_t& count) const {
    const size_t words = (n + 7) / 8;
    const uint64_t seq = load(s[0], std::memory_order_acquire);
    if (seq & 1) return false;
    uint64_t copy[kLongWords];
    for (size_t i = 1; i < kLongWords; ++i) copy[i] = load(s[i]);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load(s[0]) != seq) return false;
    if ((copy[1] & 0xFF) != n) return false;
    uint64_t differ = 0;
    for (size_t i = 0; i < words; ++i) differ |= copy[2 + i] ^ key[i];
    if (differ) return false;
    count = (copy[1] >> 8) & 0xFF;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t w = copy[2 + kKeyWords + i / 2];
      ids[i] = static_cast<int32_t>(i % 2 ? w >> 32 : w & 0xFFFFFFFFu);
    }
    return true;
  }

  void insert_long(const Pending& e) {
    const size_t mask = long_mask_.load(std::memory_order_relaxed);
    if (mask == kOff) return;
    const size_t way = choose(e, mask, kLongTags);
    uint64_t* s = long_slot(way);
    std::atomic_ref<uint64_t> seq(s[0]);
    uint64_t was = seq.load(std::memory_order_relaxed);
    if ((was & 1) || !seq.compare_exchange_strong(was, was + 1, std::memory_order_acquire)) return;
    std::atomic_thread_fence(std::memory_order_release);
    store(s[1], e.n | uint64_t{e.count} << 8);
    for (size_t i = 0; i < kKeyWords; ++i) store(s[2 + i], e.key[i]);
    for (size_t i = 0; i < kMaxLongIds / 2; ++i) {
      const uint32_t lo = 2 * i < e.count ? static_cast<uint32_t>(e.ids[2 * i]) : 0;
      const uint32_t hi = 2 * i + 1 < e.count ? static_cast<uint32_t>(e.ids[2 * i + 1]) : 0;
      store(s[2 + kKeyWords + i], uint64_t{lo} | uint64_t{hi} << 32);
    }
    seq.store(was + 2, std::memory_order_release);
    set_tag(kLongTags + way, e.h);
  }

  // A byte of each slot's hash, beside the slots: a piece never seen misses
  // on this small array (kept in the core's cache) instead of on a slot line
  // in memory. Only a hint (the slot itself decides), so a racing writer can
  // cost a miss or a wasted read, never a wrong answer. 0: never written.
  static constexpr size_t kLongTags = kMaxSlots;  // where the long table's tags start
  static uint8_t tag_of(uint64_t h) { return static_cast<uint8_t>(h >> 56) | 1; }
  uint8_t tag_at(size_t i) const {
    return std::atomic_ref<uint8_t>(tags_[i]).load(std::memory_order_relaxed);
  }
  bool tag_matches(size_t i, uint64_t h) const { return tag_at(i) == tag_of(h); }
  void set_tag(size_t i, uint64_t h) {
    std::atomic_ref<uint8_t>(tags_[i]).store(tag_of(h), std::memory_order_relaxed);
  }

  uint64_t* slot(size_t i) const { return words_ + i * (kSlotBytes / 8); }
  // The long slots sit in the upper half of the reservation.
  uint64_t* long_slot(size_t i) const {
    return words_ + kMaxSlots * kSlotBytes / 8 + i * kLongWords;
  }
  size_t home(const PieceKey& k, size_t n) const {
    return detail::mix64((k.a ^ seed_) * 0x9E3779B97F4A7C15ULL ^ (k.b + n) * 0xc2b2ae3d27d4eb4fULL);
  }
  static uint64_t load(uint64_t& w, std::memory_order o = std::memory_order_relaxed) {
    return std::atomic_ref<uint64_t>(w).load(o);
  }
  static void store(uint64_t& w, uint64_t v) {
    std::atomic_ref<uint64_t>(w).store(v, std::memory_order_relaxed);
  }

  uint64_t* words_ = nullptr;
  uint8_t* tags_ = nullptr;  // the short table's, then from kLongTags the long one's
  uint64_t seed_;
  std::atomic<size_t> mask_, long_mask_;
};

}  // namespace lexmill::exact
