// Loading a .tiktoken file into the tables of bpe_ranks.hpp. Kept out of the
// header: nothing here is on an encode's path, and an edit to the loader then
// recompiles this file alone.
#include "exact/bpe_ranks.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/base64.hpp"

namespace lexmill::exact {

namespace {

std::string line_error(size_t line, const char* what) {
  return "invalid .tiktoken data at line " + std::to_string(line) + ": " + what;
}

}  // namespace

// Fills arena_, entries_ and max_len_ for index() to work on. A throw leaves them half filled,
// which does no harm because from_tiktoken() then never returns the model.
void RankBpe::parse(std::string_view data) {
  // A line is at least "AA== 0": a bound on the entry count up front.
  entries_.reserve(data.size() / 6 + 1);
  // Four base64 characters carry at most three bytes.
  arena_.reserve(data.size() * 3 / 4);
  size_t pos = 0, line = 0;
  while (pos < data.size()) {
    ++line;
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view text = data.substr(pos, nl - pos);
    // Without a final line feed, nl is data.size(), so pos ends one past it and the loop stops.
    pos = nl + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) continue;
    // Splits at the first blank; a second one lands in the digits and is refused there.
    const size_t sp = text.find(' ');
    if (sp == std::string_view::npos) throw std::invalid_argument(line_error(line, "no blank"));
    std::string_view digits = text.substr(sp + 1);
    // 2147483647 has ten digits, and ten digits cannot overflow the 64-bit sum below.
    if (digits.empty() || digits.size() > 10)
      throw std::invalid_argument(line_error(line, "rank is not a decimal number below 2**31"));
    uint64_t rank = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9')
        throw std::invalid_argument(line_error(line, "rank is not a decimal number"));
      rank = rank * 10 + static_cast<uint64_t>(ch - '0');
    }
    // Ten digits reach 9999999999, hence this second check. It lets ids fit the int32_t output and
    // never equal kNoRank.
    if (rank > uint64_t{std::numeric_limits<int32_t>::max()})
      throw std::invalid_argument(line_error(line, "rank is above 2**31 - 1"));
    // Tokens lie back to back in arena_, so the growth during decoding is this token's length.
    const size_t off = arena_.size();
    if (!base64::decode_strict(text.substr(0, sp), arena_))
      throw std::invalid_argument(line_error(line, "token is not standard base64"));
    const size_t len = arena_.size() - off;
    if (len == 0) throw std::invalid_argument(line_error(line, "empty token"));
    // Must precede the casts to 32 bits. As each token holds at least one byte, it also keeps
    // entry numbers below kNone.
    if (arena_.size() >= kNone) throw std::length_error("tiktoken data too large");
    entries_.push_back(
        Entry{static_cast<uint32_t>(off), static_cast<uint32_t>(len), static_cast<uint32_t>(rank)});
    max_len_ = std::max(max_len_, len);
  }
  if (entries_.empty()) throw std::invalid_argument("tiktoken data holds no tokens");
  entries_.shrink_to_fit();
}

void RankBpe::index() {
  size_t n_short = 0;
  for (const Entry& e : entries_) n_short += e.len <= kShortKey;
  const size_t n_long = entries_.size() - n_short;
  size_t cap = 64;
  while (cap < n_long * 2) cap *= 2;
  slots_.assign(cap, Slot{0, 0, 0, 0});
  cap = 1024;
  while (cap < n_short * 3 / 2) cap *= 2;  // filled 1/3 to 2/3: fewer cache misses
  short_.assign(cap, ShortSlot{0, 0});
  const size_t mask = slots_.size() - 1, short_mask = short_.size() - 1;
  auto duplicate_token = [&](uint32_t earlier_id, uint32_t e) {
    return std::invalid_argument("duplicate token in tiktoken data (ranks " +
                                 std::to_string(earlier_id) + " and " +
                                 std::to_string(entries_[e].id) + ")");
  };
  max_id_ = 0;
  for (uint32_t e = 0; e < entries_.size(); ++e) {
    const std::string_view b = bytes_of(e);
    max_id_ = std::max(max_id_, entries_[e].id);
    if (b.size() <= kShortKey) {
      const uint64_t key = pack(b.data(), b.size());
      size_t i = detail::mix64(key ^ seed_) & short_mask;
      for (; short_[i].key != 0; i = (i + 1) & short_mask)
        if (short_[i].key == key) throw duplicate_token(short_[i].id, e);
      short_[i] = ShortSlot{key, entries_[e].id};
      continue;
    }
    const uint64_t h = detail::hash_bytes(b.data(), b.size(), seed_);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.len == 0) {
        s = Slot{tag, entries_[e].len, entries_[e].off, entries_[e].id};
        break;
      }
      if (s.tag == tag && std::string_view(arena_).substr(s.off, s.len) == b)
        throw duplicate_token(s.id, e);
    }
  }
  // About ten bits a token: the words are loaded a fraction of them full.
  size_t words = 64;
  while (words * 12 < entries_.size()) words *= 2;
  filter_.assign(words, 0);
  filter_mask_ = words - 1;
  for (uint32_t e = 0; e < entries_.size(); ++e) {
    const std::string_view b = bytes_of(e);
    const uint64_t h = b.size() <= kShortKey ? detail::mix64(pack(b.data(), b.size()) ^ seed_)
                                             : detail::hash_bytes(b.data(), b.size(), seed_);
    filter_[filter_word(h)] |= filter_bits(h);
  }
  // Ids are dense in every real file; a crafted file with far-apart ids gets
  // a sorted index instead of a huge array.
  const uint64_t span = uint64_t{max_id_} + 1;
  auto duplicate = [&](uint32_t e) {
    return std::invalid_argument("duplicate rank " + std::to_string(entries_[e].id) +
                                 " in tiktoken data");
  };
  if (span <= entries_.size() * 2 + 1024) {
    dense_.assign(span, kNone);
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      uint32_t& d = dense_[entries_[e].id];
      if (d != kNone) throw duplicate(e);
      d = e;
    }
  } else {
    sparse_.resize(entries_.size());
    for (uint32_t e = 0; e < entries_.size(); ++e) sparse_[e] = e;
    std::sort(sparse_.begin(), sparse_.end(),
              [&](uint32_t a, uint32_t b) { return entries_[a].id < entries_[b].id; });
    for (size_t i = 1; i < sparse_.size(); ++i)
      if (entries_[sparse_[i]].id == entries_[sparse_[i - 1]].id) throw duplicate(sparse_[i]);
  }
  // Merging starts from single bytes; a model missing one could not encode
  // text holding that byte, so it is refused at load rather than mid-call.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const uint32_t id = short_id(pack(&c, 1));
    if (id == kNoRank)
      throw std::invalid_argument("tiktoken data lacks the single byte " + std::to_string(b) +
                                  " as a token");
    byte_id_[static_cast<size_t>(b)] = static_cast<int32_t>(id);
  }
  pair2_.assign(65536, kNoRank);
  for (const Entry& e : entries_)
    if (e.len == 2) {
      const auto* u = reinterpret_cast<const unsigned char*>(arena_.data() + e.off);
      pair2_[size_t{u[0]} << 8 | u[1]] = e.id;
    }
}

}  // namespace lexmill::exact
