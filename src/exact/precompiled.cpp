// The charsmap's trie walk and the two peers' ways of applying it. Every unit read is
// bounds-checked against the trie and every replacement against the pool, so a malformed
// blob gives an error, never a read out of bounds; the output is appended to one buffer and
// replacements are views into the pool, so nothing is allocated per character.
#include "precompiled.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#include "grapheme.hpp"
#include "utf8.hpp"

namespace lexmill::exact {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kMetaSpace = "\xE2\x96\x81";        // U+2581

// darts-clone's unit layout.
inline bool has_leaf(uint32_t u) { return (u >> 8) & 1; }
inline uint32_t value_of(uint32_t u) { return u & 0x7FFFFFFFu; }
inline uint32_t label_of(uint32_t u) { return u & (0x80000000u | 0xFFu); }
inline uint32_t offset_of(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("malformed precompiled_charsmap: " + what);
}

// One UTF-8 character of s at pos: its bytes as they stand, or U+FFFD for a malformed byte.
inline std::string_view one_char(std::string_view s, size_t pos, size_t* len) {
  const char32_t cp = utf8::decode(s, pos, len);
  if (cp == utf8::kReplacement && *len == 1) return kReplacementChar;
  return s.substr(pos, *len);
}

}  // namespace

PrecompiledCharsmap PrecompiledCharsmap::from_blob(std::string_view blob) {
  PrecompiledCharsmap m;
  if (blob.empty()) return m;
  if (blob.size() < 4) malformed("shorter than its 4-byte trie size");
  uint32_t trie_size = 0;
  for (int i = 3; i >= 0; --i) trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[i]);
  if (trie_size > blob.size() - 4)
    malformed("trie size " + std::to_string(trie_size) + " runs past the end of the " +
              std::to_string(blob.size()) + "-byte blob");
  if (trie_size == 0 || trie_size % 4 != 0)
    malformed("trie size " + std::to_string(trie_size) + " is not a positive multiple of 4");
  m.units_.resize(trie_size / 4);
  for (size_t i = 0; i < m.units_.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + 4 + 4 * i;
    m.units_[i] =
        uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  m.pool_ = std::string(blob.substr(4 + trie_size));

  // The ASCII table: the same walk as prefixes(), one and two bytes deep.
  const size_t n = m.units_.size();
  const uint32_t root = offset_of(m.units_[0]);
  for (uint32_t b = 0; b < 128; ++b) {
    m.ascii_value_[b] = -1;
    const uint32_t node = root ^ b;
    if (node >= n || label_of(m.units_[node]) != b) continue;
    const uint32_t next = node ^ offset_of(m.units_[node]);
    if (has_leaf(m.units_[node])) {
      if (next >= n) malformed("a leaf past the end of the trie");
      m.ascii_value_[b] = value_of(m.units_[next]);
      (void)m.replacement(value_of(m.units_[next]));  // checked now, not on first use
    }
    for (uint32_t c = 0; c < 128 && !m.ascii_continues_[b]; ++c) {
      const uint32_t child = next ^ c;
      m.ascii_continues_[b] = child < n && label_of(m.units_[child]) == c;
    }
  }
  return m;
}

std::string_view PrecompiledCharsmap::replacement(uint32_t value) const {
  if (value >= pool_.size())
    malformed("rule offset " + std::to_string(value) + " past the end of the " +
              std::to_string(pool_.size()) + "-byte pool");
  const char* start = pool_.data() + value;
  // One character's replacement; real maps have none over a few dozen bytes,
  // and an unbounded one would let a crafted map blow every character up to
  // the size of the pool.
  constexpr size_t kMaxReplacement = 256;
  const void* nul = std::memchr(start, '\0', std::min(pool_.size() - value, kMaxReplacement + 1));
  if (!nul)
    malformed("rule at offset " + std::to_string(value) +
              (pool_.size() - value > kMaxReplacement
                   ? " is longer than " + std::to_string(kMaxReplacement) + " bytes"
                   : std::string(" has no terminating NUL")));
  return std::string_view(start, static_cast<const char*>(nul) - start);
}

