// BPE and WordPiece tokenizers.
//
// Both classes are immutable after construction; every working buffer lives in
// the call that needs it, so one object can serve any number of callers.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lexmill {

namespace detail {

// ASCII-only byte classes, independent of the C locale.
enum : uint8_t { kSpace = 1, kLetter = 2, kDigit = 4, kOther = 8 };

constexpr std::array<uint8_t, 256> make_byte_classes() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b == 0x09 || b == 0x0A || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x20)
      t[b] = kSpace;
    else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
      t[b] = kLetter;
    else if (b >= '0' && b <= '9')
      t[b] = kDigit;
    else if (b == '_')
      t[b] = 0;  // a word byte that no pre-token can hold
    else
      t[b] = kOther;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kByteClass = make_byte_classes();

inline bool is_space(unsigned char b) { return kByteClass[b] == kSpace; }

inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Every word goes through the full mixer, and tables built from file contents
// pass a random seed: without it a hostile file could pick keys that all land
// in one probe chain and make loading quadratic.
inline uint64_t hash_bytes(const char* p, size_t n, uint64_t seed = 0) {
  uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix64(h ^ w) + 0xbf58476d1ce4e5b9ULL;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return mix64(h ^ w ^ (uint64_t{1} << 63));
}

// From the kernel directly: constructing a std::random_device costs more than
// loading a small vocabulary. The clock is a fallback that keeps the seed
// unpredictable enough where the call is unavailable.
inline uint64_t random_seed() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return mix64(seed ^ reinterpret_cast<uintptr_t>(&seed));
}

// A path that holds a NUL byte would silently open a different file through the
// C interface, so it is refused; the message shows the NUL visibly, because
// exception texts end at the first NUL on their way to Python.
inline std::string printable_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}

// Reads a whole regular file. A missing file, a directory or a path with a NUL
// byte all count as "cannot open". A read error part-way stops reading, as
// reaching the end of the file would.
inline std::string read_file(const std::string& path, const char* cannot_open_prefix) {
  auto fail = [&]() { return std::runtime_error(cannot_open_prefix + printable_path(path)); };
  if (path.empty() || path.find('\0') != std::string::npos) throw fail();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw fail();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw fail();
  }
  std::string data;
  try {
    if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      data.append(buf, static_cast<size_t>(got));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return data;
}

