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
#include "../common/tables.hpp"
#include "added_tokens.hpp"
#include "bpe_merges.hpp"
#include "hf_json.hpp"
#include "normalize.hpp"
#include "pipeline.hpp"
#include "pretokenize.hpp"
#include "stop.hpp"

namespace lexmill::exact {

class HfBpeTokenizer {
 public:
  // Builds the pipeline of a parsed tokenizer.json whose model is BPE.
  static HfBpeTokenizer from_document(const HfDocument& doc) {
    HfBpeTokenizer t;
    t.load(doc);
    return t;
  }

  // Calls sink(ids, n) with the ids of `text` in order. `session` holds the
  // memo, whose long keys point into the texts it saw (they must outlive it);
  // `memo` says whether to use it at all (short one-off texts do better without).
  template <class Session, class Sink>
  void run(std::string_view text, Session& session, bool memo, Stop& stop, Sink&& sink) const {
    Call<Session> call{session, memo, stop, {}};
    auto emit_token = [&](int32_t id) { sink(&id, 1); };
    auto on_segment = [&](std::string_view seg) {
      std::string norm;
      if (nfc_ && unicode::nfc_utf8(seg, norm, unicode::NormVersion::kUnicode9)) {
        // The normalised copy dies with this segment: pieces cut from it are
        // remembered only while their key fits the memo slot itself.
        return normalized_split(call, norm, false, sink, emit_token);
      }
      normalized_split(call, seg, true, sink, emit_token);
    };
    if (raw_.empty()) return on_segment(text);
    raw_.split(text, [&](size_t b, size_t e) { on_segment(text.substr(b, e - b)); }, emit_token);
  }

  // The bytes of one id (an added token gives its text), or false.
  bool token_bytes(int64_t id, std::string_view& out) const {
    if (id < INT32_MIN || id > INT32_MAX || !tokens_.contains(static_cast<int32_t>(id)))
      return false;
    out = tokens_.get(static_cast<int32_t>(id));
    return true;
  }

  // The id of a whole token given as bytes (an added token by its text), or -1.
  int64_t token_id(std::string_view bytes) const {
    for (const AddedToken& t : added_)
      if (t.content == bytes) return t.id;
    return bpe_.whole_token(bytes.data(), bytes.size());
  }

  // One more than the largest id of the vocabulary and the added tokens.
  int64_t id_end() const { return int64_t{max_id_} + 1; }
  const std::vector<AddedToken>& added_tokens() const { return added_; }
  // The pre-tokenizer's regex as the file gives it (ByteLevel's own is GPT-2's).
  const std::string& pattern() const { return pattern_; }
  // What the cut rule needs of the pipeline: whether the text is split into
  // pre-tokens at all, whether one blank goes before the whole text, and
  // whether normalized added tokens are matched after NFC.
  bool splits() const { return split_.has_value(); }
  bool prefix_before_whole() const { return add_prefix_space_ && !split_inside_; }
  bool nfc() const { return nfc_; }

 private:
  HfBpeTokenizer() = default;

  template <class Session>
  struct Call {
    Session& session;
    bool memo;
    Stop& stop;
    std::string prefixed;  // a piece with the blank that add_prefix_space puts before it
  };

  template <class C, class Sink, class EmitToken>
  void normalized_split(C& call, std::string_view seg, bool lasting, Sink& sink,
                        EmitToken& emit_token) const {
    if (normalized_.empty()) return pieces(call, seg, lasting, sink);
    normalized_.split(
        seg, [&](size_t b, size_t e) { pieces(call, seg.substr(b, e - b), lasting, sink); },
        emit_token);
  }

  // `lasting`: the text outlives the session, so its pieces may be memo keys.
  template <class C, class Sink>
  void pieces(C& call, std::string_view seg, bool lasting, Sink& sink) const {
    if (seg.empty()) return;
    if (add_prefix_space_ && !split_inside_ && seg.front() != ' ') {
      // The blank goes before the whole stretch, ahead of ByteLevel's own split.
      std::string prefixed = ' ' + std::string(seg);
      return split_pieces(call, prefixed, false, sink);
    }
    split_pieces(call, seg, lasting, sink);
  }

  template <class C, class Sink>
  void split_pieces(C& call, std::string_view seg, bool lasting, Sink& sink) const {
    if (!split_) return piece(call, seg, lasting, sink);
    pretokenize(*split_, seg, [&](size_t b, size_t e) {
      const std::string_view pt = seg.substr(b, e - b);
      if (split_inside_ && add_prefix_space_ && pt.front() != ' ') {
        call.prefixed.assign(1, ' ');
        call.prefixed.append(pt);
        return piece(call, call.prefixed, false, sink);
      }
      piece(call, pt, lasting, sink);
    });
  }