template <class OnKey>
void PrecompiledCharsmap::prefixes(std::string_view s, OnKey&& on_key) const {
  const size_t n = units_.size();
  if (n == 0) return;
  uint32_t node = offset_of(units_[0]);
  for (size_t i = 0; i < s.size(); ++i) {
    const uint32_t c = static_cast<unsigned char>(s[i]);
    node ^= c;
    if (node >= n) return;
    const uint32_t unit = units_[node];
    if (label_of(unit) != c) return;
    node ^= offset_of(unit);
    if (has_leaf(unit)) {
      if (node >= n) malformed("a leaf past the end of the trie");
      if (!on_key(i + 1, value_of(units_[node]))) return;
    }
  }
}

size_t PrecompiledCharsmap::longest_match(std::string_view s, std::string_view* repl) const {
  size_t best = 0;
  uint32_t best_value = 0;
  prefixes(s, [&](size_t len, uint32_t value) {
    best = len;
    best_value = value;
    return true;
  });
  if (best) *repl = replacement(best_value);
  return best;
}

size_t PrecompiledCharsmap::shortest_match(std::string_view s, std::string_view* repl) const {
  size_t found = 0;
  uint32_t found_value = 0;
  prefixes(s, [&](size_t len, uint32_t value) {
    found = len;
    found_value = value;
    return false;
  });
  if (found) *repl = replacement(found_value);
  return found;
}

template <class Emit, class EmitUser>
void PrecompiledCharsmap::sp_pieces(std::string_view in, const UserPieces* user, Emit&& emit,
                                    EmitUser&& emit_user) const {
  const size_t n = in.size();
  const bool none = units_.empty();
  // An ASCII byte before another ASCII byte (or the end), where no key continues it with
  // an ASCII byte, can only match its own one-byte key.
  auto alone = [&](size_t j) {
    const auto c = static_cast<unsigned char>(in[j]);
    return c < 0x80 && (none || (!ascii_continues_[c] &&
                                 (j + 1 == n || static_cast<unsigned char>(in[j + 1]) < 0x80)));
  };
  auto user_at = [&](size_t j) -> size_t {
    if (!user || !user->may_start(static_cast<unsigned char>(in[j]))) return 0;
    return user->longest_match(in.substr(j));
  };
  size_t i = 0;
  while (i < n) {
    if (const size_t u = user_at(i)) {
      emit_user(in.substr(i, u));
      i += u;
      continue;
    }
    if (alone(i)) {
      const auto b = static_cast<unsigned char>(in[i]);
      if (none || ascii_value_[b] < 0) {
        size_t j = i + 1;  // a run of untouched ASCII goes out as one piece
        while (j < n && alone(j) && (none || ascii_value_[static_cast<unsigned char>(in[j])] < 0) &&
               !(user && user->may_start(static_cast<unsigned char>(in[j]))))
          ++j;
        emit(in.substr(i, j - i), true);
        i = j;
      } else {
        emit(replacement(static_cast<uint32_t>(ascii_value_[b])), false);
        ++i;
      }
      continue;
    }
    std::string_view repl;
    const size_t m = longest_match(in.substr(i), &repl);
    if (m) {
      emit(repl, false);
      i += m;
      continue;
    }
    size_t len = 0;
    emit(one_char(in, i, &len), true);
    i += len;
  }
}

void PrecompiledCharsmap::normalize_sp(std::string_view in, std::string& out) const {
  out.clear();
  out.reserve(in.size() + in.size() / 8);
  auto append = [&](std::string_view piece, bool = false) { out.append(piece); };
  sp_pieces(in, nullptr, append, append);
}

void PrecompiledCharsmap::normalize_hf(std::string_view in, std::string& out) const {
  out.clear();
  out.reserve(in.size() + in.size() / 8);
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    // An ASCII byte before another ASCII byte (or the end) is a cluster of its own, CR LF
    // apart, and only the key of that one byte can match it.
    if (b < 0x80 && (i + 1 == n || static_cast<unsigned char>(in[i + 1]) < 0x80) &&
        !(b == '\r' && i + 1 < n && in[i + 1] == '\n')) {
      if (ascii_value_[b] < 0 || units_.empty()) {
        out.push_back(static_cast<char>(b));
      } else {
        out.append(replacement(static_cast<uint32_t>(ascii_value_[b])));
      }
      ++i;
      continue;
    }
    const size_t end = unicode::grapheme_end(in, i);
    std::string_view repl;
    if (end - i < 6 && shortest_match(in.substr(i, end - i), &repl)) {
      out.append(repl);
      i = end;
      continue;
    }
    while (i < end) {
      size_t len = 0;
      std::string_view ch = one_char(in, i, &len);
      if (shortest_match(in.substr(i, len), &repl)) {
        out.append(repl);
      } else {
        out.append(ch);
      }
      i += len;
    }
  }
}

