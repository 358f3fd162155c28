// The Unigram search. A position's best path is final once every piece that
// ends there has been tried, so the scores are kept only for the positions a
// piece can still reach (a ring of the longest piece's length); the back
// pointer of each end position is the piece id alone, since a piece's length
// gives its start and an unknown character's start is the previous character
// boundary.
#include "exact/unigram.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "exact/utf8.hpp"

namespace lexmill::exact {
namespace {

// back[j] for an unknown character ending at j is minus its byte length.
constexpr int32_t kNoNode = std::numeric_limits<int32_t>::min();

// sentencepiece scores a user-defined piece by its length alone, in float.
float user_defined_score(size_t bytes) { return static_cast<float>(0.1 * (bytes - 1)); }

}  // namespace

UnigramModel UnigramModel::build(std::vector<Piece> pieces, std::optional<int32_t> unk_id,
                                 bool byte_fallback, Ties ties) {
  if (pieces.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("too many pieces");
  if (unk_id && (*unk_id < 0 || static_cast<size_t>(*unk_id) >= pieces.size()))
    throw std::invalid_argument("unk_id " + std::to_string(*unk_id) + " is not a piece");
  UnigramModel m;
  m.pieces_ = std::move(pieces);
  m.unk_id_ = unk_id;
  m.byte_fallback_ = byte_fallback;
  m.ties_ = ties;
  const size_t n = m.pieces_.size();
  m.score_.assign(n, 0);
  m.score_f_.assign(n, 0);
  m.length_.resize(n);
  double lowest = std::numeric_limits<double>::infinity();
  std::vector<std::pair<std::string_view, int32_t>> keys;
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = m.pieces_[i];
    const auto id = static_cast<int32_t>(i);
    if (p.text.size() > 0xFFFFFFFEu) throw std::length_error("piece too long");
    m.length_[i] = static_cast<uint32_t>(p.text.size());
    m.by_text_.emplace(p.text, id);  // the first of equal texts is kept
    if (!std::isfinite(p.score) ||
        (ties == Ties::kSentencePiece && !std::isfinite(static_cast<float>(p.score))))
      throw std::invalid_argument("the score of piece " + std::to_string(i) +
                                  " is not a finite number");
    if (p.text.empty()) continue;
    if (p.kind == PieceKind::kNormal) {
      m.score_[i] = p.score;
      m.score_f_[i] = static_cast<float>(p.score);
      lowest = std::min(lowest, p.score);
    } else if (p.kind == PieceKind::kUserDefined) {
      m.score_f_[i] = user_defined_score(p.text.size());
      m.score_[i] = m.score_f_[i];
    } else {
      continue;
    }
    keys.emplace_back(p.text, id);
    m.longest_ = std::max(m.longest_, p.text.size());
  }
  m.unk_score_ = (lowest == std::numeric_limits<double>::infinity() ? 0.0 : lowest) - 10.0;
  m.trie_ = PieceTrie::build(std::move(keys));
  m.byte_id_.fill(-1);
  if (byte_fallback) {
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      const auto it = m.by_text_.find(std::string_view(name));
      if (it != m.by_text_.end()) m.byte_id_[b] = it->second;
    }
  }
  return m;
}

int64_t UnigramModel::token_id(std::string_view text) const {
  const auto it = by_text_.find(text);
  return it == by_text_.end() ? -1 : it->second;
}

bool UnigramModel::token_bytes(int64_t id, std::string_view& text) const {
  if (id < 0 || id >= id_end()) return false;
  text = pieces_[static_cast<size_t>(id)].text;
  return true;
}

void UnigramModel::encode(std::string_view text, std::vector<int32_t>& out, Stop& stop) const {
  if (text.empty()) return;
  if (ties_ == Ties::kSentencePiece)
    viterbi<float>(text, out, stop);
  else
    viterbi<double>(text, out, stop);
}

// A run of unknown characters: one unknown token, or the byte pieces of all
// its bytes when every one of them exists.
void UnigramModel::emit_unknown(std::string_view span, std::vector<int32_t>& out) const {
  if (byte_fallback_) {
    bool all = true;
    for (char c : span) all = all && byte_id_[static_cast<unsigned char>(c)] >= 0;
    if (all) {
      for (char c : span) out.push_back(byte_id_[static_cast<unsigned char>(c)]);
      return;
    }
  }
  if (!unk_id_) throw std::runtime_error("the text has a character no piece covers and no unk_id");
  out.push_back(*unk_id_);
}

template <class Score>
void UnigramModel::viterbi(std::string_view text, std::vector<int32_t>& out, Stop& stop) const {
  const size_t n = text.size();
  if (n >= std::numeric_limits<uint32_t>::max()) throw std::length_error("text of 4 GiB or more");
  const std::vector<Score>& score = [&]() -> const std::vector<Score>& {
    if constexpr (std::is_same_v<Score, float>)
      return score_f_;
    else
      return score_;
  }();
  const auto unk = static_cast<Score>(unk_score_);
  constexpr Score kUnreached = -std::numeric_limits<Score>::infinity();

  // best[j & mask]: the best score of a path to j, for j within one piece of
  // the position being extended (an unknown character is at most 4 bytes).
  size_t ring = 8;
  while (ring <= std::max<size_t>(longest_, 4)) ring *= 2;
  const size_t mask = ring - 1;
  std::vector<Score> best(ring, kUnreached);
  std::vector<int32_t> back(n + 1, kNoNode);
  best[0] = 0;

  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && back[i] == kNoNode) continue;  // inside a character
    // The walk of the trie below may read up to the longest piece: that, not
    // one byte, is what a position can cost (a crafted file's long pieces).
    stop.advance(std::min(longest_, n - i));
    size_t char_len;
    utf8::decode(text, i, &char_len);
    const Score here = best[i & mask];
    bool single = false;
    trie_.prefixes(text.data() + i, n - i, [&](size_t len, int32_t id) {
      const size_t j = i + len;
      if (len == char_len) single = true;
      const Score s = here + score[static_cast<size_t>(id)];
      // Strictly greater: of equal scores the path found first, whose last
      // piece starts earliest, stays.
      if (s > best[j & mask]) {
        best[j & mask] = s;
        back[j] = id;
      }
    });
    if (!single) {
      const size_t j = i + char_len;
      const Score s = here + unk;
      if (s > best[j & mask]) {
        best[j & mask] = s;
        back[j] = -static_cast<int32_t>(char_len);
      }
    }
    best[i & mask] = kUnreached;
  }

  // Back from the end, appending in reverse order; a run of unknown
  // characters goes out whole once a piece (or the start) ends it.
  const size_t first = out.size();
  size_t unk_start = 0, unk_end = 0;
  bool in_unknown = false;
  auto flush = [&]() {
    const size_t at = out.size();
    emit_unknown(text.substr(unk_start, unk_end - unk_start), out);
    std::reverse(out.begin() + static_cast<ptrdiff_t>(at), out.end());
    in_unknown = false;
  };
  for (size_t j = n; j > 0;) {
    const int32_t id = back[j];
    if (id == kNoNode) throw std::logic_error("unigram: no path");
    const size_t start =
        id < 0 ? j - static_cast<size_t>(-id) : j - length_[static_cast<size_t>(id)];
    if (id < 0) {
      if (!in_unknown) unk_end = j;
      in_unknown = true;
      unk_start = start;
    } else {
      if (in_unknown) flush();
      out.push_back(id);
    }
    j = start;
  }
  if (in_unknown) flush();
  std::reverse(out.begin() + static_cast<ptrdiff_t>(first), out.end());
}

}  // namespace lexmill::exact
