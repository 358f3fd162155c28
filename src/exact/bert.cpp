// BERT's pipeline out of line: loading it from a tokenizer.json, the general
// normalizer (the fused fast path for ASCII stays in the header, on every
// word's path), and decoding. An edit here recompiles this file alone.
#include "exact/bert.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexmill::exact {

// Classes are tried in order and the first match wins: dropped, then space, then punctuation, with
// everything else a word byte. A capital stays a word byte and only its output changes: with
// lowercase set, 'A' (65) is stored in ascii_lower_ as 97, 'a'. The tables depend on options_, so
// they must be rebuilt after any change to it; from_document calls this last.
void BertTokenizer::build_ascii_tables() {
  // Run each ASCII character through the same rules as any other.
  for (char32_t c = 0; c < 128; ++c) {
    uint8_t cls = kWordByte;
    char32_t shown = c;
    if (options_.clean_text && (c == 0 || bert::is_control(c)))
      cls = kDrop;
    else if (bert::is_space(c))
      cls = kSpace;
    else if (bert::is_punct(c))
      cls = kPunct;
    else if (options_.lowercase && c >= 'A' && c <= 'Z')
      shown = c + 32;
    ascii_class_[c] = cls;
    ascii_lower_[c] = static_cast<char>(shown);
  }
}

// Appends to `out` without clearing it. With strip_accents, "É" decomposes to E and U+0301: E is
// written at once as "e", the accent waits in `marks`, and the next flush drops it.
void BertTokenizer::normalize(std::string_view text, std::string& out) const {
  // The normaliser alone: the same steps as a pass, collecting characters
  // instead of words.
  std::u32string marks, parts;
  // One character may lowercase to several, hence the small buffer and the count. The result goes
  // straight to `out` and is not decomposed or stripped again.
  auto lowered = [&](char32_t c) {
    if (!options_.lowercase) return utf8::append(out, c);
    char32_t low[3];
    const size_t k = unicode::lowercase(c, low);
    for (size_t j = 0; j < k; ++j) utf8::append(out, low[j]);
  };
  // Marks are held until the run is complete, because their canonical order depends on all of
  // them. Only nonspacing marks are dropped; another character with a combining class survives, in
  // its reordered place.
  auto flush = [&] {
    if (marks.size() > 1) unicode::canonical_reorder(marks, 0, bert::kNorm);
    for (char32_t m : marks)
      if (!bert::is_nonspacing_mark(m)) lowered(m);
    marks.clear();
  };
  // Characters with a nonzero combining class are held back. One with class 0 ends the run, so the
  // held marks must be written before it. Without strip_accents nothing is decomposed and `marks`
  // stays empty.
  auto decomposed = [&](char32_t c) {
    if (!options_.strip_accents) return lowered(c);
    parts.clear();
    unicode::append_decomposition(c, parts, bert::kNorm);
    for (char32_t d : parts) {
      if (unicode::combining_class(d, bert::kNorm) != 0) {
        marks.push_back(d);
        continue;
      }
      flush();
      if (!bert::is_nonspacing_mark(d)) lowered(d);
    }
  };
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = utf8::decode(text, i, &len);
    if (options_.clean_text) {
      // A dropped character does not flush, so marks on both sides of it are reordered as one run.
      if (c == 0 || c == utf8::kReplacement || bert::is_control(c)) continue;
      if (bert::is_space(c)) {
        // The blank goes through `decomposed` rather than directly to `out`, so that marks still
        // held come out ahead of it. Runs are not collapsed: two spaces in give two blanks out.
        decomposed(' ');
        continue;
      }
    }
    // Each ideograph gets its own pair of blanks, so two in a row have two blanks between them.
    if (options_.handle_chinese_chars && bert::is_cjk(c)) {
      decomposed(' ');
      decomposed(c);
      decomposed(' ');
      continue;
    }
    decomposed(c);
  }
  // Marks at the end of the text have no later character to release them.
  flush();
}

