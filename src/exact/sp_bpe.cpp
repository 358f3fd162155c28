// SentencePiece BPE merging. Every pair of adjacent symbols that can merge has
// an entry (rank << 32 | position) in a min-heap, so the top is the best pair,
// leftmost among equal ranks; a merge pushes the two pairs it creates and
// leaves the entries it spoiled in the heap, where they are recognised when
// they come out (the symbol is gone, or its pair now has another rank). So a
// merge costs O(log n) and the heap never holds more than three entries a
// character.
#include "exact/sp_bpe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>

#include "exact/utf8.hpp"

namespace lexmill::exact {

// One merge into a kUnused piece: the byte range from start to end and the cut mid between its two
// halves. The order ignores mid, so a lookup can leave it 0; start and end suffice because symbols
// only grow, so one merge call records a range at most once.
struct SpBpeModel::Unused {
  uint32_t start, mid, end;
  bool operator<(const Unused& o) const { return start != o.start ? start < o.start : end < o.end; }
};

// The output side: pieces, and runs of characters no piece covers.
class SpBpeModel::Emitter {
 public:
  Emitter(const SpBpeModel& m, std::vector<int32_t>& out) : m_(m), out_(out) {}
  void piece(int32_t id) {
    out_.push_back(id);
    last_unk_ = false;
  }
  // Takes the bytes of one symbol. With byte_fallback each byte gives an id, two for C3 A9, and
  // nothing is collapsed. Otherwise a run gives one unk id, as last_unk_ stays set until a piece
  // is emitted.
  void unknown(std::string_view span) {
    if (m_.byte_fallback_) {
      for (char c : span) out_.push_back(m_.byte_id_[static_cast<unsigned char>(c)]);
      last_unk_ = false;
      return;
    }
    if (!m_.unk_id_)
      throw std::runtime_error("the text has a character no piece covers and no unk_id");
    if (!last_unk_) out_.push_back(*m_.unk_id_);
    last_unk_ = true;
  }

 private:
  const SpBpeModel& m_;
  std::vector<int32_t>& out_;
  bool last_unk_ = false;
};

SpBpeModel SpBpeModel::build(std::vector<Piece> pieces, std::optional<int32_t> unk_id,
                             bool byte_fallback) {
  if (pieces.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2)
    throw std::length_error("too many pieces");
  if (unk_id && (*unk_id < 0 || static_cast<size_t>(*unk_id) >= pieces.size()))
    throw std::invalid_argument("unk_id " + std::to_string(*unk_id) + " is not a piece");
  SpBpeModel m;
  m.pieces_ = std::move(pieces);
  m.unk_id_ = unk_id;
  m.byte_fallback_ = byte_fallback;
  const size_t n = m.pieces_.size();
  auto mergeable = [&](const Piece& p) {
    return !p.text.empty() && (p.kind == PieceKind::kNormal || p.kind == PieceKind::kUnused);
  };
  std::vector<double> scores;
  std::vector<std::pair<std::string_view, int32_t>> user;
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = m.pieces_[i];
    const auto id = static_cast<int32_t>(i);
    // NaN compares false with everything, which would break the ordering that the sort and the
    // binary search over scores depend on.
    if (!std::isfinite(p.score))
      throw std::invalid_argument("the score of piece " + std::to_string(i) +
                                  " is not a finite number");
    m.by_text_.emplace(p.text, id);
    if (mergeable(p)) {
      m.symbol_of_.emplace(p.text, id);
      scores.push_back(p.score);
    } else if (p.kind == PieceKind::kUserDefined && !p.text.empty()) {
      user.emplace_back(p.text, id);
      m.user_longest_ = std::max(m.user_longest_, p.text.size());
    }
  }
  // Characters inside mergeable pieces get symbols of their own, so that a
  // piece can be merged from characters that are not pieces themselves.
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = m.pieces_[i];
    if (!mergeable(p)) continue;
    for (size_t pos = 0, len = 0; pos < p.text.size(); pos += len) {
      utf8::decode(p.text, pos, &len);
      const std::string ch = p.text.substr(pos, len);
      if (m.symbol_of_.count(ch)) continue;
      m.symbol_of_.emplace(ch, static_cast<int32_t>(n + m.extra_chars_.size()));
      m.extra_chars_.push_back(ch);
    }
  }
  for (int c = 0; c < 128; ++c) m.ascii_symbol_[c] = m.span_symbol(std::string(1, char(c)));

  // Scores become dense ranks, highest first: -1, -2, -2, -5 is reduced to -1, -2, -5, so the
  // ranks are 0, 1, 1, 2, and lower_bound finds the exact score each time.
  std::sort(scores.begin(), scores.end(), std::greater<>());
  scores.erase(std::unique(scores.begin(), scores.end()), scores.end());
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = m.pieces_[i];
    const auto id = static_cast<int32_t>(i);
    // Of mergeable pieces with the same text only the one symbol_of_ holds gets pairs, so a pair
    // has one result: its two symbols fix the joined text, and that text fixes the piece.
    if (!mergeable(p) || m.symbol_of_.find(p.text)->second != id) continue;
    const auto rank = static_cast<int32_t>(
        std::lower_bound(scores.begin(), scores.end(), p.score, std::greater<>()) - scores.begin());
    const std::string_view t = p.text;
    size_t len;
    // Tries each cut between characters: abc gives a + bc and ab + c. A cut counts only if both
    // sides are symbols, and a one-character piece has no cut. The decode sits in the condition
    // because len must be known before the end is tested.
    for (size_t cut = 0; (utf8::decode(t, cut, &len), cut + len < t.size());) {
      cut += len;
      const int32_t left = m.span_symbol(t.substr(0, cut));
      const int32_t right = m.span_symbol(t.substr(cut));
      if (left >= 0 && right >= 0) m.pairs_.assign(left, right, {rank, id});
    }
  }
  m.user_ = PieceTrie::build(std::move(user));
  m.byte_id_.fill(-1);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    const auto it = m.by_text_.find(std::string_view(name));
    if (it != m.by_text_.end()) m.byte_id_[b] = it->second;
    // The table is filled either way, but a gap is an error only with byte_fallback, the one case
    // in which unknown reads the table, so -1 never reaches the output.
    if (byte_fallback && m.byte_id_[b] < 0)
      throw std::invalid_argument(std::string("byte_fallback needs the piece ") + name);
  }
  return m;
}