// Calls f(line) for each line-feed separated line; a last line without a line
// feed counts, an empty remainder after the final line feed does not.
template <class F>
void for_each_line(std::string_view data, F&& f) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      f(data.substr(pos));
      return;
    }
    f(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Byte strings interned to dense indices; the strings live in one arena.
class Interner {
 public:
  Interner() : seed_(random_seed()) { slots_.assign(1024, kEmpty); }

  int32_t intern(std::string_view s) {
    uint64_t h = hash_bytes(s.data(), s.size(), seed_);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t idx = slots_[i];
      if (idx == kEmpty) {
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
  std::string arena_;
  std::vector<size_t> offsets_;
  std::vector<uint32_t> lengths_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;
};

// Token id to token bytes. Ids are whatever a file says (sparse, negative), so
// a direct table is used only when the ids are dense enough to make it pay.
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
        sparse_[id] = Entry{arena_.size(), static_cast<uint32_t>(tok.size())};
        arena_.append(tok);
      }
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

  const Entry* lookup(int32_t id) const {
    if (!dense_.empty()) {
      int64_t k = static_cast<int64_t>(id) - base_;
      if (k < 0 || static_cast<uint64_t>(k) >= dense_.size()) return nullptr;
      const Entry& e = dense_[static_cast<size_t>(k)];
      return e.len == kAbsent ? nullptr : &e;
    }
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }

  std::string arena_;
  int32_t base_ = 0;
  std::vector<Entry> dense_;
  std::unordered_map<int32_t, Entry> sparse_;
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

  WordCache() { slots_.assign(1024, Slot{}); }

  // The slot holding the key, or the empty one where it belongs, or nullptr:
  // after a bounded number of probes (text crafted to collide) or once the
  // cache is full, the caller merges without it. Either way the cost per
  // pre-token stays bounded.
  Slot* probe(const char* p, size_t n, Key k) {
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

}  // namespace detail

class BPETokenizer {
 public:
  BPETokenizer() = default;
  BPETokenizer(const BPETokenizer&) = default;
  BPETokenizer(BPETokenizer&& other) noexcept
      : vocab_(std::move(other.vocab_)),
        id_to_token_(std::move(other.id_to_token_)),
        merges_(std::move(other.merges_)),
        loaded_(std::exchange(other.loaded_, false)) {
    other.vocab_.clear();
    other.id_to_token_ = detail::IdTable();
    other.merges_ = detail::PairTable();
  }
  BPETokenizer& operator=(const BPETokenizer&) = delete;
  BPETokenizer& operator=(BPETokenizer&&) = delete;
  ~BPETokenizer() = default;

  static BPETokenizer from_tiktoken_file(const std::string& path) {
    BPETokenizer t;
    t.load_tiktoken(path);
    return t;
  }

  static BPETokenizer from_hf_json(const std::string& tokenizer_json_path) {
    BPETokenizer t;
    t.load_hf_json(tokenizer_json_path);
    return t;
  }

  std::vector<int32_t> encode(const std::string& text) const {
    std::vector<int32_t> out;
    if (!loaded_) {
      uint64_t words = naive_word_count(text);
      out.reserve(words);
      for (uint64_t i = 0; i < words; ++i) out.push_back(static_cast<int32_t>(i));
      return out;
    }
    if (merges_.empty()) {
      // Nothing can merge, so every byte but the underscore (which belongs to
      // no pre-token) becomes the id of its one-byte piece.
      out.reserve(text.size());
      for (unsigned char b : text)
        if (b != '_') out.push_back(vocab_[b]);
      return out;
    }
    // Real text gives fewer ids than half its bytes; reserving what may stay
    // unused costs address space only.
    out.reserve(text.size() / 2 + 16);
    run_merges(text, [&](const int32_t* ids, size_t n) {
      // Most pre-tokens give one or two ids: a plain loop beats a range
      // insert, whose set-up costs more than the copy.
      for (size_t i = 0; i < n; ++i) out.push_back(ids[i]);
    });
    return out;
  }

  uint64_t count(const std::string& text) const {
    if (!loaded_) return naive_word_count(text);
    if (merges_.empty())
      return text.size() - static_cast<uint64_t>(std::count(text.begin(), text.end(), '_'));
    uint64_t total = 0;
    run_merges(text, [&](const int32_t*, size_t n) { total += n; });
    return total;
  }

  std::string decode(const std::vector<int32_t>& ids) const {
    std::string out;
    for (int32_t id : ids) id_to_token_.append(id, out);
    return out;
  }

  bool is_loaded() const { return loaded_; }

 private:
  static constexpr int32_t kNoRank = std::numeric_limits<int32_t>::max();
  // Pre-tokens up to this length are merged with flat arrays and remembered
  // per call; longer ones go through the heap, whose cost is n log n.
  static constexpr size_t kSmallWord = 64;

  // Pre-tokenisation: runs of letters, of digits and of other bytes (each
  // optionally led by one blank), whitespace runs that leave their last byte to
  // lead what follows, and the seven lower-case contraction endings. A direct
  // scan rather than a regex engine: regex matchers recurse per byte and fail
  // on long runs.
  template <class F>
  static void pre_tokenise(std::string_view text, F&& emit) {
    using namespace detail;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const unsigned char b = s[i];
      if (b == '\'' && i + 1 < n) {
        const unsigned char c = s[i + 1];
        if (c == 's' || c == 't' || c == 'm' || c == 'd') {
          emit(i, 2);
          i += 2;
          continue;
        }
        if (i + 2 < n) {
          const unsigned char d = s[i + 2];
          if ((c == 'r' && d == 'e') || (c == 'v' && d == 'e') || (c == 'l' && d == 'l')) {
            emit(i, 3);
            i += 3;
            continue;
          }
        }
      }
      uint8_t cls = kByteClass[b];
      if (cls & (kLetter | kDigit | kOther)) {
        size_t j = i + 1;
        while (j < n && kByteClass[s[j]] == cls) ++j;
        emit(i, j - i);
        i = j;
      } else if (cls == kSpace) {
        if (b == ' ' && i + 1 < n && (kByteClass[s[i + 1]] & (kLetter | kDigit | kOther))) {
          cls = kByteClass[s[i + 1]];
          size_t j = i + 2;
          while (j < n && kByteClass[s[j]] == cls) ++j;
          emit(i, j - i);
          i = j;
          continue;
        }
        size_t j = i + 1;
        while (j < n && kByteClass[s[j]] == kSpace) ++j;
        if (j == n || j - i == 1) {
          emit(i, j - i);
          i = j;
        } else {
          emit(i, j - i - 1);
          i = j - 1;
        }
      } else {
        ++i;  // underscore
      }
    }
  }

  // Calls sink(ids, n) with the ids of every pre-token of `text`, in order.
  template <class Sink>
  void run_merges(const std::string& text, Sink&& sink) const {
    detail::Memo memo;
    const char* base = text.data();
    pre_tokenise(text, [&](size_t start, size_t len) {
      const char* p = base + start;
      if (len == 1) {
        int32_t id = vocab_[static_cast<unsigned char>(*p)];
        sink(&id, 1);
        return;
      }
      if (len == 2) {
        // One possible merge, found in the direct byte-pair table: cheaper
        // than a cache probe.
        const int32_t a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
        if (const auto* v = merges_.find(a, b)) {
          int32_t id = vocab_[static_cast<size_t>(v->merged)];
          sink(&id, 1);
        } else {
          int32_t ids[2] = {vocab_[static_cast<size_t>(a)], vocab_[static_cast<size_t>(b)]};
          sink(ids, 2);
        }
        return;
      }
      if (len > kSmallWord)
        memo.fresh([&](std::vector<int32_t>& out) { merge_long(p, len, out); }, sink);
      else
        memo.ids(
            p, len, [&](std::vector<int32_t>& out) { merge_short(p, len, out); }, sink);
    });
  }

  // Merge of one pre-token, lowest rank first and leftmost among equal ranks,
  // on flat arrays: a pass scans the pending pair ranks, and a merge only
  // re-ranks the two pairs it touched.
  void merge_short(const char* p, size_t n, std::vector<int32_t>& out) const {
    int32_t piece[kSmallWord];
    int32_t rank[kSmallWord];
    int32_t merged[kSmallWord];
    size_t m = n;
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<unsigned char>(p[i]);
    auto rerank = [&](size_t i) {
      const auto* v = merges_.find(piece[i], piece[i + 1]);
      rank[i] = v ? v->rank : kNoRank;
      merged[i] = v ? v->merged : 0;
    };
    for (size_t i = 0; i + 1 < m; ++i) rerank(i);
    while (m > 1) {
      int32_t best = kNoRank;
      size_t at = m;
      for (size_t i = 0; i + 1 < m; ++i) {
        // Written to compile to conditional moves: which pair wins is as
        // good as random, and a branch here mispredicts constantly.
        const bool lower = rank[i] < best;
        best = lower ? rank[i] : best;
        at = lower ? i : at;
      }
      if (at == m) break;
      piece[at] = merged[at];
      for (size_t i = at + 1; i + 1 < m; ++i) piece[i] = piece[i + 1];
      for (size_t i = at + 1; i + 2 < m; ++i) {
        rank[i] = rank[i + 1];
        merged[i] = merged[i + 1];
      }
      --m;
      if (at > 0) rerank(at - 1);
      if (at + 1 < m) rerank(at);
    }
    for (size_t i = 0; i < m; ++i) out.push_back(vocab_[static_cast<size_t>(piece[i])]);
  }

  // The same merge order for pre-tokens of any length: a doubly linked list of
  // pieces and a min-heap of (rank, position) keys. A popped key is acted on
  // only if the pair now at that position still has that rank; every live
  // pair has its own key in the heap, so the first such key is the lowest
  // rank, leftmost.
  void merge_long(const char* p, size_t n, std::vector<int32_t>& out) const {
    if (n < 0xFFFFFFFFu)
      merge_long_as<uint32_t>(p, n, out);
    else
      merge_long_as<uint64_t>(p, n, out);
  }

  // Positions are 32-bit where they fit (half the memory), 64-bit beyond.
  template <class Pos>
  void merge_long_as(const char* p, size_t n, std::vector<int32_t>& out) const {
    constexpr Pos kEnd = std::numeric_limits<Pos>::max();
    std::vector<int32_t> piece(n);
    std::vector<Pos> next(n), prev(n);
    for (size_t i = 0; i < n; ++i) {
      piece[i] = static_cast<unsigned char>(p[i]);
      next[i] = i + 1 < n ? static_cast<Pos>(i + 1) : kEnd;
      prev[i] = i > 0 ? static_cast<Pos>(i - 1) : kEnd;
    }
    // Rank in the high half (sign flipped so negative ranks order first),
    // position in the low half.
    // (rank with its sign flipped so that negative ranks order first, position)
    using Key = std::pair<uint32_t, Pos>;
    auto key = [](int32_t rank, Pos pos) {
      return Key{static_cast<uint32_t>(rank) ^ 0x80000000u, pos};
    };
    std::vector<Key> heap;
    heap.reserve(n);
    auto push = [&](Pos l) {
      const Pos r = next[l];
      if (r == kEnd) return;
      if (const auto* v = merges_.find(piece[l], piece[r])) {
        heap.push_back(key(v->rank, l));
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    };
    for (Pos i = 0; i + 1 < n; ++i) {
      if (const auto* v = merges_.find(piece[i], piece[i + 1])) heap.push_back(key(v->rank, i));
    }
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const Key top = heap.back();
      heap.pop_back();
      const Pos l = top.second;
      const Pos r = next[l];
      if (piece[l] < 0 || r == kEnd) continue;
      const auto* v = merges_.find(piece[l], piece[r]);
      if (!v || key(v->rank, l) != top) continue;
      piece[l] = v->merged;
      piece[r] = -1;
      next[l] = next[r];
      if (next[r] != kEnd) prev[next[r]] = l;
      if (prev[l] != kEnd) push(prev[l]);
      push(l);
    }
    for (Pos i = 0; i != kEnd; i = next[i]) out.push_back(vocab_[static_cast<size_t>(piece[i])]);
  }

  // Word count of an empty tokenizer: runs of non-whitespace bytes.
  static uint64_t naive_word_count(const std::string& text) {
    uint64_t words = 0;
    bool in_word = false;
    for (unsigned char b : text) {
      const bool sp = detail::is_space(b);
      if (!sp && !in_word) ++words;
      in_word = !sp;
    }
    return words;
  }

  // Collects vocabulary entries and merges in file order, then freezes them
  // into the tokenizer's tables.
  class Builder {
   public:
    Builder() {
      for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        pieces_.intern(std::string_view(&c, 1));
      }
    }

    // vocab[token] = id, later entries overwriting earlier ones.
    void vocab(std::string_view token, int32_t id) {
      size_t idx = static_cast<size_t>(pieces_.intern(token));
      if (idx >= vocab_id_.size()) {
        vocab_id_.resize(idx + 1, 0);
        in_vocab_.resize(idx + 1, 0);
      }
      vocab_id_[idx] = id;
      in_vocab_[idx] = 1;
    }

    // A merge string is "left right", split at its first blank; one without a
    // blank merges nothing but still uses up its rank.
    void merge(std::string_view entry, int32_t rank) {
      size_t sp = entry.find(' ');
      if (sp == std::string_view::npos) return;
      std::string_view a = entry.substr(0, sp), b = entry.substr(sp + 1);
      joined_.assign(a);
      joined_.append(b);
      int32_t ia = pieces_.intern(a);
      int32_t ib = pieces_.intern(b);
      int32_t iab = pieces_.intern(joined_);
      pairs_.assign(ia, ib, detail::PairTable::Value{rank, iab});
    }

    void finish(BPETokenizer& t) {
      const size_t n = pieces_.size();
      vocab_id_.resize(n, 0);
      in_vocab_.resize(n, 0);
      // One token per id for decoding: among tokens that share an id, the one
      // that sorts last byte-wise wins.
      std::unordered_map<int32_t, uint32_t> owner;
      bool any = false;
      for (uint32_t idx = 0; idx < n; ++idx) {
        if (!in_vocab_[idx]) continue;
        any = true;
        auto [it, fresh] = owner.try_emplace(vocab_id_[idx], idx);
        if (!fresh && pieces_.view(it->second) < pieces_.view(idx)) it->second = idx;
      }
      std::vector<std::pair<int32_t, std::string_view>> pairs;
      pairs.reserve(owner.size());
      for (const auto& [id, idx] : owner) pairs.emplace_back(id, pieces_.view(idx));
      t.id_to_token_.build(pairs);
      t.vocab_ = std::move(vocab_id_);  // pieces outside the vocabulary keep id 0
      t.merges_ = std::move(pairs_);
      t.loaded_ = any;
    }

   private:
    detail::Interner pieces_;
    std::vector<int32_t> vocab_id_;
    std::vector<uint8_t> in_vocab_;
    detail::PairTable pairs_;
    std::string joined_;
  };

  using json = nlohmann::json;

  // Streaming reader for the usual shape of a tokenizer.json: an object whose
  // "model" object holds a "vocab" object of numbers and a "merges" array of
  // strings. It records entries as they pass, so the 10 MB documents of large
  // vocabularies are never held as a tree. Anything else makes it give up
  // (`irregular`), and the caller falls back to reading the document whole.
  class HfSax {
   public:
    enum class Ctx : uint8_t { Other, Top, Model, Vocab, Merges };
    struct Entry {
      size_t off;
      uint32_t len;
      int32_t id;
    };

    bool irregular = false;
    std::string arena;  // vocabulary tokens, back to back
    std::vector<Entry> vocab;
    std::vector<std::pair<size_t, uint32_t>> merges;  // merge strings in `arena`
    std::string merge_arena;

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool v) { return number(v ? 1 : 0, Kind::Number); }
    bool number_integer(json::number_integer_t v) {
      return number(static_cast<int32_t>(static_cast<uint32_t>(v)), Kind::Number);
    }
    bool number_unsigned(json::number_unsigned_t v) {
      return number(static_cast<int32_t>(static_cast<uint32_t>(v)), Kind::Number);
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
      return number(float_to_id(v), Kind::Number);
    }
    bool string(json::string_t& v) {
      // Only strings inside the merges array are taken here; "merges" given as
      // a single string (which replaces any earlier "merges") is left to the
      // document reader.
      if (target() == Ctx::Merges && stack_.back() == Ctx::Merges) {
        merges.emplace_back(merge_arena.size(), static_cast<uint32_t>(v.size()));
        merge_arena.append(v);
        return true;
      }
      return scalar(Kind::String);
    }
    bool binary(json::binary_t&) { return scalar(Kind::String); }
    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
      key_ = k;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
      throw_parse_error(ex);
      return false;
    }

   private:
    enum class Kind : uint8_t { Null, Number, String };

    [[noreturn]] static void throw_parse_error(const nlohmann::detail::exception& ex) {
      throw std::runtime_error(std::string("JSON parse error: ") + ex.what());
    }

    // What the value about to be read means, from the container around it.
    Ctx target() const {
      if (stack_.empty()) return Ctx::Top;
      switch (stack_.back()) {
        case Ctx::Top:
          return key_ == "model" ? Ctx::Model : Ctx::Other;
        case Ctx::Model:
          if (key_ == "vocab") return Ctx::Vocab;
          if (key_ == "merges") return Ctx::Merges;
          return Ctx::Other;
        case Ctx::Vocab:
          return Ctx::Vocab;
        case Ctx::Merges:
          return Ctx::Merges;
        default:
          return Ctx::Other;
      }
    }

    bool give_up() {
      irregular = true;
      return false;  // stops the parse
    }

    bool scalar(Kind) {
      Ctx t = target();
      if (t == Ctx::Other) return true;
      return give_up();  // a scalar at the top, as model, vocab, merges or a vocabulary value
    }

    bool number(int32_t id, Kind) {
      Ctx t = target();
      if (t == Ctx::Other) return true;
      if (t != Ctx::Vocab || stack_.back() != Ctx::Vocab) return give_up();
      vocab.push_back(Entry{arena.size(), static_cast<uint32_t>(key_.size()), id});
      arena.append(key_);
      return true;
    }

    bool open(bool object) {
      Ctx t = target();
      Ctx in = stack_.empty() ? Ctx::Top : stack_.back();
      if (t == Ctx::Other) {
        stack_.push_back(Ctx::Other);
        return true;
      }
      if (in == Ctx::Vocab || in == Ctx::Merges) return give_up();
      // A repeated member replaces an earlier one, as the document reader does.
      if (t == Ctx::Top && !object) return give_up();
      if (t == Ctx::Model) {
        if (!object) return give_up();
        vocab.clear();
        arena.clear();
        merges.clear();
        merge_arena.clear();
      }
      if (t == Ctx::Vocab) {
        if (!object) return give_up();
        vocab.clear();
        arena.clear();
      }
      if (t == Ctx::Merges) {
        if (object) return give_up();
        merges.clear();
        merge_arena.clear();
      }
      stack_.push_back(t);
      return true;
    }

    bool close() {
      stack_.pop_back();
      return true;
    }

    std::vector<Ctx> stack_;
    std::string key_;
  };

  // The JSON reader's own conversion of a fractional number to int is
  // undefined outside the int range; here NaN and out-of-range values become
  // INT32_MIN, what the x86-64 conversion instruction yields.
  static int32_t float_to_id(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
  }

  static int32_t json_to_id(const json& v) {
    if (v.is_number_float()) return float_to_id(v.get<double>());
    if (v.is_number_unsigned())
      return static_cast<int32_t>(static_cast<uint32_t>(v.get<json::number_unsigned_t>()));
    if (v.is_number_integer())
      return static_cast<int32_t>(static_cast<uint32_t>(v.get<json::number_integer_t>()));
    return v.get<int>();  // booleans, and the library's type error for everything else
  }

  void load_hf_json(const std::string& path) {
    const std::string data = detail::read_file(path, "Cannot open tokenizer.json: ");
    Builder builder;
    HfSax sax;
    bool done = false;
    try {
      done = json::sax_parse(data.begin(), data.end(), &sax, json::input_format_t::json,
                             /*strict=*/false, /*ignore_comments=*/false);
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("JSON parse error: ") + e.what());
    }
    if (done && !sax.irregular) {
      for (const auto& e : sax.vocab)
        builder.vocab(std::string_view(sax.arena).substr(e.off, e.len), e.id);
      int32_t rank = 0;
      for (const auto& [off, len] : sax.merges)
        builder.merge(std::string_view(sax.merge_arena).substr(off, len), rank++);
    } else {
      sax = HfSax();
      load_hf_document(data, builder);
    }
    builder.finish(*this);
    if (!loaded_) throw std::runtime_error("tokenizer.json loaded but vocab is empty.");
  }

  // The general reader for documents of any shape: the whole tree, walked with
  // the JSON library's own member tests, iteration and conversions, so that
  // odd shapes and wrong kinds behave and fail exactly as that library makes
  // them.
  static void load_hf_document(const std::string& data, Builder& builder) {
    json j;
    try {
      std::istringstream in(data);
      in >> j;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("JSON parse error: ") + e.what());
    }
    auto member = [&](const char* name) -> const json* {
      if (!j.is_object() || !j.contains("model")) return nullptr;
      const json& model = j["model"];
      if (!model.is_object() || !model.contains(name)) return nullptr;
      return &model[name];
    };
    if (const json* vocab = member("vocab")) {
      for (const auto& item : vocab->items()) {
        const std::string& token = item.key();
        builder.vocab(token, json_to_id(item.value()));
      }
    }
    if (const json* merges = member("merges")) {
      int32_t rank = 0;
      for (const auto& m : *merges) {
        const std::string entry = m.get<std::string>();
        builder.merge(entry, rank++);
      }
    }
  }

  // Standard base64; the first byte outside the alphabet (padding, CR, blank)
  // ends the token, and bits short of a whole byte are dropped.
  static std::string base64_decode(std::string_view in) {
    static constexpr auto table = [] {
      std::array<int8_t, 256> t{};
      t.fill(-1);
      constexpr std::string_view chars =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (size_t i = 0; i < chars.size(); ++i)
        t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
      return t;
    }();
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t val = 0;
    int valb = -8;
    for (unsigned char c : in) {
      const int8_t d = table[c];
      if (d < 0) break;
      val = ((val << 6) | static_cast<uint32_t>(d)) & 0xFFFFFFu;
      valb += 6;
      if (valb >= 0) {
        out.push_back(static_cast<char>((val >> valb) & 0xFF));
        valb -= 8;
      }
    }
    return out;
  }

  // The rank as the C library's decimal string-to-int reads it: leading
  // whitespace, an optional sign, then digits; anything after is ignored.
  static int32_t parse_rank(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && detail::is_space(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') throw std::invalid_argument("stoi");
    int64_t v = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (!overflow) {
        v = v * 10 + (s[i] - '0');
        if (v > 2147483648LL) overflow = true;
      }
    }
    if (neg) v = -v;
    if (overflow || v > 2147483647LL || v < -2147483648LL) throw std::out_of_range("stoi");
    return static_cast<int32_t>(v);
  }

  void load_tiktoken(const std::string& path) {
    const std::string data = detail::read_file(path, "Cannot open tiktoken file: ");
    std::vector<std::string> tokens;
    std::unordered_map<int32_t, size_t> by_rank;  // rank -> latest token index
    std::array<int32_t, 256> byte_id{};
    bool any = false;
    detail::for_each_line(data, [&](std::string_view line) {
      size_t sp = line.rfind(' ');
      if (line.empty() || sp == std::string_view::npos) return;
      const int32_t rank = parse_rank(line.substr(sp + 1));
      std::string token = base64_decode(line.substr(0, sp));
      if (token.size() == 1) byte_id[static_cast<unsigned char>(token[0])] = rank;
      by_rank[rank] = tokens.size();
      tokens.push_back(std::move(token));
      any = true;
    });
    if (!any) throw std::runtime_error("tiktoken file loaded but vocab is empty.");
    std::vector<std::pair<int32_t, std::string_view>> pairs;
    pairs.reserve(by_rank.size());
    for (const auto& [rank, idx] : by_rank) pairs.emplace_back(rank, tokens[idx]);
    id_to_token_.build(pairs);
    vocab_.assign(byte_id.begin(), byte_id.end());
    loaded_ = true;
  }

  // Vocabulary id of every piece that merging can produce (0 for a piece the
  // vocabulary lacks); pieces 0-255 are the single bytes. After a tiktoken
  // load only the single bytes are kept, since nothing merges.
  std::vector<int32_t> vocab_;
  detail::IdTable id_to_token_;
  detail::PairTable merges_;
  bool loaded_ = false;
};

