// Byte-rank BPE, the model of OpenAI's encodings: within a pre-token, the
// adjacent pair of parts whose joined bytes form the lowest-ranked token merges
// first (leftmost on ties), until no joined pair is a token.
//
// Built for the shape of the real rank files: ids are dense, so id -> bytes is
// one flat array; bytes -> rank is two open-addressing tables, one keyed by
// tokens of up to 7 bytes packed into a word and one of tagged slots for longer
// ones, their keys mixed with a per-load seed so that a crafted file cannot line
// its tokens up in one probe chain. A cache-sized filter in front of both answers
// most lookups of bytes that are no token. Short pieces merge on flat arrays
// (quadratic, but tiny and cache-resident); long ones use a heap of
// (rank, position) keys and boundary-tagged part lengths, O(n log n).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/cancel.hpp"
#include "../common/hashing.hpp"

namespace lexmill::exact {

class RankBpe {
 public:
  // Pieces up to this length merge on stack arrays: up to kTiny by scanning,
  // longer ones with a small heap.
  static constexpr size_t kShort = 128;
  static constexpr size_t kTiny = 16;

  // Parses the .tiktoken format: one "base64 rank" line per token. Empty lines
  // are skipped and a CR before the line feed is allowed, as the peer's loader
  // does; anything else malformed is refused with its line number.
  static RankBpe from_tiktoken(std::string_view data) {
    RankBpe m;
    m.parse(data);
    m.index();
    return m;
  }

  size_t size() const { return entries_.size(); }
  // One past the highest id.
  int64_t id_end() const { return entries_.empty() ? 0 : int64_t{max_id_} + 1; }
  size_t max_token_bytes() const { return max_len_; }

  // The rank of a token's bytes, or -1.
  int64_t rank_of(std::string_view bytes) const {
    const uint32_t id = pair_rank(bytes.data(), bytes.size());
    return id == kNoRank ? -1 : int64_t{id};
  }

  // The bytes of token `id`; false when the model has no such id.
  bool token_bytes(int64_t id, std::string_view& out) const {
    const uint32_t e = entry_of(id);
    if (e == kNone) return false;
    out = bytes_of(e);
    return true;
  }

  // The id of a pre-token (n >= 1) that is one token, found cheaply: single
  // bytes and pieces short enough for the packed table. False means "merge
  // it". `wide`: eight bytes can be read from p, so the key (pack's) is one
  // masked load, with no branch on the piece's length below eight.
  bool whole_token(const char* p, size_t n, bool wide, int32_t& id) const {
    uint64_t key;
    if (wide) {
      if (n > kShortKey) return false;
      key = masked_key(p, n);
    } else {
      if (n == 1) {
        id = byte_id_[static_cast<unsigned char>(*p)];
        return true;
      }
      if (n > kShortKey) return false;
      key = pack(p, n);
    }
    const uint32_t r = short_id(key);
    id = static_cast<int32_t>(r);
    return r != kNoRank;
  }

  // Appends the ids of one pre-token.
  // Per-caller cache of pair lookups, keyed by the two parts' ids: pieces of
  // one text repeat their pairs, and this small direct-mapped table stays in
  // the CPU cache where the vocabulary's tables do not. Being direct-mapped,
  // crafted keys can only evict each other, never build a chain.
  class PairCache {
   public:
    template <class Lookup>
    uint32_t get(uint32_t left, uint32_t right, Lookup&& lookup) {
      if (slots_.empty()) slots_.assign(kSize, Slot{~uint64_t{0}, 0});  // on first use
      const uint64_t key = uint64_t{left} << 32 | right;
      Slot& s = slots_[(key * 0x9E3779B97F4A7C15ULL) >> (64 - kBits)];
      if (s.key != key) s = Slot{key, lookup()};
      return s.rank;
    }

   private:
    static constexpr int kBits = 12;
    static constexpr size_t kSize = size_t{1} << kBits;
    struct Slot {
      uint64_t key;
      uint32_t rank;
    };
    std::vector<Slot> slots_;
  };

