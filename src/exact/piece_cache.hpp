// A tokenizer's memory of the pieces it merged in earlier calls, shared by
// every thread that uses it. Text counted file by file or document by document
// brings the same words back in every call, and a per-call memo forgets them
// when the call returns; this one keeps them, within a fixed bound.
//
// Built for the hit path: a slot is one cache line holding the key (up to 16
// bytes, exact together with its length) and up to three ids, read under a
// sequence number with no lock: a reader that sees the number change, or odd,
// treats the slot as a miss. A writer claims a slot by moving its number from
// even to odd and gives up if another writer has it. Each key has one home
// slot, which a newer key simply overwrites: a stream of distinct pieces
// (crafted or not) evicts, and never lengthens a probe or grows the table.
//
// The slots are reserved as zeroed virtual memory at the largest size and only
// the pages that hold used slots become resident. A smaller bound applies to
// every later lookup at once; the pages beyond it stay until the tokenizer is
// freed (see set_bytes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "piece_memo.hpp"

namespace lexmill::exact {

class PieceCache {
 public:
  static constexpr size_t kMaxKey = 16;
  static constexpr size_t kMaxIds = 3;
  static constexpr size_t kSlotBytes = 64;
  static constexpr size_t kMaxSlots = size_t{1} << 20;      // 64 MiB of address space
  static constexpr size_t kDefaultSlots = size_t{1} << 16;  // 4 MiB resident at most

  PieceCache();
  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // The bound in bytes (a power of two of slots, at most kMaxSlots; 0 turns it off).
  size_t bytes() const { return (mask_.load(std::memory_order_relaxed) + 1) * kSlotBytes; }
  void set_bytes(size_t bytes);

  // Copies the ids of [p, p + n) to `ids` and sets `count`, or returns false.
  bool find(const char* p, size_t n, int32_t* ids, size_t& count) const {
    const size_t mask = mask_.load(std::memory_order_relaxed);
    if (mask == kOff || n == 0 || n > kMaxKey) return false;
    const PieceKey k = piece_key(p, n);
    uint64_t* s = slot(home(k, n) & mask);
    const uint64_t seq = load(s[0], std::memory_order_acquire);
    if (seq & 1) return false;
    const uint64_t a = load(s[1]), b = load(s[2]), meta = load(s[3]), more = load(s[4]);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load(s[0]) != seq) return false;
    if (a != k.a || b != k.b || (meta & 0xFF) != n) return false;
    count = (meta >> 8) & 0xFF;
    ids[0] = static_cast<int32_t>(meta >> 32);
    ids[1] = static_cast<int32_t>(more & 0xFFFFFFFFu);
    ids[2] = static_cast<int32_t>(more >> 32);
    return true;
  }

  void insert(const char* p, size_t n, const int32_t* ids, size_t count) {
    const size_t mask = mask_.load(std::memory_order_relaxed);
    if (mask == kOff || n == 0 || n > kMaxKey || count == 0 || count > kMaxIds) return;
    const PieceKey k = piece_key(p, n);
    uint64_t* s = slot(home(k, n) & mask);
    std::atomic_ref<uint64_t> seq(s[0]);
    uint64_t was = seq.load(std::memory_order_relaxed);
    if ((was & 1) || !seq.compare_exchange_strong(was, was + 1, std::memory_order_acquire)) return;
    std::atomic_thread_fence(std::memory_order_release);
    int32_t v[kMaxIds] = {};
    for (size_t i = 0; i < count; ++i) v[i] = ids[i];
    store(s[1], k.a);
    store(s[2], k.b);
    store(s[3], n | uint64_t{count} << 8 | uint64_t{static_cast<uint32_t>(v[0])} << 32);
    store(s[4],
          uint64_t{static_cast<uint32_t>(v[1])} | uint64_t{static_cast<uint32_t>(v[2])} << 32);
    seq.store(was + 2, std::memory_order_release);
  }

 private:
  static constexpr size_t kOff = ~size_t{0};

  uint64_t* slot(size_t i) const { return words_ + i * (kSlotBytes / 8); }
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
  uint64_t seed_;
  std::atomic<size_t> mask_;
};

}  // namespace lexmill::exact