  template <class C, class Sink>
  void piece(C& call, std::string_view pt, bool lasting, Sink& sink) const {
    call.stop.advance(pt.size());
    auto compute = [&](std::vector<int32_t>& out) {
      bpe_.encode(pt.data(), pt.size(), out, call.stop);
    };
    if (call.memo && pt.size() > 1 && pt.size() <= kSlotKey) {
      call.session.short_memo.ids(pt.data(), pt.size(), compute, sink);
    } else if (call.memo && lasting && pt.size() <= kMemoLimit) {
      call.session.memo.ids(pt.data(), pt.size(), compute, sink);
    } else {
      call.session.scratch.clear();
      compute(call.session.scratch);
      sink(call.session.scratch.data(), call.session.scratch.size());
    }
  }

  // Keys up to this length live in the memo slot itself.
  static constexpr size_t kSlotKey = 16;
  // Longer pre-tokens rarely repeat; remembering them costs more than it saves.
  static constexpr size_t kMemoLimit = 256;

  void load(const HfDocument& doc);

  MergesBpe bpe_;
  std::optional<Split> split_;
  bool split_inside_ = false;  // the split comes from a Split, not from ByteLevel's regex
  bool add_prefix_space_ = false;
  bool nfc_ = false;
  AddedTokenMatcher raw_, normalized_;
  std::vector<AddedToken> added_;
  lexmill::detail::IdTable tokens_;
  int32_t max_id_ = -1;
  std::string pattern_;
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

inline void HfBpeTokenizer::load(const HfDocument& doc) {
  const Pipeline p = recognise_pipeline(doc);
  lexmill::detail::InterruptPoller::poll();

  nfc_ = p.nfc;
  pattern_ = p.pattern;
  split_ = p.split;
  split_inside_ = p.split_first;
  add_prefix_space_ = p.add_prefix_space;

  MergesBpe::Options opt;
  opt.ignore_merges = p.ignore_merges;
  opt.fuse_unk = p.fuse_unk;
  bpe_.set_options(opt);

  // Tokens as written, for resolving merges and the unknown token; later
  // entries win, as in tokenizers' map.
  std::unordered_map<std::string_view, int32_t> by_text;
  by_text.reserve(doc.vocab.size());
  // Every token's bytes for decoding, back to back, in the order given (a
  // later token of the same id replaces an earlier one).
  struct Decoded {
    int32_t id;
    uint32_t len;
    size_t off;
  };
  std::string decoded_arena;
  std::vector<Decoded> decoded;
  decoded.reserve(doc.vocab.size() + p.added.size());
  auto keep_bytes = [&](int32_t id, std::string_view bytes) {
    decoded.push_back(Decoded{id, static_cast<uint32_t>(bytes.size()), decoded_arena.size()});
    decoded_arena.append(bytes);
  };
  lexmill::detail::InterruptPoller poller;
  int64_t top = -1;
  for (const auto& e : doc.vocab) {
    poller.advance(e.len + 16);
    const std::string_view text = doc.vocab_token(e);
    const auto id = static_cast<int32_t>(e.id);
    top = std::max<int64_t>(top, id);
    by_text[text] = id;
    // Tokens outside the byte alphabet never come out of merging; they decode
    // to their own text, as tokenizers' ByteLevel decoder gives them.
    if (auto b = alphabet_to_bytes(text)) {
      bpe_.add_token(*b, id);
      keep_bytes(id, *b);
    } else {
      keep_bytes(id, text);
    }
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

  AddedTokenIds ids(static_cast<int64_t>(by_text.size()));
  std::vector<AddedToken> raw, normalized;
  size_t index = 0;
  for (AddedToken t : p.added) {
    const std::string where = "added_tokens[" + std::to_string(index++) + "]";
    if (t.content.empty()) continue;
    // Matched, and decoded, by the normalised text, as tokenizers does.
    std::string matched = t.normalized && nfc_ ? to_nfc(t.content) : t.content;
    t.id = ids.assign(t, matched, where, [&](const std::string& c) -> int64_t {
      auto it = by_text.find(c);
      return it == by_text.end() ? -1 : it->second;
    });
    t.content = std::move(matched);
    top = std::max<int64_t>(top, t.id);
    added_.push_back(t);
    (t.normalized ? normalized : raw).push_back(std::move(t));
  }
  // They decode through the ByteLevel decoder like any token: text in the
  // byte alphabet gives its bytes, other text itself.
  for (const AddedToken& t : added_) {
    if (auto b = alphabet_to_bytes(t.content))
      keep_bytes(t.id, *b);
    else
      keep_bytes(t.id, t.content);
  }
  raw_ = AddedTokenMatcher(std::move(raw), hf_word_char);
  normalized_ = AddedTokenMatcher(std::move(normalized), hf_word_char);
  // One entry per id, the last given.
  std::stable_sort(decoded.begin(), decoded.end(),
                   [](const Decoded& a, const Decoded& b) { return a.id < b.id; });
  std::vector<std::pair<int32_t, std::string_view>> id_bytes;
  id_bytes.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (i + 1 < decoded.size() && decoded[i + 1].id == decoded[i].id) continue;
    id_bytes.emplace_back(decoded[i].id,
                          std::string_view(decoded_arena).substr(decoded[i].off, decoded[i].len));
  }
  std::vector<Decoded>().swap(decoded);
  tokens_.build(id_bytes);
  max_id_ = static_cast<int32_t>(top);
}

}  // namespace lexmill::exact