// Appends to `out`. On an id without a token it sets `bad` and returns false, with the pieces of
// the earlier ids already in `out`. With prefix "##" and cleanup on, "play", "##ing", "!" become
// "play", "ing" and " !", the last cleaned to "!", giving "playing!".
bool BertTokenizer::decode(const int32_t* ids, size_t n, std::string& out, int64_t& bad) const {
  std::string piece;
  // The rules run in this order, each on the result of the one before, and see one piece at a
  // time. A pattern spread over two tokens is therefore not found: the tokens "don", "'", "t" stay
  // "don ' t", since the blank after the quote belongs to the next piece.
  static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  for (size_t i = 0; i < n; ++i) {
    std::string_view tok;
    if (!token_bytes(ids[i], tok)) {
      bad = ids[i];
      return false;
    }
    if (!decoder_word_piece_) {
      // No decoder: tokens joined by blanks.
      if (i != 0) out.push_back(' ');
      out.append(tok);
      continue;
    }
    piece.clear();
    // The first token keeps its prefix, so a lone "##ing" decodes to "##ing". An empty
    // decoder_prefix_ matches every later token, which joins them without blanks.
    if (i != 0) {
      if (tok.substr(0, decoder_prefix_.size()) == decoder_prefix_) {
        piece.append(tok.substr(decoder_prefix_.size()));
      } else {
        piece.push_back(' ');
        piece.append(tok);
      }
    } else {
      piece.append(tok);
    }
    if (decoder_cleanup_) {
      for (const auto& [from, to] : kCleanup) {
        size_t at = piece.find(from);
        if (at == std::string::npos) continue;
        std::string next;
        size_t last = 0;
        // Matches are replaced left to right, and the search resumes after each one in the old
        // piece, so " . ." becomes "..".
        for (; at != std::string::npos; at = piece.find(from, last)) {
          next.append(piece, last, at - last);
          next.append(to);
          last = at + from.size();
        }
        next.append(piece, last);
        piece.swap(next);
      }
    }
    out.append(piece);
  }
  return true;
}

namespace {

using recognise::flag;
using recognise::refuse;
using recognise::text;
using recognise::type_of;

// [token, id] of BertProcessing, or the ids of a TemplateProcessing token.
std::vector<int32_t> processor_ids(const json& v, const std::string& where) {
  auto bad = [&] { refuse("post_processor: " + where + " is not a [token, id] pair"); };
  // The tests short-circuit, so v[1] is read only once `v` is known to be a two-element array. The
  // token text in v[0] is not checked.
  if (!v.is_array() || v.size() != 2 || !v[1].is_number_integer()) bad();
  const int64_t id = v[1].get<int64_t>();
  if (id < 0 || id > INT32_MAX) bad();
  return {static_cast<int32_t>(id)};
}

}  // namespace

