// A byte-level BPE tokenizer.json pipeline, giving the ids that tokenizers
// gives for encode(text, add_special_tokens=False): added tokens are split
// out of the raw text first, the rest is normalised, split at the tokens
// that match after normalising, pre-tokenized and merged. Built once from the
// file bytes and read-only afterwards; each call owns its memo and buffers,
// so one tokenizer serves any number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/interrupt.hpp"
#include "../common/memo.hpp"
#include "../common/tables.hpp"
#include "added_tokens.hpp"
#include "bpe_merges.hpp"
#include "hf_json.hpp"
#include "normalize.hpp"
#include "pipeline.hpp"
#include "pretokenize.hpp"

namespace lexmill::exact {

class HfBpeTokenizer {
 public:
  // Parses and checks a whole tokenizer.json held in memory.
  static HfBpeTokenizer from_bytes(std::string_view data) {
    HfBpeTokenizer t;
    t.load(data);
    return t;
  }

  void encode(std::string_view text, std::vector<int32_t>& out) const {
    run(text, [&](const int32_t* ids, size_t n) { out.insert(out.end(), ids, ids + n); });
  }

  uint64_t count(std::string_view text) const {
    uint64_t total = 0;
    run(text, [&](const int32_t*, size_t n) { total += n; });
    return total;
  }

  // The bytes of the ids; an id that is neither in the vocabulary nor an
  // added token raises.
  std::string decode_bytes(const int32_t* ids, size_t n) const {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      if (!tokens_.append(ids[i], out))
        throw std::out_of_range("unknown token id: " + std::to_string(ids[i]));
    return out;
  }

  bool has_id(int32_t id) const { return tokens_.contains(id); }
  // The largest id of the vocabulary and the added tokens.
  int32_t max_token_value() const { return max_id_; }
  const std::vector<AddedToken>& added_tokens() const { return added_; }

 private:
  HfBpeTokenizer() = default;

  template <class Sink>
  void run(std::string_view text, Sink&& sink) const {
    Call call;
    lexmill::detail::InterruptPoller poller;
    auto emit_token = [&](int32_t id) { sink(&id, 1); };
    auto on_segment = [&](std::string_view seg) {
      std::string_view norm = seg;
      if (nfc_ && !is_nfc_quick(seg)) {
        // Pre-tokens of the normalised text are memo keys: it must outlive the call.
        call.kept.push_back(to_nfc(seg));
        norm = call.kept.back();
      }
      if (normalized_.empty()) return pieces(call, norm, sink, poller);
      normalized_.split(
          norm, [&](size_t b, size_t e) { pieces(call, norm.substr(b, e - b), sink, poller); },
          emit_token);
    };
    if (raw_.empty()) return on_segment(text);
    raw_.split(text, [&](size_t b, size_t e) { on_segment(text.substr(b, e - b)); }, emit_token);
  }

  struct Call {
    lexmill::detail::Memo memo;
    std::deque<std::string> kept;
  };

  template <class Sink>
  void pieces(Call& call, std::string_view seg, Sink& sink,
              lexmill::detail::InterruptPoller& poller) const {
    if (seg.empty()) return;
    if (add_prefix_space_ && !split_inside_ && seg.front() != ' ') {
      call.kept.push_back(' ' + std::string(seg));
      seg = call.kept.back();
    }
    if (!split_) return piece(call, seg, sink, poller);
    pretokenize(*split_, seg, [&](size_t b, size_t e) {
      std::string_view pt = seg.substr(b, e - b);
      if (split_inside_ && add_prefix_space_ && pt.front() != ' ') {
        call.kept.push_back(' ' + std::string(pt));
        pt = call.kept.back();
      }
      piece(call, pt, sink, poller);
    });
  }

  template <class Sink>
  void piece(Call& call, std::string_view pt, Sink& sink,
             lexmill::detail::InterruptPoller& poller) const {
    poller.advance(pt.size());
    if (pt.size() <= kMemoLimit) {
      call.memo.ids(
          pt.data(), pt.size(),
          [&](std::vector<int32_t>& out) { bpe_.encode(pt.data(), pt.size(), out); }, sink);
    } else {
      call.memo.fresh([&](std::vector<int32_t>& out) { bpe_.encode(pt.data(), pt.size(), out); },
                      sink);
    }
  }

  // Longer pre-tokens rarely repeat; remembering them costs more than it saves.
  static constexpr size_t kMemoLimit = 256;

  void load(std::string_view data);

