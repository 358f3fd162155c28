// The recognisers: a source file to the typed stages of a Tokenizer, or an
// error naming the part the engine cannot run exactly. Only shapes that the
// engine reproduces exactly are accepted, because a pipeline run slightly
// differently gives counts that look right and are not. All of it runs once
// per load, out of line; the stages' headers hold only what runs per call.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/cancel.hpp"
#include "common/clip.hpp"
#include "common/seeded_map.hpp"
#include "exact/hf_json.hpp"
#include "exact/json_number.hpp"
#include "exact/sentencepiece_model.hpp"
#include "exact/tekken.hpp"
#include "exact/tokenizer.hpp"
#include "exact/utf8.hpp"

namespace lexmill::exact {
namespace {

using recognise::flag;
using recognise::refuse;
using recognise::text;
using recognise::type_of;

// The model's type. tokenizers also reads an untyped model by its members:
// a list of [piece, score] pairs is Unigram's, anything else is treated as BPE.
std::string model_type(const HfDocument& doc) {
  auto it = doc.model.find("type");
  if (it == doc.model.end()) return doc.has_scored_vocab ? "Unigram" : "BPE";
  if (!it->is_string()) refuse("unsupported model: " + detail::clip(it->dump()));
  return it->get<std::string>();
}

void refuse_truncation_and_padding(const HfDocument& doc) {
  if (!doc.truncation.is_null()) refuse("unsupported truncation: set");
  if (!doc.padding.is_null()) refuse("unsupported padding: set");
}

// ---------------------------------------------------------------------------
// Normalizer and pre-tokenizer of a byte-level BPE file.

// A regex Replace pattern the engine runs exactly: a run of one character,
// "c{n,}" or "c+" (the T5 shape's " {2,}"), as `step`; anything else is refused.
void regex_replace(const std::string& regex, normalize_step::Replace& step) {
  auto refuse_it = [&] {
    refuse("unsupported normalizer: Replace with the regex " + detail::clip(regex));
  };
  if (regex.empty()) refuse_it();
  const auto lead = static_cast<unsigned char>(regex[0]);
  const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (len > regex.size()) refuse_it();
  const std::string c = regex.substr(0, len);
  if (len == 1 && std::string_view("\\^$.|?*+()[]{}").find(c[0]) != std::string_view::npos)
    refuse_it();
  const std::string rest = regex.substr(len);
  size_t min_run = 0;
  if (rest == "+") {
    min_run = 1;
  } else if (rest.size() >= 4 && rest.front() == '{' && rest.substr(rest.size() - 2) == ",}") {
    const std::string digits = rest.substr(1, rest.size() - 3);
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      refuse_it();
    min_run = std::stoul(digits);
    if (min_run == 0) refuse_it();
  } else {
    refuse_it();
  }
  step.from = c;
  step.min_run = min_run;
}

// The anchored regex replacements of the generic SentencePiece conversion:
// "\A c+| c+\z" (or one side of it) by nothing, and "\A<literal>" by
// anything; nothing for any other regex.
std::optional<normalize_step::Step> anchored_replace(const std::string& regex,
                                                     const std::string& content) {
  // The byte length of the literal character at `at`, or 0.
  auto literal = [&](size_t at) -> size_t {
    if (at >= regex.size()) return 0;
    const auto lead = static_cast<unsigned char>(regex[at]);
    if (lead < 0x80)
      return std::string_view("\\^$.|?*+()[]{}").find(regex[at]) == std::string_view::npos ? 1 : 0;
    const size_t len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return at + len <= regex.size() ? len : 0;
  };
  const std::string_view re(regex);
  auto refuse_it = [&] {
    refuse("unsupported normalizer: Replace with the regex " + detail::clip(regex) +
           " and a content other than nothing");
  };
  // c+\z
  auto trailing_run = [&](std::string_view part, std::string& c) {
    const size_t len = literal(static_cast<size_t>(part.data() - re.data()));
    if (len == 0 || part.size() != len + 3 || part.substr(len) != "+\\z") return false;
    c.assign(part.substr(0, len));
    return true;
  };
  normalize_step::Trim trim;
  if (re.substr(0, 2) == "\\A") {
    const size_t len = literal(2);
    if (len == 0) return std::nullopt;
    trim.c.assign(re.substr(2, len));
    const std::string_view rest = re.substr(2 + len);
    if (rest == "+") {
      if (!content.empty()) refuse_it();
      trim.left = true;
      return trim;
    }
    std::string right;
    if (rest.substr(0, 2) == "+|" && trailing_run(rest.substr(2), right) && right == trim.c) {
      if (!content.empty()) refuse_it();
      trim.left = trim.right = true;
      return trim;
    }
    // A literal after the anchor: it is replaced where it starts the stretch.
    size_t at = 2;
    while (at < regex.size()) {
      const size_t l = literal(at);
      if (l == 0) return std::nullopt;
      at += l;
    }
    return normalize_step::ReplaceStart{regex.substr(2), content};
  }
  if (trailing_run(re, trim.c)) {
    if (!content.empty()) refuse_it();
    trim.right = true;
    return trim;
  }
  return std::nullopt;
}

// tokenizers' Precompiled: it fails to load an absent or empty map and
// panics on text with a map of no rules, so only a map with rules runs.
normalize_step::Precompiled precompiled_step(const json& n) {
  const std::string where = "normalizer Precompiled";
  const std::string encoded = text(n, "precompiled_charsmap", "", where);
  if (encoded.empty()) refuse("unsupported normalizer: Precompiled without a precompiled_charsmap");
  std::string blob;
  if (!base64::decode_strict(encoded, blob)) refuse(where + ": precompiled_charsmap is not base64");
  normalize_step::Precompiled step;
  try {
    step.charsmap = PrecompiledCharsmap::from_blob(blob);
  } catch (const std::runtime_error& e) {
    refuse(where + ": " + e.what());
  }
  if (step.charsmap.empty())
    refuse("unsupported normalizer: Precompiled with an empty precompiled_charsmap");
  return step;
}

void normalizer_steps(const json& n, std::vector<normalize_step::Step>& steps) {
  const std::string type = type_of(n);
  if (type == "Sequence") {
    auto it = n.find("normalizers");
    if (it == n.end() || !it->is_array()) refuse("normalizer: Sequence without a normalizers list");
    for (const json& part : *it) {
      if (part.is_null()) refuse("unsupported normalizer: null");
      normalizer_steps(part, steps);
    }
    return;
  }
  if (type == "NFC") return steps.push_back(normalize_step::Nfc{});
  if (type == "NFD") return steps.push_back(normalize_step::Nfd{});
  if (type == "NFKC") return steps.push_back(normalize_step::Nfkc{});
  if (type == "NFKD") return steps.push_back(normalize_step::Nfkd{});
  if (type == "Lowercase") return steps.push_back(normalize_step::Lowercase{});
  if (type == "Precompiled") return steps.push_back(precompiled_step(n));
  if (type == "Prepend") {
    return steps.push_back(normalize_step::Prepend{text(n, "prepend", "", "normalizer Prepend")});
  }
  if (type == "Strip") {
    return steps.push_back(normalize_step::Strip{flag(n, "strip_left", true, "normalizer Strip"),
                                                 flag(n, "strip_right", true, "normalizer Strip")});
  }
  if (type == "Replace") {
    normalize_step::Replace r;
    r.to = text(n, "content", "", "normalizer Replace");
    auto pat = n.find("pattern");
    if (pat == n.end() || !pat->is_object()) refuse("normalizer: Replace without a pattern");
    if (auto lit = pat->find("String"); lit != pat->end() && lit->is_string()) {
      r.from = lit->get<std::string>();
    } else if (auto re = pat->find("Regex"); re != pat->end() && re->is_string()) {
      if (auto anchored = anchored_replace(re->get<std::string>(), r.to))
        return steps.push_back(std::move(*anchored));
      regex_replace(re->get<std::string>(), r);
    } else {
      refuse("normalizer: Replace without a String or Regex pattern");
    }
    return steps.push_back(std::move(r));
  }
  refuse("unsupported normalizer: " + type);
}

Normalizer read_normalizer(const json& n) {
  const std::string type = type_of(n);
  if (type == "null") return NoNormalizer{};
  std::vector<normalize_step::Step> steps;
  normalizer_steps(n, steps);
  // NFC alone (Qwen2), however often it is listed, keeps its quick-check path.
  if (std::all_of(steps.begin(), steps.end(),
                  [](const auto& s) { return std::holds_alternative<normalize_step::Nfc>(s); }))
    return steps.empty() ? Normalizer{NoNormalizer{}} : Normalizer{NfcNormalizer{}};
  return NormalizerSequence{std::move(steps)};
}

struct SplitPart {
  Split split;
  std::string pattern;
};

SplitPart split_part(const json& s) {
  auto pat = s.find("pattern");
  if (pat == s.end() || !pat->is_object() || !pat->contains("Regex") ||
      !(*pat)["Regex"].is_string())
    refuse("unsupported Split pattern: " +
           (pat == s.end() ? std::string("none") : detail::clip(pat->dump())));
  const std::string regex = (*pat)["Regex"].get<std::string>();
  const auto known = split_from_pattern(regex);
  if (!known) refuse("unsupported Split pattern: " + detail::clip(regex));
  auto beh = s.find("behavior");
  const std::string behavior = beh != s.end() && beh->is_string() ? beh->get<std::string>() : "";
  const bool invert = flag(s, "invert", false, "pre_tokenizer Split");
  // The known patterns match every character, so keeping the matches as
  // pieces (Isolated) and dropping what lies between them (Removed,
  // inverted) give the same pieces.
  if (!((behavior == "Isolated" && !invert) || (behavior == "Removed" && invert)))
    refuse("unsupported Split behavior: " + (behavior.empty() ? std::string("none") : behavior) +
           (invert ? " with invert" : ""));
  return SplitPart{*known, regex};
}

void byte_level_options(const json& b, ByteLevel& out, std::string& pattern, bool after_split) {
  out.add_prefix_space = flag(b, "add_prefix_space", true, "pre_tokenizer ByteLevel");
  const bool regex = flag(b, "use_regex", true, "pre_tokenizer ByteLevel");
  if (regex && after_split)
    refuse("unsupported pre_tokenizer: ByteLevel with use_regex after a Split");
  if (regex) {
    out.split = Split::kGpt2;  // ByteLevel's use_regex: GPT-2's split
    pattern = pattern_of(Split::kGpt2);
  }
}

Metaspace metaspace(const json& m) {
  const std::string where = "pre_tokenizer Metaspace";
  Metaspace out;
  out.replacement = text(m, "replacement", "\u2581", where);
  if (out.replacement.empty()) refuse(where + ": an empty replacement");
  out.split = flag(m, "split", true, where);
  auto scheme = m.find("prepend_scheme");
  if (scheme != m.end() && !scheme->is_null()) {
    const std::string s = text(m, "prepend_scheme", "", where);
    if (s == "always")
      out.prepend = Metaspace::Prepend::kAlways;
    else if (s == "first")
      out.prepend = Metaspace::Prepend::kFirst;
    else if (s == "never")
      out.prepend = Metaspace::Prepend::kNever;
    else
      refuse(where + ": unsupported prepend_scheme " + detail::clip(s));
  } else {
    // Files written before prepend_scheme existed say add_prefix_space.
    out.prepend = flag(m, "add_prefix_space", true, where) ? Metaspace::Prepend::kAlways
                                                           : Metaspace::Prepend::kNever;
  }
  return out;
}

PreTokenizer bpe_pre_tokenizer(const json& t, std::string& pattern) {
  ByteLevel out;
  const std::string type = type_of(t);
  if (type == "null") return WholeText{};
  if (type == "Metaspace") return metaspace(t);
  if (type == "ByteLevel") {
    byte_level_options(t, out, pattern, false);
    return out;
  }
  if (type != "Sequence") refuse("unsupported pre_tokenizer: " + type);
  auto it = t.find("pretokenizers");
  if (it == t.end() || !it->is_array())
    refuse("pre_tokenizer: Sequence without a pretokenizers list");
  const json& list = *it;
  if (list.size() == 1 && type_of(list[0]) == "Metaspace") return metaspace(list[0]);
  // [Split, ByteLevel] or [ByteLevel]: the byte-level spelling comes last.
  if (list.empty() || type_of(list.back()) != "ByteLevel") {
    for (const json& part : list)
      if (type_of(part) != "Split" && type_of(part) != "ByteLevel")
        refuse("unsupported pre_tokenizer: " + type_of(part));
    refuse("unsupported pre_tokenizer: a Sequence that does not end with ByteLevel");
  }
  if (list.size() > 2) refuse("unsupported pre_tokenizer: a Sequence of more than two parts");
  if (list.size() == 2) {
    if (type_of(list[0]) != "Split") refuse("unsupported pre_tokenizer: " + type_of(list[0]));
    SplitPart s = split_part(list[0]);
    out.split = s.split;
    out.split_first = true;
    pattern = std::move(s.pattern);
    byte_level_options(list[1], out, pattern, true);
    return out;
  }
  byte_level_options(list[0], out, pattern, false);
  return out;
}

// The decoder chain of a BPE file whose vocabulary is spelled in characters.
void decoder_steps(const json& d, std::vector<decode_step::Step>& steps) {
  const std::string type = type_of(d);
  const std::string where = "decoder " + type;
  if (type == "Sequence") {
    auto it = d.find("decoders");
    if (it == d.end() || !it->is_array()) refuse("decoder: Sequence without a decoders list");
    for (const json& part : *it) decoder_steps(part, steps);
    return;
  }
  if (type == "ByteFallback") return steps.push_back(decode_step::ByteFallback{});
  if (type == "Fuse") return steps.push_back(decode_step::Fuse{});
  if (type == "Replace") {
    decode_step::Replace r;
    r.to = text(d, "content", "", where);
    auto pat = d.find("pattern");
    auto lit = pat == d.end() || !pat->is_object() ? d.end() : pat->find("String");
    if (pat == d.end() || !pat->is_object() || lit == pat->end() || !lit->is_string())
      refuse("unsupported decoder: Replace without a String pattern");
    r.from = lit->get<std::string>();
    return steps.push_back(std::move(r));
  }
  if (type == "Strip") {
    decode_step::Strip s;
    s.content = text(d, "content", " ", where);
    // The peer's content is one character; a file with more (or none) does not load there.
    size_t first = 0;
    if (!s.content.empty()) utf8::decode(s.content, 0, &first);
    if (s.content.empty() || first != s.content.size())
      refuse("unsupported decoder: Strip content " +
             detail::clip(json(s.content).dump(-1, ' ', false, json::error_handler_t::replace)) +
             " is not one character");
    for (auto [name, slot] : {std::pair{"start", &s.start}, std::pair{"stop", &s.stop}}) {
      auto it = d.find(name);
      if (it == d.end() || it->is_null()) continue;
      if (!it->is_number_unsigned()) refuse(where + ": " + name + " is not a count");
      *slot = it->get<size_t>();
    }
    return steps.push_back(std::move(s));
  }
  if (type == "Metaspace") {
    const Metaspace m = metaspace(d);
    return steps.push_back(
        decode_step::Metaspace{m.replacement, m.prepend != Metaspace::Prepend::kNever});
  }
  refuse("unsupported decoder: " + type);
}

// The decoder of a vocabulary spelled in characters: tokenizers joins the
// tokens with blanks when there is none.
Decoder text_decoder(const json& d) {
  if (type_of(d) == "null") return SpaceJoinDecoder{};
  DecoderSequence seq;
  decoder_steps(d, seq.steps);
  return seq;
}

// Whether no vocabulary token holds `mark` after another character: then a
// merge never joins across a place just before a mark (WordStarts).
template <class Tokens>
bool cuts_before(std::string_view mark, const Tokens& tokens) {
  for (std::string_view t : tokens)
    for (size_t at = t.find(mark, 1); at != std::string_view::npos; at = t.find(mark, at + 1))
      if (at < mark.size() || t.compare(at - mark.size(), mark.size(), mark) != 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Added tokens: ids as the peer assigns them, then the entries the
// added-vocabulary stage matches and decodes.

template <class VocabId, class Matched, class Known, class Decoded>
std::vector<AddedTokenVocabulary::Entry> added_entries(const json& list, int64_t vocab_size,
                                                       VocabId&& vocab_id, Matched&& matched_of,
                                                       Known&& known_as, Decoded&& decoded) {
  std::vector<AddedTokenVocabulary::Entry> out;
  AddedTokenIds ids(vocab_size);
  size_t index = 0;
  for (AddedToken t : parse_added_tokens(list)) {
    const std::string where = "added_tokens[" + std::to_string(index++) + "]";
    if (t.content.empty()) continue;
    std::string matched = t.normalized ? matched_of(t.content) : t.content;
    t.id = ids.assign(t, matched, where, vocab_id);
    AddedTokenVocabulary::Entry e;
    e.bytes = decoded(t.content, matched);
    t.content = known_as(t.content, matched);
    e.token = std::move(t);
    e.matched = std::move(matched);
    out.push_back(std::move(e));
  }
  return out;
}

CutRule cut_rule(const AddedTokenVocabulary& added, CutRule::Normalizer n) {
  CutRule r;
  for (const auto& e : added.entries()) r.add_token(e.token, n);
  return r;
}

// ---------------------------------------------------------------------------
// Byte-level BPE (GPT-2, GPT-4o, Llama 3, Qwen2 files).

Tokenizer bpe_tokenizer(std::string name, const HfDocument& doc, std::string data) {
  refuse_truncation_and_padding(doc);
  const Normalizer normalizer = read_normalizer(doc.normalizer);
  std::string pattern;
  PreTokenizer pre = bpe_pre_tokenizer(doc.pre_tokenizer, pattern);
  // ByteLevel spells every byte as a character of its alphabet, which the
  // model undoes at load to merge bytes; any other pipeline merges characters
  // of the vocabulary's own spelling.
  const ByteLevel* byte_level = std::get_if<ByteLevel>(&pre);
  const bool chars = byte_level == nullptr;

  const json& m = doc.model;
  if (!doc.has_vocab) refuse("model: BPE without a vocab");
  if (!doc.has_merges) refuse("model: BPE without merges");
  // A dropout of 0 never drops a merge: the peer's ids are those of no dropout.
  auto dropout = m.find("dropout");
  if (dropout != m.end() && !dropout->is_null() &&
      !(dropout->is_number() && dropout->get<double>() == 0.0))
    refuse("unsupported BPE option: dropout");
  const bool byte_fallback = flag(m, "byte_fallback", false, "model");
  if (byte_fallback && !chars) refuse("unsupported BPE option: byte_fallback with ByteLevel");
  for (const char* affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    auto a = m.find(affix);
    if (a == m.end() || a->is_null()) continue;
    if (!a->is_string()) refuse(std::string("model: ") + affix + " is not a string");
    if (!a->get<std::string>().empty()) refuse(std::string("unsupported BPE option: ") + affix);
  }
  MergesBpe::Options opt;
  opt.char_symbols = chars;
  opt.byte_fallback = byte_fallback;
  opt.ignore_merges = flag(m, "ignore_merges", false, "model");
  opt.fuse_unk = flag(m, "fuse_unk", false, "model");
  std::optional<std::string> unk_token;
  if (auto unk = m.find("unk_token"); unk != m.end() && !unk->is_null()) {
    if (!unk->is_string()) refuse("model: unk_token is not a string");
    unk_token = unk->get<std::string>();
  }
  Decoder decoder = BytesDecoder{};
  if (!chars) {
    if (type_of(doc.decoder) != "ByteLevel") refuse("unsupported decoder: " + type_of(doc.decoder));
  } else {
    decoder = text_decoder(doc.decoder);
  }
  // Parsed now, so that a bad list is refused before the vocabulary is built.
  (void)parse_added_tokens(doc.added_tokens);
  const PostProcessor post = PostProcessor::from_json(doc.post_processor);
  lexmill::detail::Cancel::ask_interpreter();

  MergesBpe bpe;
  // Tokens as written, for resolving merges and the unknown token; later
  // entries win, as in tokenizers' map.
  detail::SeededMap<std::string_view, int32_t> by_text;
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
  decoded.reserve(doc.vocab.size());
  auto keep_bytes = [&](int32_t id, std::string_view bytes) {
    decoded.push_back(Decoded{id, static_cast<uint32_t>(bytes.size()), decoded_arena.size()});
    decoded_arena.append(bytes);
  };
  lexmill::detail::Cancel poller;
  int64_t top = -1;
  for (const auto& e : doc.vocab) {
    poller.advance(e.len + 16);
    const std::string_view token = doc.vocab_token(e);
    const auto id = static_cast<int32_t>(e.id);
    top = std::max<int64_t>(top, id);
    by_text[token] = id;
    if (chars) {
      bpe.add_token(token, id);
      keep_bytes(id, token);
      continue;
    }
    // Tokens outside the byte alphabet never come out of merging; they decode
    // to their own text, as tokenizers' ByteLevel decoder gives them.
    if (auto b = alphabet_to_bytes(token)) {
      bpe.add_token(*b, id);
      keep_bytes(id, *b);
    } else {
      keep_bytes(id, token);
    }
  }
  if (unk_token) {
    auto it = by_text.find(*unk_token);
    opt.unk_id = it == by_text.end() ? MergesBpe::kMissingUnk : it->second;
    opt.unk_name = *unk_token;
  }
  bpe.set_options(opt);

  std::string joined;
  auto id_of = [&](std::string_view tok) {
    auto it = by_text.find(tok);
    if (it == by_text.end())
      refuse("model.merges: token " + detail::clip(tok) + " is not in the vocabulary");
    return it->second;
  };
  int32_t rank = 0;
  for (const auto& mg : doc.merges) {
    poller.advance(mg.len + mg.len2 + 16);
    std::string_view a, b;
    if (mg.pair) {
      a = doc.merge_text(mg.off, mg.len);
      b = doc.merge_text(mg.off2, mg.len2);
    } else {
      const std::string_view s = doc.merge_text(mg.off, mg.len);
      const size_t sp = s.find(' ');
      if (sp == std::string_view::npos || s.find(' ', sp + 1) != std::string_view::npos)
        refuse("model.merges: entry " + std::to_string(rank) +
               " is not two tokens separated by one blank: " + detail::clip(s));
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    }
    joined.assign(a);
    joined.append(b);
    const int32_t ia = id_of(a), ib = id_of(b), iab = id_of(joined);
    bpe.add_merge(ia, ib, iab, rank++);
  }

  // Added tokens are matched, known and decoded by their normalised text.
  // They decode through the ByteLevel decoder like any token: text in the
  // byte alphabet gives its bytes, other text itself.
  auto normalized = [&](const std::string& c) {
    return std::visit([&](const auto& n) { return n.normalize_token(c); }, normalizer);
  };
  AddedTokenVocabulary added(added_entries(
      doc.added_tokens, static_cast<int64_t>(by_text.size()),
      [&](const std::string& c) -> int64_t {
        auto it = by_text.find(c);
        return it == by_text.end() ? -1 : it->second;
      },
      normalized, [](const std::string&, const std::string& matched) { return matched; },
      [&](const std::string&, const std::string& matched) {
        auto b = chars ? std::nullopt : alphabet_to_bytes(matched);
        return b ? *b : matched;
      }));

  // One entry per id, the last given.
  std::stable_sort(decoded.begin(), decoded.end(),
                   [](const Decoded& x, const Decoded& y) { return x.id < y.id; });
  std::vector<std::pair<int32_t, std::string_view>> id_bytes;
  id_bytes.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (i + 1 < decoded.size() && decoded[i + 1].id == decoded[i].id) continue;
    id_bytes.emplace_back(decoded[i].id,
                          std::string_view(decoded_arena).substr(decoded[i].off, decoded[i].len));
  }
  std::vector<Decoded>().swap(decoded);
  bpe.set_decoded(std::move(id_bytes), static_cast<int32_t>(top));

  // Character-spelled vocabularies (SentencePiece's) are merged word by word
  // where no token spans the start of a word.
  if (chars) {
    std::vector<std::string_view> tokens;
    tokens.reserve(by_text.size());
    for (const auto& [t, id] : by_text) tokens.push_back(t);
    const std::string mark = "\u2581";
    WordStarts words;
    if (by_text.count(mark) && cuts_before(mark, tokens)) words.mark = mark;
    if (auto* w = std::get_if<WholeText>(&pre)) w->words = words;
    if (auto* ms = std::get_if<Metaspace>(&pre); ms && ms->replacement == mark) ms->words = words;
  }

  // The cut rule holds for a split at line feeds that the normalizer keeps.
  CutRule cut = CutRule::none();
  const bool keeps_lines = std::visit([](const auto& n) { return n.keeps_lines(); }, normalizer);
  if (byte_level && byte_level->split && keeps_lines) {
    cut = cut_rule(added, std::visit([](const auto& n) { return n.cut_kind(); }, normalizer));
    if (byte_level->prefix_before_whole()) cut.prefix_blank_before_whole_text();
  }
  Tokenizer::Stages stages{std::move(added), normalizer, std::move(pre),
                           std::move(bpe),   post,       std::move(decoder)};
  return Tokenizer(std::move(name), std::move(pattern), std::move(stages), std::move(cut),
                   std::make_shared<const std::string>(std::move(data)));
}

// ---------------------------------------------------------------------------
// BERT-family WordPiece.

Tokenizer wordpiece_tokenizer(std::string name, const HfDocument& doc, std::string data) {
  refuse_truncation_and_padding(doc);
  const std::string ntype = type_of(doc.normalizer);
  if (ntype != "BertNormalizer")
    refuse("unsupported model: WordPiece with normalizer " + ntype + " (BertNormalizer only)");
  const json& n = doc.normalizer;
  BertOptions o;
  o.clean_text = flag(n, "clean_text", true, "normalizer");
  o.handle_chinese_chars = flag(n, "handle_chinese_chars", true, "normalizer");
  o.lowercase = flag(n, "lowercase", true, "normalizer");
  o.strip_accents = flag(n, "strip_accents", o.lowercase, "normalizer");
  const std::string ptype = type_of(doc.pre_tokenizer);
  if (ptype != "BertPreTokenizer")
    refuse("unsupported model: WordPiece with pre_tokenizer " + ptype + " (BertPreTokenizer only)");

  const json& m = doc.model;
  if (!doc.has_vocab) refuse("model: WordPiece without a vocab");
  WordPiece::Options wo;
  wo.unk_token = text(m, "unk_token", "[UNK]", "model");
  wo.prefix = text(m, "continuing_subword_prefix", "##", "model");
  if (auto it = m.find("max_input_chars_per_word"); it != m.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) refuse("model: max_input_chars_per_word is not a count");
    wo.max_chars = it->get<size_t>();
  }

  Decoder decoder = SpaceJoinDecoder{};
  const std::string dtype = type_of(doc.decoder);
  if (dtype == "WordPiece") {
    decoder = WordPieceDecoder{text(doc.decoder, "prefix", "##", "decoder"),
                               flag(doc.decoder, "cleanup", true, "decoder")};
  } else if (dtype != "null") {
    refuse("unsupported model: WordPiece with decoder " + dtype + " (WordPiece or none)");
  }
  const PostProcessor post = PostProcessor::from_json(doc.post_processor);

  lexmill::detail::Cancel poller;
  std::vector<std::pair<std::string_view, int32_t>> vocab;
  vocab.reserve(doc.vocab.size());
  for (const auto& e : doc.vocab) {
    poller.advance(e.len + 16);
    vocab.emplace_back(doc.vocab_token(e), static_cast<int32_t>(e.id));
  }
  WordPiece model(vocab, std::move(wo));

  // Added tokens are matched by their normalised text and known and decoded
  // by the text the file gives.
  const BertNormalizer bert{o};
  AddedTokenVocabulary added(added_entries(
      doc.added_tokens, static_cast<int64_t>(model.size()),
      [&](const std::string& c) { return model.token_id(c); },
      [&](const std::string& c) { return bert.normalize_token(c); },
      [](const std::string& content, const std::string&) { return content; },
      [](const std::string& content, const std::string&) { return content; }));
  CutRule cut = cut_rule(added, CutRule::Normalizer::kBert);

  // Without normalized added tokens to match in between, the normalizer runs
  // fused into the pre-tokenizer's pass.
  Normalizer normalizer = NoNormalizer{};
  PreTokenizer pre = BertFused(o);
  if (added.matches_normalized()) {
    normalizer = bert;
    pre = BertSplit{};
  }
  Tokenizer::Stages stages{
      std::move(added),  std::move(normalizer), std::move(pre), std::move(model), post,
      std::move(decoder)};
  return Tokenizer(std::move(name), "", std::move(stages), std::move(cut),
                   std::make_shared<const std::string>(std::move(data)));
}

// ---------------------------------------------------------------------------
// Unigram (T5, ALBERT, XLM-R and the generic SentencePiece conversion).

// The pieces as tokenizers holds them: ids by position, every piece matched,
// scores read from the number's text as tokenizers reads it (the nearest
// double is not always what it gets, and exact ties between sums decide).
std::vector<Piece> unigram_pieces(const HfDocument& doc) {
  std::vector<Piece> pieces;
  pieces.reserve(doc.scored_vocab.size());
  detail::SeededMap<std::string_view, size_t> seen;
  seen.reserve(doc.scored_vocab.size());
  lexmill::detail::Cancel poller;
  for (const auto& e : doc.scored_vocab) {
    const size_t i = pieces.size();
    const std::string_view piece = doc.scored_piece(e);
    const std::string_view written = doc.score_text(e);
    poller.advance(e.len + e.score_len + 16);
    const std::string where = "model.vocab: entry " + std::to_string(i) + " (" +
                              json(std::string(detail::clip(piece))).dump() + ")";
    // tokenizers scores the unknown token from the lowest score, an empty
    // piece's too, and lets the last of equal pieces win: neither is modelled.
    if (piece.empty()) refuse("unsupported Unigram vocabulary: " + where + " is empty");
    if (piece.size() > kMaxPieceBytes)
      refuse("unsupported Unigram vocabulary: " + where + " is longer than " +
             std::to_string(kMaxPieceBytes) + " bytes");
    if (auto [it, fresh] = seen.try_emplace(piece, i); !fresh)
      refuse("unsupported Unigram vocabulary: " + where + " repeats entry " +
             std::to_string(it->second));
    const std::optional<double> score = tokenizers_json_double(written);
    if (!score)
      refuse("unsupported Unigram vocabulary: " + where + " has the score " +
             detail::clip(written) + " (more than 19 significant digits)");
    if (!std::isfinite(*score))
      refuse(where + ": the score " + detail::clip(written) + " is out of range");
    pieces.push_back(Piece{std::string(piece), *score, PieceKind::kNormal});
  }
  return pieces;
}

Tokenizer unigram_tokenizer(std::string name, const HfDocument& doc, std::string data) {
  refuse_truncation_and_padding(doc);
  const json& m = doc.model;
  if (doc.has_vocab) refuse("tokenizer.json: model.vocab is not a list of [piece, score] pairs");
  if (!doc.has_scored_vocab) refuse("model: Unigram without a vocab");
  if (doc.scored_vocab.empty()) refuse("model: Unigram with an empty vocab");
  // tokenizers reads these strictly: null is not a boolean, nor 1.0 an id.
  bool byte_fallback = false;
  if (auto it = m.find("byte_fallback"); it != m.end()) {
    if (!it->is_boolean()) refuse("model: byte_fallback is not a boolean");
    byte_fallback = it->get<bool>();
  }
  std::optional<int32_t> unk_id;
  if (auto it = m.find("unk_id"); it != m.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() >= doc.scored_vocab.size())
      refuse("model: unk_id " + detail::clip(it->dump()) + " is not the id of a piece");
    unk_id = static_cast<int32_t>(it->get<uint64_t>());
  }