class WordPieceTokenizer {
 public:
  static constexpr int32_t UNK_ID = 100;

  explicit WordPieceTokenizer(const std::string& vocab_txt_path) { load_vocab(vocab_txt_path); }

  std::vector<int32_t> encode(const std::string& text) const {
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 4 + 8);
    run_words(text, [&](const int32_t* p, size_t n) { ids.insert(ids.end(), p, p + n); });
    return ids;
  }

  uint64_t count(const std::string& text) const {
    uint64_t total = 0;
    run_words(text, [&](const int32_t*, size_t n) { total += n; });
    return total;
  }

  std::string decode(const std::vector<int32_t>& ids) const {
    std::string result;
    for (int32_t id : ids) {
      if (!id_to_token_.contains(id)) continue;
      std::string_view tok = id_to_token_.get(id);
      if (tok.size() >= 3 && tok[0] == '#' && tok[1] == '#') {
        result.append(tok.substr(2));
      } else {
        result.push_back(' ');
        result.append(tok);
      }
    }
    if (!result.empty() && result[0] == ' ') result.erase(0, 1);
    return result;
  }

 private:
  // Longest-prefix lookup over tokens sorted byte-wise. Tokens that share a
  // prefix form one contiguous run, with the token equal to that prefix (if
  // any) first, so each further byte of the word narrows the run by binary
  // search; a table of runs per first byte skips the widest search. Memory
  // stays close to the vocabulary's own size whatever its tokens look like.
  class PrefixTable {
   public:
    void build(std::vector<std::pair<std::string_view, int32_t>> tokens) {
      std::sort(tokens.begin(), tokens.end());
      size_t bytes = 0;
      for (const auto& t : tokens) bytes += t.first.size();
      arena_.reserve(bytes);
      toks_.reserve(tokens.size());
      for (const auto& [tok, id] : tokens) {
        toks_.push_back(Tok{arena_.size(), static_cast<uint32_t>(tok.size()), id});
        arena_.append(tok);
      }
      size_t i = 0;
      for (int c = 0; c < 256; ++c) {
        first_[static_cast<size_t>(c)] = i;
        while (i < toks_.size() && byte(i, 0) == c) ++i;
      }
      first_[256] = i;
    }

    // Id and length of the longest token that `s` starts with; id -1 if none.
    std::pair<int32_t, size_t> longest(const unsigned char* s, size_t n) const {
      if (n == 0) return {-1, 0};
      size_t lo = first_[s[0]], hi = first_[s[0] + 1u];
      int32_t best = -1;
      size_t best_len = 0;
      // Invariant: the tokens in [lo, hi) are exactly those that start with
      // the first d bytes of s and are at least d bytes long.
      for (size_t d = 1; lo < hi; ++d) {
        if (toks_[lo].len == d) {
          best = toks_[lo].id;
          best_len = d;
          ++lo;
        }
        if (lo == hi || d == n) break;
        const unsigned char c = s[d];
        lo = partition(lo, hi, d, [c](unsigned char b) { return b < c; });
        hi = partition(lo, hi, d, [c](unsigned char b) { return b <= c; });
      }
      return {best, best_len};
    }

   private:
    struct Tok {
      size_t off;
      uint32_t len;
      int32_t id;
    };

    unsigned char byte(size_t i, size_t d) const {
      return static_cast<unsigned char>(arena_[toks_[i].off + d]);
    }

    // First index in [lo, hi) whose byte at depth d fails `before`.
    template <class Before>
    size_t partition(size_t lo, size_t hi, size_t d, Before before) const {
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (before(byte(mid, d)))
          lo = mid + 1;
        else
          hi = mid;
      }
      return lo;
    }

    std::string arena_;
    std::vector<Tok> toks_;
    std::array<size_t, 257> first_{};
  };

  // Words longer than this are split afresh each time instead of remembered.
  static constexpr size_t kCachedWord = 64;

  // Calls sink(ids, n) with the ids of every word of `text`, in order,
  // remembering the ids of words already seen in this call.
  template <class Sink>
  void run_words(const std::string& text, Sink&& sink) const {
    detail::Memo memo;
    for_each_word(text, [&](const unsigned char* w, size_t n) {
      auto split = [&](std::vector<int32_t>& out) { wordpiece_tokenize(w, n, out); };
      if (n <= kCachedWord)
        memo.ids(reinterpret_cast<const char*>(w), n, split, sink);
      else
        memo.fresh(split, sink);
    });
  }

  template <class F>
  static void for_each_word(const std::string& text, F&& f) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      while (i < n && detail::is_space(s[i])) ++i;
      size_t j = i;
      while (j < n && !detail::is_space(s[j])) ++j;
      if (j > i) f(s + i, j - i);
      i = j;
    }
  }

  // Greedy longest match: the first piece from `first_`, every later one from
  // `rest_` (the "##" tokens without their prefix). The prefix table finds the
  // longest candidate in one walk instead of trying every shorter one.
  void wordpiece_tokenize(const unsigned char* w, size_t n, std::vector<int32_t>& ids) const {
    const size_t mark = ids.size();
    size_t start = 0;
    while (start < n) {
      const PrefixTable& table = start == 0 ? first_ : rest_;
      auto [id, len] = table.longest(w + start, n - start);
      if (id < 0) {
        ids.resize(mark);
        ids.push_back(UNK_ID);
        return;
      }
      ids.push_back(id);
      start += len;
    }
  }

  void load_vocab(const std::string& path) {
    const std::string data = detail::read_file(path, "Cannot open vocab.txt: ");
    std::unordered_map<std::string_view, int32_t> vocab;  // last repetition wins
    std::vector<std::pair<int32_t, std::string_view>> pairs;
    int64_t line_no = 0;  // ids past the int32 range wrap; such files are out of scope
    detail::for_each_line(data, [&](std::string_view line) {
      const auto id = static_cast<int32_t>(line_no++);
      if (!line.empty()) {
        vocab[line] = id;
        pairs.emplace_back(id, line);
      }
    });
    if (vocab.empty())
      throw std::runtime_error("vocab.txt is empty: " + detail::printable_path(path));
    std::vector<std::pair<std::string_view, int32_t>> first, rest;
    first.reserve(vocab.size());
    for (const auto& [tok, tid] : vocab) {
      first.emplace_back(tok, tid);
      if (tok.size() > 2 && tok[0] == '#' && tok[1] == '#') rest.emplace_back(tok.substr(2), tid);
    }
    first_.build(std::move(first));
    rest_.build(std::move(rest));
    id_to_token_.build(pairs);
  }

  PrefixTable first_;
  PrefixTable rest_;
  detail::IdTable id_to_token_;
};

}  // namespace lexmill