  MergesBpe bpe_;
  std::optional<Split> split_;
  bool split_inside_ = false;  // the split comes from a Split, not from ByteLevel's regex
  bool add_prefix_space_ = false;
  bool nfc_ = false;
  AddedTokenMatcher raw_, normalized_;
  std::vector<AddedToken> added_;
  lexmill::detail::IdTable tokens_;
  int32_t max_id_ = -1;
};

// Characters that make a single_word token part of a word, as a regex word
// character: letters and other alphabetic characters, marks, decimal digits,
// connector punctuation and the joiners.
inline bool hf_word_char(uint32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c == 0x200C || c == 0x200D) return true;
  // Letter-like symbols that are alphabetic: circled and squared letters.
  if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) ||
      (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189))
    return true;
  return is_word_category(c);
}

inline void HfBpeTokenizer::load(std::string_view data) {
  lexmill::detail::InterruptPoller::poll();
  const HfDocument doc = read_hf_json(data);
  const Pipeline p = recognise_pipeline(doc);
  lexmill::detail::InterruptPoller::poll();

  nfc_ = p.nfc;
  split_ = p.split;
  split_inside_ = p.split && *p.split != Split::kGpt2;
  add_prefix_space_ = p.add_prefix_space;

  MergesBpe::Options opt;
  opt.ignore_merges = p.ignore_merges;
  opt.fuse_unk = p.fuse_unk;
  bpe_.set_options(opt);

  // Tokens as written, for resolving merges and the unknown token; later
  // entries win, as in tokenizers' map.
  std::unordered_map<std::string_view, int32_t> by_text;
  by_text.reserve(doc.vocab.size());
  std::vector<std::pair<int32_t, std::string_view>> id_bytes;
  std::deque<std::string> spelled;  // bytes of tokens, alive until the id table is built
  std::unordered_map<int32_t, size_t> slot_of_id;
  lexmill::detail::InterruptPoller poller;
  int64_t top = -1;
  for (const auto& e : doc.vocab) {
    poller.advance(e.len + 16);
    const std::string_view text = doc.vocab_token(e);
    const auto id = static_cast<int32_t>(e.id);
    top = std::max<int64_t>(top, id);
    by_text[text] = id;
    std::string_view bytes = text;
    if (auto b = alphabet_to_bytes(text)) {
      spelled.push_back(std::move(*b));
      bytes = spelled.back();
      bpe_.add_token(bytes, id);
    }
    // Tokens outside the byte alphabet never come out of merging; they decode
    // to their own text, as tokenizers' ByteLevel decoder gives them.
    auto [it, fresh] = slot_of_id.try_emplace(id, id_bytes.size());
    if (fresh)
      id_bytes.emplace_back(id, bytes);
    else
      id_bytes[it->second].second = bytes;
  }
  if (p.unk_token) {
    auto it = by_text.find(*p.unk_token);
    opt.unk_id = it == by_text.end() ? MergesBpe::kMissingUnk : it->second;
    opt.unk_name = *p.unk_token;
    bpe_.set_options(opt);
  }

  std::string joined;
  auto id_of = [&](std::string_view tok) {
    auto it = by_text.find(tok);
    if (it == by_text.end())
      throw std::runtime_error("model.merges: token " + capped(tok) + " is not in the vocabulary");
    return it->second;
  };
  int32_t rank = 0;
  for (const auto& m : doc.merges) {
    poller.advance(m.len + m.len2 + 16);
    std::string_view a, b;
    if (m.pair) {
      a = doc.merge_text(m.off, m.len);
      b = doc.merge_text(m.off2, m.len2);
    } else {
      const std::string_view s = doc.merge_text(m.off, m.len);
      const size_t sp = s.find(' ');
      if (sp == std::string_view::npos || s.find(' ', sp + 1) != std::string_view::npos)
        throw std::runtime_error("model.merges: entry " + std::to_string(rank) +
                                 " is not two tokens separated by one blank: " + capped(s));
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    }
    joined.assign(a);
    joined.append(b);
    const int32_t ia = id_of(a), ib = id_of(b), iab = id_of(joined);
    bpe_.add_merge(ia, ib, iab, rank++);
  }

  // Added tokens: those matched in the raw text, those matched after
  // normalising (their own text normalised too), and their ids for decoding.
  std::vector<AddedToken> raw, normalized;
  for (AddedToken t : p.added) {
    top = std::max<int64_t>(top, t.id);
    added_.push_back(t);
    if (t.normalized && nfc_) t.content = to_nfc(t.content);
    (t.normalized ? normalized : raw).push_back(std::move(t));
  }
  for (const AddedToken& t : added_) {
    auto [it, fresh] = slot_of_id.try_emplace(t.id, id_bytes.size());
    if (fresh)
      id_bytes.emplace_back(t.id, t.content);
    else
      id_bytes[it->second].second = t.content;
  }
  raw_ = AddedTokenMatcher(std::move(raw), hf_word_char);
  normalized_ = AddedTokenMatcher(std::move(normalized), hf_word_char);
  tokens_.build(id_bytes);
  max_id_ = static_cast<int32_t>(top);
}

}  // namespace lexmill::exact