int32_t SpBpeModel::span_symbol(std::string_view span) const {
  const auto it = symbol_of_.find(span);
  return it == symbol_of_.end() ? -1 : it->second;
}

int32_t SpBpeModel::char_symbol(std::string_view ch) const {
  if (ch.size() == 1 && static_cast<unsigned char>(ch[0]) < 128)
    return ascii_symbol_[static_cast<unsigned char>(ch[0])];
  return span_symbol(ch);
}

int64_t SpBpeModel::token_id(std::string_view text) const {
  const auto it = by_text_.find(text);
  return it == by_text_.end() ? -1 : it->second;
}

bool SpBpeModel::token_bytes(int64_t id, std::string_view& text) const {
  if (id < 0 || id >= id_end()) return false;
  text = pieces_[static_cast<size_t>(id)].text;
  return true;
}

void SpBpeModel::encode(std::string_view text, std::vector<int32_t>& out, Stop& stop) const {
  if (text.size() >= std::numeric_limits<int32_t>::max())
    throw std::length_error("text of 2 GiB or more");
  Emitter emit(*this, out);
  size_t from = 0;
  if (!user_.empty()) {
    for (size_t i = 0, len = 0; i < text.size(); i += len) {
      // The trie walk may read up to the longest user piece at every
      // position, so that is what a position costs.
      stop.advance(std::min(user_longest_, text.size() - i));
      size_t match = 0;
      const int32_t id = user_.longest(text.data() + i, text.size() - i, &match);
      if (id < 0) {
        utf8::decode(text, i, &len);
        continue;
      }
      // What precedes a user-defined piece is finished first, to keep the ids in text order. With
      // <x> user-defined, ab<x>cd merges bytes 0 to 2, emits <x>, and leaves 5 to 7 for the call
      // after the loop; two such pieces in a row give an empty range, from which merge returns at
      // once.
      merge(text, from, i, emit, stop);
      emit.piece(id);
      len = match;
      from = i + match;
    }
  }
  merge(text, from, text.size(), emit, stop);
}