  void encode_piece(const char* p, size_t n, std::vector<int32_t>& out, Stop& stop,
                    PairCache& cache) const {
    if (n == 1) {
      out.push_back(byte_id_[static_cast<unsigned char>(*p)]);
      return;
    }
    if (const uint32_t id = filtered_rank(p, n); id != kNoRank) {
      out.push_back(static_cast<int32_t>(id));
      return;
    }
    if (n <= kTiny)
      merge_short(p, n, out, cache);
    else if (n <= kShort)
      merge_mid(p, n, out, cache);
    else
      merge_long(p, n, out, stop);
  }

  // Ids of all entries with their bytes, in file order; for serialising.
  template <class F>
  void for_each_token(F&& f) const {
    for (uint32_t e = 0; e < entries_.size(); ++e) f(entries_[e].id, bytes_of(e));
  }

  bool operator==(const RankBpe& o) const {
    if (entries_.size() != o.entries_.size()) return false;
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      std::string_view other;
      if (!o.token_bytes(entries_[e].id, other) || other != bytes_of(e)) return false;
    }
    return true;
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint32_t kNoRank = 0xFFFFFFFFu;

  struct Entry {
    uint32_t off;  // into arena_
    uint32_t len;
    uint32_t id;
  };
  // A long token's slot copies what a lookup needs (no detour through
  // entries_): a probe costs the slot and the arena bytes, two cache lines.
  struct Slot {
    uint32_t tag;
    uint32_t len;  // 0 when empty
    uint32_t off;
    uint32_t id;
  };

  std::string_view bytes_of(uint32_t e) const {
    return std::string_view(arena_).substr(entries_[e].off, entries_[e].len);
  }

  // Most long tokens are 8 to 16 bytes: two overlapping word compares, no call.
  static bool same_bytes(const char* a, const char* b, size_t n) {
    if (n < 8 || n > 16) return std::memcmp(a, b, n) == 0;
    uint64_t x0, x1, y0, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }

  // Id of a token longer than kShortKey bytes, or kNoRank.
  uint32_t find(const char* p, size_t n) const {
    if (n > max_len_) return kNoRank;
    return find_hashed(p, n, detail::hash_bytes(p, n, seed_));
  }
  uint32_t find_hashed(const char* p, size_t n, uint64_t h) const {
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.len == 0) return kNoRank;
      if (s.tag == tag && s.len == n && same_bytes(arena_.data() + s.off, p, n)) return s.id;
    }
  }

  uint32_t entry_of(int64_t id) const {
    if (id < 0 || id > max_id_) return kNone;
    if (!dense_.empty()) return dense_[static_cast<size_t>(id)];
    // Sparse ids (a crafted file): binary search over the sorted id list.
    auto it = std::lower_bound(sparse_.begin(), sparse_.end(), static_cast<uint32_t>(id),
                               [&](uint32_t e, uint32_t v) { return entries_[e].id < v; });
    if (it == sparse_.end() || entries_[*it].id != id) return kNone;
    return *it;
  }

  // Both in bpe_ranks.cpp: loading is not on the hot path.
  void parse(std::string_view data);
  // Tokens of up to kShortKey bytes go to the packed table, longer ones to the
  // tagged one; either insert finds a duplicate token.
  void index();

  // Tokens of up to 7 bytes, the bulk of all lookups while merging, live in a
  // second table keyed by their bytes packed into one word with the length on
  // top: a probe compares one integer and never touches the arena.
  struct ShortSlot {
    uint64_t key;  // 0 when empty (a packed key has a non-zero length)
    uint32_t id;
  };
  static constexpr size_t kShortKey = 7;

  // Keys hold the bytes in load order; masked_key makes the same key only on
  // a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  // pack(p, n) from one load, for 1 <= n <= kShortKey with eight bytes readable.
  static uint64_t masked_key(const char* p, size_t n) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return (word & (~uint64_t{0} >> (64 - 8 * n))) | uint64_t{n} << 56;
  }
  static uint64_t pack(const char* p, size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    uint64_t k;
    if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, u, 4);
      std::memcpy(&hi, u + n - 4, 4);  // overlaps lo where n < 8: same bytes
      k = uint64_t{lo} | uint64_t{hi} << ((n - 4) * 8);
    } else if (n >= 2) {
      uint16_t lo, hi;
      std::memcpy(&lo, u, 2);
      std::memcpy(&hi, u + n - 2, 2);
      k = uint64_t{lo} | uint64_t{hi} << ((n - 2) * 8);
    } else {
      k = u[0];
    }
    return k | uint64_t{n} << 56;
  }

  uint32_t short_id(uint64_t key) const { return short_hashed(key, detail::mix64(key ^ seed_)); }
  uint32_t short_hashed(uint64_t key, uint64_t h) const {
    const size_t mask = short_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const ShortSlot& s = short_[i];
      if (s.key == key) return s.id;
      if (s.key == 0) return kNoRank;
    }
  }

  // The rank of the token spelled by [p, p + n), or kNoRank.
  [[gnu::always_inline]] uint32_t pair_rank(const char* p, size_t n) const {
    if (n <= kShortKey) return short_id(pack(p, n));
    return find(p, n);
  }

  // Most pairs a merge asks about are no token (six in ten on the corpora), as are
  // half the long pieces asked whole, and each such probe would miss the CPU's caches
  // in the multi-megabyte tables: a filter of two bits per token in one word, a
  // quarter megabyte for o200k, answers most of them from the cache (about 3% of
  // non-tokens pass it and probe as before). Short pieces asked whole are mostly
  // tokens and skip it.
  static uint64_t filter_bits(uint64_t h) {
    return uint64_t{1} << ((h >> 26) & 63) | uint64_t{1} << ((h >> 34) & 63);
  }
  size_t filter_word(uint64_t h) const { return (h >> 40) & filter_mask_; }
  bool maybe_token(uint64_t h) const {
    const uint64_t bits = filter_bits(h);
    return (filter_[filter_word(h)] & bits) == bits;
  }
  // pair_rank through the filter, for lookups that mostly find nothing.
  [[gnu::always_inline]] uint32_t filtered_rank(const char* p, size_t n) const {
    if (n <= kShortKey) {
      const uint64_t key = pack(p, n);
      const uint64_t h = detail::mix64(key ^ seed_);
      return maybe_token(h) ? short_hashed(key, h) : kNoRank;
    }
    if (n > max_len_) return kNoRank;
    const uint64_t h = detail::hash_bytes(p, n, seed_);
    return maybe_token(h) ? find_hashed(p, n, h) : kNoRank;
  }

  // The merge loop of the peer on flat arrays: start[i] is where part i
  // begins, id[i] its token, rank[i] the rank of part i joined with part i + 1
  // (which is also the id of the joined token).
  void merge_short(const char* p, size_t n, std::vector<int32_t>& out, PairCache& cache) const {
    uint32_t start[kShort + 1];
    uint32_t rank[kShort];
    uint32_t id[kShort + 1];
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    size_t m = n;
    for (size_t i = 0; i < n; ++i) {
      start[i] = static_cast<uint32_t>(i);
      id[i] = static_cast<uint32_t>(byte_id_[u[i]]);
    }
    start[n] = static_cast<uint32_t>(n);
    for (size_t i = 0; i + 1 < n; ++i) rank[i] = pair2_[size_t{u[i]} << 8 | u[i + 1]];
    auto rerank = [&](size_t i) {
      rank[i] =
          i + 2 <= m
              ? cache.get(id[i], id[i + 1],
                          [&] { return filtered_rank(p + start[i], start[i + 2] - start[i]); })
              : kNoRank;
    };
    while (m > 1) {
      uint32_t best = kNoRank;
      size_t at = 0;
      for (size_t i = 0; i + 1 < m; ++i) {
        const bool lower = rank[i] < best;
        best = lower ? rank[i] : best;
        at = lower ? i : at;
      }
      if (best == kNoRank) break;
      // Part at+1 disappears.
      id[at] = best;
      for (size_t i = at + 1; i < m; ++i) {
        start[i] = start[i + 1];
        id[i] = id[i + 1];
      }
      for (size_t i = at + 1; i + 1 < m; ++i) rank[i] = rank[i + 1];
      --m;
      if (at + 1 < m) rerank(at);
      if (at > 0) rerank(at - 1);
    }
    for (size_t i = 0; i < m; ++i) out.push_back(static_cast<int32_t>(id[i]));
  }

  // Pieces of kTiny to kShort bytes: a scan per merge would make them
  // quadratic, so the pairs go into a heap of (rank, position) keys on the
  // stack. Parts are named by their first byte; rank[l] is the rank of the
  // pair starting at part l, kNoRank once l is gone, and a popped key counts
  // only if it still matches (a rank names one token's bytes, so a changed
  // pair never keeps its old rank).
  void merge_mid(const char* p, size_t n, std::vector<int32_t>& out, PairCache& cache) const {
    static_assert(kShort < 256, "positions are packed into 8 bits");
    uint32_t id[kShort], rank[kShort];
    uint8_t next[kShort], prev[kShort];
    uint64_t heap[3 * kShort];
    size_t size = 0;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      id[i] = static_cast<uint32_t>(byte_id_[u[i]]);
      next[i] = static_cast<uint8_t>(i + 1);  // n itself means "none"
      prev[i] = static_cast<uint8_t>(i - 1);  // unused for i == 0
      rank[i] = i + 1 < n ? pair2_[size_t{u[i]} << 8 | u[i + 1]] : kNoRank;
      if (rank[i] != kNoRank) heap[size++] = uint64_t{rank[i]} << 8 | i;
    }
    std::make_heap(heap, heap + size, std::greater<>());
    auto end_of = [&](size_t part) -> size_t { return part < n ? next[part] : n; };
    auto rerank = [&](size_t l) {
      const size_t r = next[l];
      if (r >= n) {
        rank[l] = kNoRank;
        return;
      }
      rank[l] = cache.get(id[l], id[r], [&] { return filtered_rank(p + l, end_of(r) - l); });
      if (rank[l] != kNoRank) {
        heap[size++] = uint64_t{rank[l]} << 8 | l;
        std::push_heap(heap, heap + size, std::greater<>());
      }
    };
    while (size > 0) {
      std::pop_heap(heap, heap + size, std::greater<>());
      const uint64_t top = heap[--size];
      const size_t l = top & 0xFF;
      if (rank[l] != top >> 8) continue;
      const size_t r = next[l];
      id[l] = rank[l];
      rank[r] = kNoRank;
      next[l] = next[r];
      if (next[l] < n) prev[next[l]] = static_cast<uint8_t>(l);
      rerank(l);
      if (l > 0) rerank(prev[l]);
    }
    for (size_t i = 0; i < n; i = next[i]) out.push_back(static_cast<int32_t>(id[i]));
  }

  void merge_long(const char* p, size_t n, std::vector<int32_t>& out, Stop& stop) const {
    if (n >= (uint64_t{1} << 31)) throw std::length_error("pre-token longer than 2 GiB");
    if (!merge_by_rank(p, n, out, stop)) merge_heap(p, n, out, stop);
  }

  // Long pieces, rank by rank. In a trained vocabulary a token is always
  // ranked after the parts it joins, so a merge only ever creates pairs of
  // higher rank than its own: the ranks can be taken in increasing order, each
  // one's positions swept left to right once. A bucket per rank replaces the
  // heap (sorted once when its turn comes, usually already in order), so the
  // work is a few sequential passes instead of log n cache misses per merge.
  // A file that breaks the order makes this return false; the heap handles it.
  //
  // span[] holds each part's length at its first and its last byte (boundary
  // tags), with kStart set on the first, so both neighbours are one read away;
  // pair[] holds the rank of the pair that starts at each part start.
  bool merge_by_rank(const char* p, size_t n, std::vector<int32_t>& out, Stop& stop) const {
    constexpr uint32_t kStart = 0x80000000u;
    std::vector<uint32_t> span(n, kStart | 1u), part(n);
    for (size_t i = 0; i < n; ++i)
      part[i] = static_cast<uint32_t>(byte_id_[static_cast<unsigned char>(p[i])]);
    auto len_at = [&](uint32_t i) { return span[i] & ~kStart; };

    // A long run repeats few distinct pairs: a direct-mapped cache of
    // (left id, right id) -> rank answers most lookups without hashing bytes.
    struct Cached {
      uint64_t key;
      uint32_t rank;
    };
    size_t cache_size = 64;
    while (cache_size < n && cache_size < 4096) cache_size *= 2;
    std::vector<Cached> cache(cache_size, Cached{~uint64_t{0}, 0});
    auto pair_at = [&](uint32_t l) -> uint32_t {
      const uint32_t r = l + len_at(l);
      if (r >= n) return kNoRank;
      const uint64_t key = uint64_t{part[l]} << 32 | part[r];
      Cached& c = cache[detail::mix64(key ^ seed_) & (cache_size - 1)];
      if (c.key != key) c = Cached{key, filtered_rank(p + l, len_at(l) + len_at(r))};
      return c.rank;
    };

    // rank -> bucket of positions, in an open-addressing map whose keys
    // (ranks from the file) are mixed with the load's seed.
    struct Bucket {
      uint32_t rank;
      std::vector<uint32_t> pos;
    };
    std::vector<Bucket> buckets;
    std::vector<uint32_t> slots(64, kNone);
    std::vector<uint32_t> pending;  // min-heap of ranks whose bucket is waiting
    auto bucket_of = [&](uint32_t rank) -> Bucket& {
      size_t mask = slots.size() - 1;
      size_t i = detail::mix64(rank ^ seed_) & mask;
      for (; slots[i] != kNone; i = (i + 1) & mask)
        if (buckets[slots[i]].rank == rank) return buckets[slots[i]];
      slots[i] = static_cast<uint32_t>(buckets.size());
      buckets.push_back(Bucket{rank, {}});
      pending.push_back(rank);
      std::push_heap(pending.begin(), pending.end(), std::greater<>());
      if (buckets.size() * 2 > slots.size()) {
        slots.assign(slots.size() * 2, kNone);
        mask = slots.size() - 1;
        for (uint32_t b = 0; b < buckets.size(); ++b) {
          size_t j = detail::mix64(buckets[b].rank ^ seed_) & mask;
          while (slots[j] != kNone) j = (j + 1) & mask;
          slots[j] = b;
        }
      }
      return buckets.back();
    };

    // The last bucket found, for runs of one pair.
    uint32_t last_rank = kNoRank;
    Bucket* last = nullptr;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      const uint32_t r = pair_at(i);
      if (r == kNoRank) continue;
      if (r != last_rank) {
        last = &bucket_of(r);
        last_rank = r;
      }
      last->pos.push_back(i);
    }
    std::vector<uint32_t> todo;
    while (!pending.empty()) {
      std::pop_heap(pending.begin(), pending.end(), std::greater<>());
      const uint32_t current = pending.back();
      pending.pop_back();
      // Take the bucket out; a later pair of this rank would break the order.
      const size_t mask = slots.size() - 1;
      size_t i = detail::mix64(current ^ seed_) & mask;
      while (buckets[slots[i]].rank != current) i = (i + 1) & mask;
      todo.swap(buckets[slots[i]].pos);
      std::vector<uint32_t>().swap(buckets[slots[i]].pos);
      buckets[slots[i]].rank = kNoRank;  // never matches: ranks are below 2**31
      sort_runs(todo);
      stop.advance(todo.size() * 4);
      for (const uint32_t l : todo) {
        if (!(span[l] & kStart) || pair_at(l) != current) continue;
        const uint32_t r = l + len_at(l);
        const uint32_t len = len_at(l) + len_at(r);
        span[r] &= ~kStart;
        span[l] = kStart | len;
        span[l + len - 1] = len;
        part[l] = current;
        const uint32_t right = pair_at(l);
        if (right <= current) return false;
        if (right != kNoRank) bucket_of(right).pos.push_back(l);
        if (l > 0) {
          const uint32_t pl = l - len_at(l - 1);
          const uint32_t left = pair_at(pl);
          if (left <= current) return false;
          if (left != kNoRank) bucket_of(left).pos.push_back(pl);
        }
      }
    }
    for (uint32_t i = 0; i < n; i += len_at(i)) out.push_back(static_cast<int32_t>(part[i]));
    return true;
  }

  // A bucket is a few ascending runs, one per sweep that added to it: merging
  // neighbouring runs costs m log(runs), usually a pass or two.
  static void sort_runs(std::vector<uint32_t>& v) {
    std::vector<size_t> bounds{0};
    for (size_t i = 1; i < v.size(); ++i)
      if (v[i] < v[i - 1]) bounds.push_back(i);
    bounds.push_back(v.size());
    while (bounds.size() > 2) {
      std::vector<size_t> next{0};
      for (size_t k = 0; k + 2 < bounds.size(); k += 2) {
        std::inplace_merge(v.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
                           v.begin() + static_cast<std::ptrdiff_t>(bounds[k + 1]),
                           v.begin() + static_cast<std::ptrdiff_t>(bounds[k + 2]));
        next.push_back(bounds[k + 2]);
      }
      if (bounds.size() % 2 == 0) next.push_back(bounds.back());
      bounds.swap(next);
    }
  }

  // Long pieces of any vocabulary: a heap of (rank, position) keys over the
  // same boundary tags. A key is acted on only if the part at its position is
  // still a part start whose pair has that rank, which makes the first such
  // key the lowest rank, leftmost. Stale keys are swept when they outnumber
  // the rest, which keeps the heap within the live pairs plus a quarter.
  void merge_heap(const char* p, size_t n, std::vector<int32_t>& out, Stop& stop) const {
    constexpr uint32_t kStart = 0x80000000u;
    std::vector<uint32_t> span(n, kStart | 1u);
    std::vector<uint64_t> heap;
    auto key = [](uint32_t rank, uint32_t pos) { return uint64_t{rank} << 32 | pos; };
    auto len_at = [&](uint32_t i) { return span[i] & ~kStart; };
    auto rank_at = [&](uint32_t l) -> uint32_t {  // rank of the pair starting at part l
      const uint32_t r = l + len_at(l);
      if (r >= n) return kNoRank;
      const uint32_t e = r + len_at(r);
      return filtered_rank(p + l, e - l);
    };
    for (uint32_t i = 0; i + 1 < n; ++i) {
      const uint32_t r = pair_rank(p + i, 2);
      if (r != kNoRank) heap.push_back(key(r, i));
    }
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    auto push = [&](uint64_t k) {
      heap.push_back(k);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    };
    size_t swept_at = heap.size();
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const uint64_t top = heap.back();
      heap.pop_back();
      const uint32_t l = static_cast<uint32_t>(top);
      if (!(span[l] & kStart) || rank_at(l) != top >> 32) continue;
      stop.advance(16);  // a merge costs about as much as 16 bytes of text
      const uint32_t r = l + len_at(l);
      const uint32_t len = len_at(l) + len_at(r);
      span[r] &= ~kStart;
      span[l] = kStart | len;
      span[l + len - 1] = len;  // last byte of the merged part
      if (l > 0) {
        const uint32_t pl = l - len_at(l - 1);
        const uint32_t pr = rank_at(pl);
        if (pr != kNoRank) push(key(pr, pl));
      }
      const uint32_t nr = rank_at(l);
      if (nr != kNoRank) push(key(nr, l));
      if (heap.size() > swept_at + n / 4 + 64) {
        std::erase_if(heap, [&](uint64_t k) {
          const uint32_t at = static_cast<uint32_t>(k);
          return !(span[at] & kStart) || rank_at(at) != k >> 32;
        });
        std::make_heap(heap.begin(), heap.end(), std::greater<>());
        swept_at = heap.size();
      }
    }
    for (uint32_t i = 0; i < n; i += len_at(i))
      out.push_back(static_cast<int32_t>(pair_rank(p + i, len_at(i))));
  }

  uint64_t seed_ = detail::random_seed();
  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> dense_;   // id -> entry, for dense ids
  std::vector<uint32_t> sparse_;  // entries sorted by id, otherwise
  std::vector<ShortSlot> short_;
  std::vector<uint64_t> filter_;  // see maybe_token
  size_t filter_mask_ = 0;
  std::vector<uint32_t> pair2_;  // rank of each two-byte token, by its bytes
  std::array<int32_t, 256> byte_id_{};
  uint32_t max_id_ = 0;
  size_t max_len_ = 0;
};

}  // namespace lexmill::exact