namespace detail_bert {

// Gives the ids to put before and after a sequence. A pair of empty lists means nothing is added,
// while nullopt means the additions are unknown; callers must keep the two apart. A template of
// [CLS], A, [SEP] with ids 101 and 102 gives {101} and {102}.
std::optional<std::pair<std::vector<int32_t>, std::vector<int32_t>>> post_processor(const json& p) {
  const std::string type = type_of(p);
  // Neither adds a token: the peer gives the plain ids.
  if (type == "null" || type == "ByteLevel")
    return std::make_pair(std::vector<int32_t>{}, std::vector<int32_t>{});
  if (type == "BertProcessing") {
    auto cls = p.find("cls"), sep = p.find("sep");
    if (cls == p.end() || sep == p.end()) refuse("post_processor: BertProcessing without cls/sep");
    return std::make_pair(processor_ids(*cls, "cls"), processor_ids(*sep, "sep"));
  }
  if (type == "TemplateProcessing") {
    // The single-sequence template: special tokens around one "A" sequence.
    auto single = p.find("single");
    auto specials = p.find("special_tokens");
    if (single == p.end() || !single->is_array() || specials == p.end() || !specials->is_object())
      refuse("post_processor: TemplateProcessing without a single template");
    std::pair<std::vector<int32_t>, std::vector<int32_t>> out;
    // Decides the side: ids go to the first list until the sequence is met, then to the second.
    bool seen_sequence = false;
    for (const json& piece : *single) {
      if (!piece.is_object() || piece.size() != 1) refuse("post_processor: unreadable template");
      if (piece.contains("Sequence")) {
        if (seen_sequence) refuse("post_processor: a template with two sequences");
        seen_sequence = true;
        continue;
      }
      auto st = piece.find("SpecialToken");
      if (st == piece.end() || !st->is_object() || !st->contains("id") || !(*st)["id"].is_string())
        refuse("post_processor: unreadable template");
      // The template only names the token; its ids come from special_tokens. There may be several,
      // and they are appended in their listed order.
      auto entry = specials->find((*st)["id"].get<std::string>());
      if (entry == specials->end() || !entry->is_object() || !entry->contains("ids") ||
          !(*entry)["ids"].is_array())
        refuse("post_processor: template token without ids");
      for (const json& id : (*entry)["ids"]) {
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX)
          refuse("post_processor: template id out of range");
        (seen_sequence ? out.second : out.first).push_back(static_cast<int32_t>(id.get<int64_t>()));
      }
    }
    return out;
  }
  return std::nullopt;  // none, or one whose additions this engine does not know
}

}  // namespace detail_bert

