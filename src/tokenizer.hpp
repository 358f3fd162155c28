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
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/memo.hpp"
#include "common/merge_short.hpp"
#include "common/tables.hpp"
#include "common/wordpiece_match.hpp"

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

}  // namespace detail

class BPETokenizer {
 public:
  BPETokenizer() = default;
  BPETokenizer(const BPETokenizer&) = default;
  BPETokenizer(BPETokenizer&& other) noexcept
      : vocab_(std::move(other.vocab_)),
        id_to_token_(std::move(other.id_to_token_)),
        merges_(std::move(other.merges_)),
        pieces_(std::move(other.pieces_)),
        piece_lengths_(std::move(other.piece_lengths_)),
        loaded_(std::exchange(other.loaded_, false)) {
    other.vocab_.clear();
    other.id_to_token_ = detail::IdTable();
    other.merges_ = detail::PairTable();
    other.pieces_ = detail::Interner();
    other.piece_lengths_.clear();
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
    detail::Cancel poller;
    for (int32_t id : ids) {
      const size_t before = out.size();
      id_to_token_.append(id, out);
      poller.advance(out.size() - before + 1);
    }
    return out;
  }

  bool is_loaded() const { return loaded_; }

 private:
  // Pre-tokens up to this length are merged with flat arrays and remembered
  // per call; longer ones go through the heap, whose cost is n log n.
  static constexpr size_t kSmallWord = detail::kShortPiece;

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
    detail::Cancel poller;
    const char* base = text.data();
    pre_tokenise(text, [&](size_t start, size_t len) {
      const char* p = base + start;
      poller.advance(len);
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
        merge_long(p, len, sink);
      else
        memo.ids(p, len, [&](std::vector<int32_t>& out) { merge_short(p, len, out); }, sink);
    });
  }

  // Merge of one pre-token, lowest rank first and leftmost among equal ranks
  // (the routine both BPE engines share).
  void merge_short(const char* p, size_t n, std::vector<int32_t>& out) const {
    int32_t piece[kSmallWord];
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<unsigned char>(p[i]);
    const size_t m = detail::merge_short(piece, n, [&](int32_t l, int32_t r, int32_t* merged) {
      const auto* v = merges_.find(l, r);
      *merged = v ? v->merged : 0;
      return v ? static_cast<uint32_t>(v->rank) : detail::kNoMerge;
    });
    for (size_t i = 0; i < m; ++i) out.push_back(vocab_[static_cast<size_t>(piece[i])]);
  }

  // The same merge order for pre-tokens of any length, a window at a time so
  // that working memory stays bounded however long the piece (a megabyte of
  // one letter is one pre-token). Within a window: a doubly linked list of
  // pieces and a min-heap of (rank, position) keys. A popped key is acted on
  // only if the pair now at that position still has that rank; every live
  // pair has its own key in the heap, so the first such key is the lowest
  // rank, leftmost.
  //
  // Where the window ends inside the piece, the pieces near that end are not
  // settled: in the whole piece they might merge with what follows. The last
  // piece known to be unaffected is watched (the "frontier"): the lowest rank
  // at which it could merge with any piece the following text can start with
  // bounds how long it is safe; before any merge of a higher rank, or once the
  // window has nothing left to merge, it is given up as unknown and its left
  // neighbour is watched instead. Pieces left of the unknown part then merged
  // exactly as in the whole piece, so they are emitted and the next window
  // starts where the unknown part does. Giving up too much only costs work,
  // never exactness; a vocabulary crafted to settle nothing makes the window
  // grow until it holds the whole piece.
  static constexpr size_t kWindow = size_t{1} << 16;

  // Kept out of line: long pieces are rare in real text, and inlining this
  // into the pre-token loop would crowd the common paths.
  template <class Sink>
  [[gnu::noinline]] void merge_long(const char* p, size_t n, Sink&& sink) const {
    // Merging runs at a few MB/s here, far below the rate of the pre-token
    // loop, so the interrupt check comes every few windows.
    detail::Cancel poller(size_t{1} << 18);
    std::vector<int32_t> ids;
    LongScratch<uint32_t> narrow;
    LongScratch<uint64_t> wide;
    size_t at = 0, window = kWindow;
    while (at < n) {
      const size_t m = std::min(window, n - at);
      const size_t done = m < 0xFFFFFFFFu ? merge_window(p, n, at, m, ids, narrow)
                                          : merge_window(p, n, at, m, ids, wide);
      // Widen while cuts come hard; narrow again (not below the start) once
      // they come easily, so one hard stretch does not keep the memory.
      if (done < m / 2)
        window *= 2;
      else if (window > kWindow)
        window /= 2;
      if (done == 0) continue;
      sink(ids.data(), ids.size());
      ids.clear();
      poller.advance(done);
      at += done;
    }
  }

  // Buffers of one long merge, kept from window to window. Positions are
  // 32-bit where they fit (half the memory), 64-bit beyond.
  template <class Pos>
  struct LongScratch {
    std::vector<int32_t> piece;
    std::vector<Pos> next, prev;
    std::vector<std::pair<uint32_t, Pos>> heap;
  };

  // Heap keys: the rank with its sign flipped, so that negative ranks order
  // first as unsigned numbers. kNever is above every key.
  static uint32_t rank_key(int32_t rank) { return static_cast<uint32_t>(rank) ^ 0x80000000u; }
  static constexpr uint64_t kNever = uint64_t{1} << 32;
  // How many bytes of following text one frontier check may hash before it
  // gives up and counts the frontier as unsafe.
  static constexpr size_t kFrontierBudget = size_t{1} << 16;

  // The lowest heap key at which piece `left` could merge with a piece that
  // the text [q, q + avail) starts with; kNever if none.
  uint64_t frontier_key(int32_t left, const char* q, size_t avail) const {
    uint64_t best = kNever;
    size_t spent = 0;
    for (const uint32_t len : piece_lengths_) {
      if (len > avail) break;
      spent += len;
      if (spent > kFrontierBudget) return 0;
      const int32_t right = pieces_.find(std::string_view(q, len));
      if (right < 0) continue;
      if (const auto* v = merges_.find(left, right))
        best = std::min<uint64_t>(best, rank_key(v->rank));
    }
    return best;
  }

  // Merges the window [at, at + m) of the piece [p, p + n) and appends the ids
  // of its settled pieces to `out`; returns how many bytes they cover (all m
  // when the window reaches the end of the piece).
  template <class Pos>
  size_t merge_window(const char* text, size_t n, size_t at, size_t m, std::vector<int32_t>& out,
                      LongScratch<Pos>& sc) const {
    constexpr Pos kEnd = std::numeric_limits<Pos>::max();
    const char* p = text + at;
    auto& piece = sc.piece;
    auto& next = sc.next;
    auto& prev = sc.prev;
    auto& heap = sc.heap;
    piece.resize(m);
    next.resize(m);
    prev.resize(m);
    heap.clear();
    for (size_t i = 0; i < m; ++i) {
      piece[i] = static_cast<unsigned char>(p[i]);
      next[i] = i + 1 < m ? static_cast<Pos>(i + 1) : kEnd;
      prev[i] = i > 0 ? static_cast<Pos>(i - 1) : kEnd;
    }
    using Key = std::pair<uint32_t, Pos>;
    // Pieces from `unknown` on may still merge with the text after the window.
    Pos unknown = static_cast<Pos>(m);
    const bool open = at + m < n;
    Pos frontier = static_cast<Pos>(m - 1);
    uint64_t risk = kNever;
    auto watch = [&]() { risk = frontier_key(piece[frontier], p + unknown, n - at - unknown); };
    // Gives up the frontier piece; false when no settled piece is left.
    auto give_up = [&]() {
      unknown = frontier;
      frontier = prev[frontier];
      if (frontier == kEnd) return false;
      watch();
      return true;
    };
    if (open) watch();
    auto push = [&](Pos l) {
      const Pos r = next[l];
      if (r == kEnd || r >= unknown) return;
      if (const auto* v = merges_.find(piece[l], piece[r])) {
        heap.push_back(Key{rank_key(v->rank), l});
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    };
    for (Pos i = 0; i + 1 < m; ++i) {
      if (const auto* v = merges_.find(piece[i], piece[i + 1]))
        heap.push_back(Key{rank_key(v->rank), i});
    }
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    while (!heap.empty()) {
      // A merge across the frontier would come first: lower rank, or equal
      // rank further right never is.
      if (open && risk < heap.front().first) {
        if (!give_up()) return 0;
        continue;
      }
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const Key top = heap.back();
      heap.pop_back();
      const Pos l = top.second;
      const Pos r = next[l];
      if (piece[l] < 0 || r == kEnd || r >= unknown) continue;
      const auto* v = merges_.find(piece[l], piece[r]);
      if (!v || Key{rank_key(v->rank), l} != top) continue;
      piece[l] = v->merged;
      piece[r] = -1;
      next[l] = next[r];
      if (next[r] != kEnd) prev[next[r]] = l;
      if (open && r == frontier) {
        frontier = l;
        watch();
      }
      if (prev[l] != kEnd) push(prev[l]);
      push(l);
    }
    if (open)
      while (risk != kNever)
        if (!give_up()) return 0;
    for (Pos i = 0; i != kEnd && i != unknown; i = next[i])
      out.push_back(vocab_[static_cast<size_t>(piece[i])]);
    return static_cast<size_t>(unknown);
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
      // that sorts last byte-wise wins. Sorted rather than hashed: ids come
      // from the file, and an int hashes to itself.
      std::vector<std::pair<int32_t, uint32_t>> owners;  // (id, piece)
      for (uint32_t idx = 0; idx < n; ++idx)
        if (in_vocab_[idx]) owners.emplace_back(vocab_id_[idx], idx);
      const bool any = !owners.empty();
      std::sort(owners.begin(), owners.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return pieces_.view(a.second) < pieces_.view(b.second);
      });
      std::vector<std::pair<int32_t, std::string_view>> pairs;
      pairs.reserve(owners.size());
      for (size_t i = 0; i < owners.size(); ++i)
        if (i + 1 == owners.size() || owners[i + 1].first != owners[i].first)
          pairs.emplace_back(owners[i].first, pieces_.view(owners[i].second));
      t.id_to_token_.build(pairs);
      t.vocab_ = std::move(vocab_id_);  // pieces outside the vocabulary keep id 0
      t.merges_ = std::move(pairs_);
      // Every piece a merge can ever produce is interned here; long merges
      // look up the pieces that the text after a window could start with.
      std::vector<uint32_t> lengths;
      for (uint32_t idx = 0; idx < n; ++idx)
        if (!pieces_.view(idx).empty())
          lengths.push_back(static_cast<uint32_t>(pieces_.view(idx).size()));
      std::sort(lengths.begin(), lengths.end());
      lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
      t.piece_lengths_ = std::move(lengths);
      t.pieces_ = std::move(pieces_);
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
      poller_.advance(1);
      // Only strings inside the merges array are taken here; "merges" given as
      // a single string (which replaces any earlier "merges") is left to the
      // document reader.
      if (target() == Ctx::Merges && stack_.back() == Ctx::Merges) {
        detail::check_token_length(v.size());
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
      poller_.advance(1);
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
      throw std::runtime_error(detail::clip(std::string("JSON parse error: ") + ex.what(), 400));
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
      poller_.advance(1);
      Ctx t = target();
      if (t == Ctx::Other) return true;
      return give_up();  // a scalar at the top, as model, vocab, merges or a vocabulary value
    }

    bool number(int32_t id, Kind) {
      poller_.advance(1);
      Ctx t = target();
      if (t == Ctx::Other) return true;
      if (t != Ctx::Vocab || stack_.back() != Ctx::Vocab) return give_up();
      detail::check_token_length(key_.size());
      vocab.push_back(Entry{arena.size(), static_cast<uint32_t>(key_.size()), id});
      arena.append(key_);
      return true;
    }

    bool open(bool object) {
      poller_.advance(1);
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
    // Polled once per value or key: about every few MB of a document.
    detail::Cancel poller_{size_t{1} << 20};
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
    } catch (const detail::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(detail::clip(std::string("JSON parse error: ") + e.what(), 400));
    }
    if (done && !sax.irregular) {
      for (const auto& e : sax.vocab)
        builder.vocab(std::string_view(sax.arena).substr(e.off, e.len), e.id);
      detail::check_count(sax.merges.size(), "merges");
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

  // Bounds of the general reader below; tokenizer.json files in use nest six
  // levels deep, and a tree of what it keeps costs a few bytes per file byte.
  static constexpr int kMaxJsonDepth = 10000;
  static constexpr size_t kTreeBytesPerFileByte = 9;

  // Decides, event by event, which parts of a document the general reader
  // keeps. Only the top-level "model", its "vocab" and "merges" and their
  // elements can matter; an element that is itself an array or object matters
  // only by its kind, so it is kept empty. Everything else is dropped as it is
  // parsed, so an unusual shape cannot grow a tree larger than the entries it
  // holds; the rough cost of what is kept is counted against a budget, and a
  // document that would go past it, or nests deeper than any real file, is
  // refused.
  class TreeFilter {
   public:
    explicit TreeFilter(size_t file_bytes)
        : budget_(file_bytes * kTreeBytesPerFileByte + (size_t{64} << 10)) {}

    bool operator()(int depth, json::parse_event_t event, json& parsed) {
      poller_.advance(1);
      if (depth > kMaxJsonDepth)
        throw std::runtime_error("tokenizer.json nests deeper than " +
                                 std::to_string(kMaxJsonDepth) + " levels");
      using E = json::parse_event_t;
      if (event == E::object_end || event == E::array_end) return true;
      // `depth` counts the containers around the event. The parser reports no
      // end of a container that was dropped, so the stack is cut to it here.
      stack_.resize(std::min(stack_.size(), static_cast<size_t>(depth)));
      switch (event) {
        case E::object_start:
        case E::array_start: {
          const Role role = child_role();
          stack_.push_back(Frame{role, event == E::object_start});
          if (role != Role::Drop) spend(64);
          return role != Role::Drop;
        }
        case E::object_end:
        case E::array_end:
          return true;
        case E::key: {
          key_ = parsed.get_ref<const std::string&>();
          const bool keep = child_role() != Role::Drop;
          if (keep) spend(112 + key_.size());
          return keep;
        }
        case E::value: {
          const bool keep = child_role() != Role::Drop;
          if (keep)
            spend(32 + (parsed.is_string() ? 48 + parsed.get_ref<const std::string&>().size() : 0));
          return keep;
        }
      }
      return true;
    }

   private:
    enum class Role : uint8_t { Drop, Top, Model, Table, Element };
    struct Frame {
      Role role;
      bool object;
    };

    // The role of the value about to be read, from the container around it.
    Role child_role() const {
      if (stack_.empty()) return Role::Top;
      const Frame& f = stack_.back();
      switch (f.role) {
        case Role::Top:
          return f.object && key_ == "model" ? Role::Model : Role::Drop;
        case Role::Model:
          return f.object && (key_ == "vocab" || key_ == "merges") ? Role::Table : Role::Drop;
        case Role::Table:
          return Role::Element;
        default:
          return Role::Drop;
      }
    }

    void spend(size_t bytes) {
      if (bytes > budget_)
        throw std::runtime_error(
            "tokenizer.json has an unusual shape and is too large to read whole");
      budget_ -= bytes;
    }

    std::vector<Frame> stack_;
    std::string key_;
    size_t budget_;
    detail::Cancel poller_{size_t{1} << 20};
  };

  // The general reader for documents of any shape: the tree of what can
  // matter, walked with the JSON library's own member tests, iteration and
  // conversions, so that odd shapes and wrong kinds behave and fail exactly as
  // that library makes them. It parses the bytes already in memory and, like
  // the streaming reader, stops after the first document.
  static void load_hf_document(const std::string& data, Builder& builder) {
    json j;
    try {
      TreeFilter filter(data.size());
      nlohmann::detail::parser<
          json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>(
          nlohmann::detail::input_adapter(data.begin(), data.end()),
          [&filter](int depth, json::parse_event_t event, json& parsed) {
            return filter(depth, event, parsed);
          },
          /*allow_exceptions=*/true, /*skip_comments=*/false)
          .parse(/*strict=*/false, j);
    } catch (const std::runtime_error&) {
      throw;
    } catch (const detail::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(detail::clip(std::string("JSON parse error: ") + e.what(), 400));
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
      if (merges->is_array()) detail::check_count(merges->size(), "merges");
      int32_t rank = 0;
      for (const auto& m : *merges) {
        const std::string entry = m.get<std::string>();
        builder.merge(entry, rank++);
      }
    }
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
    std::vector<std::pair<int32_t, size_t>> ranks;  // (rank, line's token)
    std::vector<std::string> tokens;
    std::array<int32_t, 256> byte_id{};
    detail::for_each_line(data, [&](std::string_view line) {
      size_t sp = line.rfind(' ');
      if (line.empty() || sp == std::string_view::npos) return;
      const int32_t rank = parse_rank(line.substr(sp + 1));
      std::string token = base64::decode_prefix(line.substr(0, sp));
      if (token.size() == 1) byte_id[static_cast<unsigned char>(token[0])] = rank;
      ranks.emplace_back(rank, tokens.size());
      tokens.push_back(std::move(token));
    });
    if (tokens.empty()) throw std::runtime_error("tiktoken file loaded but vocab is empty.");
    // The latest line of a repeated rank wins: after a stable sort by rank it
    // is the last of its run. Sorted rather than hashed, since ranks come from
    // the file and an int hashes to itself.
    std::stable_sort(ranks.begin(), ranks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<int32_t, std::string_view>> pairs;
    pairs.reserve(ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i)
      if (i + 1 == ranks.size() || ranks[i + 1].first != ranks[i].first)
        pairs.emplace_back(ranks[i].first, tokens[ranks[i].second]);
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
  // Every piece by its bytes, and the distinct piece lengths in increasing
  // order (see merge_window).
  detail::Interner pieces_;
  std::vector<uint32_t> piece_lengths_;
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

  // Greedy longest match in one pass over the word (see WordPieceMatcher);
  // a word that cannot be split completely is unknown as a whole.
  void wordpiece_tokenize(const unsigned char* w, size_t n, std::vector<int32_t>& ids) const {
    if (!matcher_.split(w, n, ids)) ids.push_back(UNK_ID);
  }

  void load_vocab(const std::string& path) {
    const std::string data = detail::read_file(path, "Cannot open vocab.txt: ");
    // Lines are interned with the per-load seed, so a crafted file cannot put
    // its tokens in one hash chain; the last repetition of a line wins.
    detail::Interner lines;
    std::vector<int32_t> id_of;  // by interned index
    std::vector<std::pair<int32_t, std::string_view>> pairs;
    int64_t line_no = 0;  // ids past the int32 range wrap; such files are out of scope
    detail::for_each_line(data, [&](std::string_view line) {
      const auto id = static_cast<int32_t>(line_no++);
      if (!line.empty()) {
        const auto k = static_cast<size_t>(lines.intern(line));
        if (k == id_of.size())
          id_of.push_back(id);
        else
          id_of[k] = id;
        pairs.emplace_back(id, line);
      }
    });
    if (id_of.empty())
      throw std::runtime_error("vocab.txt is empty: " + detail::printable_path(path));
    std::vector<std::pair<std::string_view, int32_t>> vocab;
    vocab.reserve(id_of.size());
    for (size_t k = 0; k < id_of.size(); ++k) vocab.emplace_back(lines.view(k), id_of[k]);
    matcher_ = detail::WordPieceMatcher(std::move(vocab), "##");
    id_to_token_.build(pairs);
  }

  detail::WordPieceMatcher matcher_;
  detail::IdTable id_to_token_;
};

}  // namespace lexmill