UserPieces::UserPieces(std::vector<std::string> pieces) {
  set_.reserve(pieces.size());
  for (std::string& p : pieces) {
    if (p.empty()) continue;
    first_[static_cast<unsigned char>(p[0])] = true;
    lengths_.push_back(p.size());
    set_.emplace(std::move(p), true);
  }
  std::sort(lengths_.begin(), lengths_.end(), std::greater<>());
  lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
}

size_t UserPieces::longest_match(std::string_view s) const {
  for (size_t len : lengths_)
    if (len <= s.size() && set_.count(s.substr(0, len))) return len;
  return 0;
}

SpNormalizer::SpNormalizer(PrecompiledCharsmap charsmap, bool add_dummy_prefix,
                           bool remove_extra_whitespaces, bool escape_whitespaces,
                           UserPieces user_defined)
    : charsmap_(std::move(charsmap)),
      add_dummy_prefix_(add_dummy_prefix),
      remove_extra_whitespaces_(remove_extra_whitespaces),
      escape_whitespaces_(escape_whitespaces),
      user_(std::move(user_defined)) {}

SpNormalizer SpNormalizer::from_spec(const SpNormalizerSpec& spec, UserPieces user_defined) {
  return SpNormalizer(PrecompiledCharsmap::from_blob(spec.precompiled_charsmap),
                      spec.add_dummy_prefix, spec.remove_extra_whitespaces, spec.escape_whitespaces,
                      std::move(user_defined));
}

SpNormalizer SpNormalizer::from_model(const SentencePieceModelProto& model) {
  std::vector<std::string> user;
  for (const SpPiece& p : model.pieces)
    if (p.type == SpPieceType::kUserDefined) user.push_back(p.piece);
  return from_spec(model.normalizer_spec, UserPieces(std::move(user)));
}

void SpNormalizer::normalize(std::string_view in, std::string& out) const {
  out.clear();
  out.reserve(in.size() + in.size() / 4 + 3);
  const std::string_view space = escape_whitespaces_ ? kMetaSpace : std::string_view(" ");
  // The dummy prefix goes before any non-empty text, even one that normalizes to nothing
  // (remove_extra_whitespaces then takes it away again with the trailing spaces).
  if (add_dummy_prefix_ && !in.empty()) out.append(space);
  bool prev_space = remove_extra_whitespaces_;  // drops the leading spaces
  auto put = [&](std::string_view bytes) { out.append(bytes); };
  // One normalized piece: its leading spaces go when the output ends in a space, the
  // others are kept (escaped).
  auto piece = [&](std::string_view p) {
    size_t k = 0;
    if (remove_extra_whitespaces_ && prev_space)
      while (k < p.size() && p[k] == ' ') ++k;
    if (k == p.size()) return;
    for (size_t sp; k < p.size(); k = sp + 1) {
      sp = p.find(' ', k);
      if (sp == std::string_view::npos) {
        put(p.substr(k));
        break;
      }
      put(p.substr(k, sp - k));
      put(space);
    }
    prev_space = p.back() == ' ';
  };
  // A run of copied characters is a piece per character: spaces collapse.
  auto emit = [&](std::string_view p, bool copied) {
    if (!copied) return piece(p);
    for (size_t k = 0; k < p.size();) {
      const size_t sp = p.find(' ', k);
      const size_t stop = sp == std::string_view::npos ? p.size() : sp;
      if (stop > k) {
        put(p.substr(k, stop - k));
        prev_space = false;
      }
      if (sp == std::string_view::npos) break;
      if (!(remove_extra_whitespaces_ && prev_space)) {
        put(space);
        prev_space = true;
      }
      k = sp + 1;
    }
  };
  charsmap_.sp_pieces(in, user_.empty() ? nullptr : &user_, emit, piece);
  if (remove_extra_whitespaces_) {
    while (out.size() >= space.size() &&
           std::string_view(out).substr(out.size() - space.size()) == space)
      out.resize(out.size() - space.size());
  }
}

}  // namespace lexmill::exact