// The order of steps matters: options_ must be set before added tokens are normalized, and the
// vocabulary must be complete before they get their ids.
BertTokenizer BertTokenizer::from_document(const HfDocument& doc) {
  using detail_bert::post_processor;
  if (!doc.truncation.is_null()) refuse("unsupported truncation: set");
  if (!doc.padding.is_null()) refuse("unsupported padding: set");
  BertTokenizer t;

  const std::string ntype = type_of(doc.normalizer);
  if (ntype != "BertNormalizer")
    refuse("unsupported model: WordPiece with normalizer " + ntype + " (BertNormalizer only)");
  const json& n = doc.normalizer;
  t.options_.clean_text = flag(n, "clean_text", true, "normalizer");
  t.options_.handle_chinese_chars = flag(n, "handle_chinese_chars", true, "normalizer");
  t.options_.lowercase = flag(n, "lowercase", true, "normalizer");
  // Defaults to the lowercase setting, which must therefore be read first.
  t.options_.strip_accents = flag(n, "strip_accents", t.options_.lowercase, "normalizer");
  const std::string ptype = type_of(doc.pre_tokenizer);
  if (ptype != "BertPreTokenizer")
    refuse("unsupported model: WordPiece with pre_tokenizer " + ptype + " (BertPreTokenizer only)");

  const json& m = doc.model;
  if (!doc.has_vocab) refuse("model: WordPiece without a vocab");
  t.unk_token_ = text(m, "unk_token", "[UNK]", "model");
  const std::string prefix = text(m, "continuing_subword_prefix", "##", "model");
  // A missing or null limit leaves the default of max_chars_ in place; -1 or 100.0 is refused.
  if (auto it = m.find("max_input_chars_per_word"); it != m.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) refuse("model: max_input_chars_per_word is not a count");
    t.max_chars_ = it->get<size_t>();
  }

  const std::string dtype = type_of(doc.decoder);
  if (dtype == "WordPiece") {
    t.decoder_word_piece_ = true;
    t.decoder_prefix_ = text(doc.decoder, "prefix", "##", "decoder");
    t.decoder_cleanup_ = flag(doc.decoder, "cleanup", true, "decoder");
  } else if (dtype != "null") {
    refuse("unsupported model: WordPiece with decoder " + dtype + " (WordPiece or none)");
  }
  t.wrap_ = post_processor(doc.post_processor);

  // Later entries win, as in the peer's map.
  lexmill::detail::Cancel poller;
  t.vocab_.reserve(doc.vocab.size());
  // Highest id seen, including that of an entry a later duplicate replaces: "a" given as 5 and
  // then 2 maps to 2 but leaves `top` at 5. It is an upper bound, not necessarily an id in use.
  int64_t top = -1;
  for (const auto& e : doc.vocab) {
    poller.advance(e.len + 16);
    if (e.id < 0 || e.id > INT32_MAX) refuse("model.vocab: id out of range");
    t.vocab_[std::string(doc.vocab_token(e))] = static_cast<int32_t>(e.id);
    top = std::max<int64_t>(top, e.id);
  }
  if (auto it = t.vocab_.find(t.unk_token_); it != t.vocab_.end()) t.unk_id_ = it->second;
  // These views point into the keys of vocab_, so the map must be filled first.
  std::vector<std::pair<std::string_view, int32_t>> tokens(t.vocab_.begin(), t.vocab_.end());
  t.matcher_ = detail::WordPieceMatcher(std::move(tokens), prefix);

  // Counts distinct texts, not the highest id: with vocabulary ids 0, 1 and 7, the first new token
  // gets 3.
  AddedTokenIds ids(static_cast<int64_t>(t.vocab_.size()));
  std::vector<AddedToken> raw, normalized;
  if (!doc.added_tokens.is_null() && !doc.added_tokens.is_array())
    refuse("added_tokens is not a list");
  size_t index = 0;
  for (const json& a : doc.added_tokens.is_array() ? doc.added_tokens : json::array()) {
    const std::string where = "added_tokens[" + std::to_string(index++) + "]";
    if (!a.is_object()) refuse(where + " is not an object");
    AddedToken tok;
    tok.content = text(a, "content", "", where);
    tok.single_word = flag(a, "single_word", false, where);
    tok.lstrip = flag(a, "lstrip", false, where);
    tok.rstrip = flag(a, "rstrip", false, where);
    tok.normalized = flag(a, "normalized", true, where);
    tok.special = flag(a, "special", false, where);
    // Skipped before an id is assigned, so an empty entry uses none up, though it still counts in
    // `index`.
    if (tok.content.empty()) continue;
    std::string matched;
    if (tok.normalized)
      t.normalize(tok.content, matched);
    else
      matched = tok.content;
    // The vocabulary is searched for the text as written, not for its normalized form.
    tok.id = ids.assign(tok, matched, where, [&](const std::string& c) -> int64_t {
      auto it = t.vocab_.find(c);
      return it == t.vocab_.end() ? -1 : it->second;
    });
    top = std::max<int64_t>(top, tok.id);
    // added_ keeps the original text for decoding, so this copy must be made before `content` is
    // replaced by the text to match.
    t.added_.push_back(tok);
    tok.content = std::move(matched);
    (tok.normalized ? normalized : raw).push_back(std::move(tok));
  }
  t.raw_ = AddedTokenMatcher(std::move(raw), hf_word_char);
  t.normalized_ = AddedTokenMatcher(std::move(normalized), hf_word_char);

  // Id to token: the vocabulary's reverse map, then the added tokens.
  std::vector<std::pair<int32_t, std::string_view>> pairs;
  // Maps an id to its place in `pairs`, so that each id is listed once. Added tokens are put after
  // the vocabulary and so replace its text for a shared id.
  detail::SeededMap<int32_t, size_t> slot;
  auto put = [&](int32_t id, std::string_view s) {
    auto [it, fresh] = slot.try_emplace(id, pairs.size());
    if (fresh)
      pairs.emplace_back(id, s);
    else
      pairs[it->second].second = s;
  };
  for (const auto& [tok, id] : t.vocab_) put(id, tok);
  for (const AddedToken& a : t.added_) put(a.id, a.content);
  t.tokens_.build(pairs);
  t.max_id_ = static_cast<int32_t>(top);
  t.build_ascii_tables();
  return t;
}

}  // namespace lexmill::exact