void SpBpeModel::merge(std::string_view text, size_t from, size_t to, Emitter& emit,
                       Stop& stop) const {
  if (from >= to) return;
  stop.advance(to - from);
  std::vector<uint32_t> off;  // char k starts at off[k]; off[m] == to
  for (size_t pos = from, len = 0; pos < to; pos += len) {
    utf8::decode(text, pos, &len);
    off.push_back(static_cast<uint32_t>(pos));
  }
  const size_t m = off.size();
  off.push_back(static_cast<uint32_t>(to));
  // A linked list over arrays: a merge keeps the left node and unlinks the right one, so nothing
  // is shifted and positions keep their index, which lets heap entries refer to them.
  std::vector<int32_t> sym(m), nxt(m), prv(m);
  for (size_t k = 0; k < m; ++k) {
    sym[k] = char_symbol(text.substr(off[k], off[k + 1] - off[k]));
    nxt[k] = k + 1 < m ? static_cast<int32_t>(k + 1) : -1;
    prv[k] = static_cast<int32_t>(k) - 1;
  }
  // Differs from -1, a live character with no symbol, which cannot merge but must still be
  // emitted. Both are negative, so pair_at rejects either.
  constexpr int32_t kGone = std::numeric_limits<int32_t>::min();
  auto pair_at = [&](int32_t k) -> const detail::PairTable::Value* {
    if (k < 0) return nullptr;
    const int32_t j = nxt[static_cast<size_t>(k)];
    if (j < 0) return nullptr;
    const int32_t l = sym[static_cast<size_t>(k)], r = sym[static_cast<size_t>(j)];
    if (l < 0 || r < 0) return nullptr;
    return pairs_.find(l, r);
  };
  std::vector<uint64_t> heap;
  auto push = [&](int32_t k) {
    if (const auto* v = pair_at(k)) {
      // Rank in the high half and position in the low one: rank 2 at position 5 sorts before rank
      // 3 at position 0.
      heap.push_back(uint64_t{static_cast<uint32_t>(v->rank)} << 32 | static_cast<uint32_t>(k));
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  for (size_t k = 0; k + 1 < m; ++k) {
    if (const auto* v = pair_at(static_cast<int32_t>(k)))
      heap.push_back(uint64_t{static_cast<uint32_t>(v->rank)} << 32 | k);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  std::vector<Unused> unused;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const uint64_t top = heap.back();
    heap.pop_back();
    stop.advance(16);
    const auto k = static_cast<int32_t>(top & 0xFFFFFFFFu);
    if (sym[static_cast<size_t>(k)] == kGone) continue;
    const auto* v = pair_at(k);
    // Dropping a spoiled entry loses nothing, since the merge that changed the pair pushed the new
    // one if it can merge. An entry whose pair changed but kept its rank is still right, as v was
    // looked up afresh.
    if (!v || static_cast<uint32_t>(v->rank) != top >> 32) continue;  // a spoiled entry
    const auto j = static_cast<size_t>(nxt[static_cast<size_t>(k)]);
    const int32_t after = nxt[j];
    if (pieces_[static_cast<size_t>(v->merged)].kind == PieceKind::kUnused)
      unused.push_back({off[static_cast<size_t>(k)], off[j],
                        after < 0 ? static_cast<uint32_t>(to) : off[static_cast<size_t>(after)]});
    // Symbols and links are updated before the pushes, which read both through pair_at; at either
    // end of the list the push finds no pair and adds nothing.
    sym[static_cast<size_t>(k)] = v->merged;
    sym[j] = kGone;
    nxt[static_cast<size_t>(k)] = after;
    if (after >= 0) prv[static_cast<size_t>(after)] = k;
    push(prv[static_cast<size_t>(k)]);
    push(k);
  }
  // Recorded in merge order, while emit_span searches by start and end.
  std::sort(unused.begin(), unused.end());

  // A symbol that ended as an unused piece is split back into the two it was
  // merged from, and so on down; the rest is a normal piece or unknown.
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  auto emit_span = [&](int32_t s, uint32_t b, uint32_t e) {
    stack.assign(1, {b, e});
    while (!stack.empty()) {
      const auto [sb, se] = stack.back();
      stack.pop_back();
      const int32_t sid = (sb == b && se == e) ? s : span_symbol(text.substr(sb, se - sb));
      // False for -1 and for the extra characters, whose ids begin at pieces_.size(): both go to
      // unknown. So does an unused piece that is a single character, as no merge recorded a cut
      // for it.
      if (sid >= 0 && static_cast<size_t>(sid) < pieces_.size()) {
        const PieceKind kind = pieces_[static_cast<size_t>(sid)].kind;
        if (kind == PieceKind::kNormal) {
          emit.piece(sid);
          continue;
        }
        if (kind == PieceKind::kUnused) {
          const auto it = std::lower_bound(unused.begin(), unused.end(), Unused{sb, 0, se});
          if (it != unused.end() && it->start == sb && it->end == se) {
            // The right half is pushed first so that the left comes out first and ids stay in text
            // order. Each half is shorter than its span, so the splitting ends.
            stack.emplace_back(it->mid, se);
            stack.emplace_back(sb, it->mid);
            continue;
          }
        }
      }
      emit.unknown(text.substr(sb, se - sb));
    }
  };
  // Position 0 is never merged away, because a merge drops the right-hand symbol, so the walk can
  // start there.
  for (int32_t k = 0; k >= 0; k = nxt[static_cast<size_t>(k)]) {
    const int32_t after = nxt[static_cast<size_t>(k)];
    emit_span(sym[static_cast<size_t>(k)], off[static_cast<size_t>(k)],
              after < 0 ? static_cast<uint32_t>(to) : off[static_cast<size_t>(after)]);
  }
}

}  // namespace lexmill::exact