  const Normalizer normalizer = read_normalizer(doc.normalizer);
  std::string pattern;
  PreTokenizer pre = bpe_pre_tokenizer(doc.pre_tokenizer, pattern);
  // Metaspace cuts at its replacement character only when it splits; the
  // model itself is never given words cut out of one piece, since a path's
  // running score rounds differently from a word's own and ties move.
  if (std::holds_alternative<ByteLevel>(pre))
    refuse("unsupported pre_tokenizer: ByteLevel with a Unigram model");
  Decoder decoder = text_decoder(doc.decoder);
  (void)parse_added_tokens(doc.added_tokens);
  const PostProcessor post = PostProcessor::from_json(doc.post_processor);
  lexmill::detail::Cancel::ask_interpreter();

  UnigramModel model =
      UnigramModel::build(unigram_pieces(doc), unk_id, byte_fallback, Ties::kTokenizers);
  // Added tokens are matched by their normalised text, known by the text the
  // file gives and decoded by the normalised one, as tokenizers does.
  auto normalized = [&](const std::string& c) {
    return std::visit([&](const auto& n) { return n.normalize_token(c); }, normalizer);
  };
  AddedTokenVocabulary added(added_entries(
      doc.added_tokens, model.id_end(), [&](const std::string& c) { return model.token_id(c); },
      normalized, [](const std::string& content, const std::string&) { return content; },
      [](const std::string&, const std::string& matched) { return matched; }));
  Tokenizer::Stages stages{std::move(added), normalizer, std::move(pre),
                           std::move(model), post,       std::move(decoder)};
  return Tokenizer(std::move(name), std::move(pattern), std::move(stages), CutRule::none(),
                   std::make_shared<const std::string>(std::move(data)));
}

}  // namespace

namespace {

Tokenizer tiktoken_tokenizer(std::string name, std::string_view data, std::string_view split,
                             std::vector<SpecialTokens::Token> specials, bool matched) {
  auto grammar = split_from_name(split);
  if (!grammar) grammar = split_from_pattern(split);
  if (!grammar)
    throw std::invalid_argument(
        "unsupported pre-tokenizer pattern: only the patterns of r50k_base/gpt2, "
        "cl100k_base and o200k_base are built in");
  SpecialTokenVocabulary added{SpecialTokens(std::move(specials)), matched};
  // Special tokens may be matched in the text, depending on the call.
  CutRule cut;
  if (matched)
    for (const auto& s : added.specials().tokens()) {
      AddedToken t;
      t.content = s.text;
      cut.add_token(t, CutRule::Normalizer::kNone);
    }
  // A .tiktoken encoding has no post-processor: add_special_tokens does not apply.
  Tokenizer::Stages stages{std::move(added),
                           NoNormalizer{},
                           GrammarSplit{*grammar},
                           RankBpe::from_tiktoken(data),
                           PostProcessor{std::nullopt},
                           BytesDecoder{}};
  return Tokenizer(std::move(name), std::string(pattern_of(*grammar)), std::move(stages),
                   std::move(cut), nullptr);
}

}  // namespace

Tokenizer Tokenizer::from_tiktoken(std::string name, std::string_view data, std::string_view split,
                                   std::vector<SpecialTokens::Token> specials) {
  return tiktoken_tokenizer(std::move(name), data, split, std::move(specials), true);
}

Tokenizer Tokenizer::from_tiktoken_plain(std::string name, std::string_view data,
                                         std::string_view split,
                                         std::vector<SpecialTokens::Token> specials) {
  return tiktoken_tokenizer(std::move(name), data, split, std::move(specials), false);
}

Tokenizer Tokenizer::from_tekken(std::string name, std::string_view data) {
  TekkenFile f = read_tekken(data);
  try {
    return from_tiktoken_plain(std::move(name), f.ranks, name_of(f.split), std::move(f.specials));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("tekken.json: ") + e.what());
  }
}

Tokenizer Tokenizer::from_json(std::string name, std::string data) {
  if (looks_like_tekken(data)) return from_tekken(std::move(name), data);
  return from_hf_json(std::move(name), std::move(data));
}

Tokenizer Tokenizer::from_hf_json(std::string name, std::string data) {
  lexmill::detail::Cancel::ask_interpreter();
  const HfDocument doc = read_hf_json(data);
  const std::string type = model_type(doc);
  if (type == "WordPiece") return wordpiece_tokenizer(std::move(name), doc, std::move(data));
  if (type == "Unigram") return unigram_tokenizer(std::move(name), doc, std::move(data));
  if (type != "BPE") refuse("unsupported model: " + type);
  return bpe_tokenizer(std::move(name), doc, std::move(data));
}

// ---------------------------------------------------------------------------
// SentencePiece .model files, giving the sentencepiece library's encode (no BOS
// or EOS): its normalizer, then its model over the normalized text. Control
// pieces (<s>, </s>) are ids for decoding and lookups; their text in the input
// is ordinary text, as sentencepiece treats it. User-defined pieces are kept
// whole by the normalizer and the model, as the peer keeps them.
Tokenizer Tokenizer::from_sentencepiece(std::string name, std::string data) {
  lexmill::detail::Cancel::ask_interpreter();
  const SentencePieceModelProto proto = read_sentencepiece_model(data);
  check_sentencepiece_model(proto);
  const SpTrainerSpec& trainer = proto.trainer_spec;

  std::vector<Piece> pieces;
  pieces.reserve(proto.pieces.size());
  std::vector<SpecialTokens::Token> specials;
  SentencePieceDecoder decoder;
  decoder.kinds.resize(proto.pieces.size(), SentencePieceDecoder::kText);
  decoder.bytes.resize(proto.pieces.size(), 0);
  decoder.unk_surface = trainer.unk_surface;
  decoder.add_dummy_prefix = proto.normalizer_spec.add_dummy_prefix;
  decoder.remove_extra_whitespaces = proto.normalizer_spec.remove_extra_whitespaces;
  for (size_t i = 0; i < proto.pieces.size(); ++i) {
    const SpPiece& p = proto.pieces[i];
    pieces.push_back(Piece{p.piece, static_cast<double>(p.score), static_cast<PieceKind>(p.type)});
    switch (p.type) {
      case SpPieceType::kControl:
        decoder.kinds[i] = SentencePieceDecoder::kControl;
        break;
      case SpPieceType::kUnknown:
        decoder.kinds[i] = SentencePieceDecoder::kUnknown;
        break;
      case SpPieceType::kByte:
        decoder.kinds[i] = SentencePieceDecoder::kByte;
        decoder.bytes[i] = static_cast<uint8_t>(std::stoi(p.piece.substr(3, 2), nullptr, 16));
        break;
      default:
        break;
    }
    if ((p.type == SpPieceType::kControl || p.type == SpPieceType::kUnknown) && !p.piece.empty() &&
        std::none_of(specials.begin(), specials.end(),
                     [&](const auto& t) { return t.text == p.piece; }))
      specials.push_back({p.piece, static_cast<int32_t>(i)});
  }
  std::optional<int32_t> unk;
  if (trainer.unk_id >= 0 && static_cast<size_t>(trainer.unk_id) < pieces.size())
    unk = trainer.unk_id;

  // BPE merges never join across a word start when no piece holds one after
  // another character, so it runs word by word; Unigram adds up its path
  // scores in float along the whole text, as the peer does, so it does not.
  WholeText words;
  Model model = RankBpe{};
  const std::string mark = "\u2581";
  if (trainer.model_type == SpModelType::kBpe) {
    std::vector<std::string_view> texts;
    texts.reserve(pieces.size());
    bool has_mark = false;
    for (const Piece& p : pieces) {
      texts.push_back(p.text);
      has_mark = has_mark || p.text == mark;
    }
    if (has_mark && cuts_before(mark, texts)) words.words.mark = mark;
    model = SpBpeModel::build(std::move(pieces), unk, trainer.byte_fallback);
  } else {
    model =
        UnigramModel::build(std::move(pieces), unk, trainer.byte_fallback, Ties::kSentencePiece);
  }
  Stages stages{SpecialTokenVocabulary{SpecialTokens(std::move(specials)), false},
                SentencePieceNormalizer{SpNormalizer::from_model(proto)},
                words,
                std::move(model),
                PostProcessor{std::nullopt},
                std::move(decoder)};
  Tokenizer t(std::move(name), "", std::move(stages), CutRule::none(),
              std::make_shared<const std::string>(std::move(data)));
  t.sentencepiece_ = true;
  return t;
}

}  // namespace lexmill::exact
