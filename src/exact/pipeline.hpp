// Recognising the pipeline a tokenizer.json describes. Only shapes that the
// engine reproduces exactly are accepted; anything else is refused with an
// error that names the part, because a pipeline run slightly differently
// would give counts that look right and are not.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "added_tokens.hpp"
#include "hf_json.hpp"
#include "pretokenize.hpp"

namespace lexmill::exact {

struct Pipeline {
  bool nfc = false;  // normalizer
  // Pre-tokenizer: an optional split (a Split pattern, or the regex that
  // ByteLevel brings with use_regex), then the byte-level spelling, with a
  // blank put before every piece that does not start with one when
  // add_prefix_space is set.
  std::optional<Split> split;
  std::string pattern;  // the regex of `split`
  // The split is a Split of its own, so add_prefix_space acts on each of its
  // pieces; ByteLevel's regex splits after the blank is put before the whole.
  bool split_first = false;
  bool add_prefix_space = false;
  // BPE model options.
  bool ignore_merges = false;
  std::optional<std::string> unk_token;
  bool fuse_unk = false;
  std::vector<AddedToken> added;
};

// The regex that ByteLevel splits with when use_regex is set: GPT-2's.
inline constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The model's type. tokenizers also reads an untyped model by its members;
// such files are treated as BPE, the only untyped shape in use.
inline std::string model_type(const HfDocument& doc) {
  auto it = doc.model.find("type");
  if (it == doc.model.end()) return "BPE";
  if (!it->is_string()) throw std::runtime_error("unsupported model: " + capped(it->dump()));
  return it->get<std::string>();
}

namespace detail_pipeline {

[[noreturn]] inline void refuse(const std::string& what) { throw std::runtime_error(what); }

inline std::string type_of(const json& part) {
  if (part.is_null()) return "null";
  if (!part.is_object()) return capped(part.dump());
  auto it = part.find("type");
  if (it == part.end()) return "object without a type";
  if (!it->is_string()) return capped(it->dump());
  return it->get<std::string>();
}

// A member that must be a boolean when present.
inline bool flag(const json& obj, const char* name, bool fallback, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) refuse(where + ": " + name + " is not a boolean");
  return it->get<bool>();
}

inline void normalizer(const json& n, Pipeline& p) {
  const std::string type = type_of(n);
  if (type == "null") return;
  if (type == "NFC") {
    p.nfc = true;
    return;
  }
  if (type == "Sequence") {
    auto it = n.find("normalizers");
    if (it == n.end() || !it->is_array()) refuse("normalizer: Sequence without a normalizers list");
    for (const json& part : *it) {
      if (part.is_null()) refuse("unsupported normalizer: null");
      normalizer(part, p);
    }
    return;
  }
  refuse("unsupported normalizer: " + type);
}

inline void byte_level(const json& b, Pipeline& p, bool after_split) {
  p.add_prefix_space = flag(b, "add_prefix_space", true, "pre_tokenizer ByteLevel");
  const bool regex = flag(b, "use_regex", true, "pre_tokenizer ByteLevel");
  if (regex && after_split)
    refuse("unsupported pre_tokenizer: ByteLevel with use_regex after a Split");
  if (regex) {
    p.split = Split::kGpt2;
    p.pattern = kGpt2Pattern;
  }
}

inline void split(const json& s, Pipeline& p) {
  auto pat = s.find("pattern");
  if (pat == s.end() || !pat->is_object() || !pat->contains("Regex") ||
      !(*pat)["Regex"].is_string())
    refuse("unsupported Split pattern: " +
           (pat == s.end() ? std::string("none") : capped(pat->dump())));
  const std::string regex = (*pat)["Regex"].get<std::string>();
  const auto known = split_from_pattern(regex);
  if (!known) refuse("unsupported Split pattern: " + capped(regex));
  auto beh = s.find("behavior");
  const std::string behavior = beh != s.end() && beh->is_string() ? beh->get<std::string>() : "";
  const bool invert = flag(s, "invert", false, "pre_tokenizer Split");
  // The known patterns match every character, so keeping the matches as
  // pieces (Isolated) and dropping what lies between them (Removed,
  // inverted) give the same pieces.
  if (!((behavior == "Isolated" && !invert) || (behavior == "Removed" && invert)))
    refuse("unsupported Split behavior: " + (behavior.empty() ? std::string("none") : behavior) +
           (invert ? " with invert" : ""));
  p.split = *known;
  p.pattern = regex;
  p.split_first = true;
}

inline void pre_tokenizer(const json& t, Pipeline& p) {
  const std::string type = type_of(t);
  if (type == "ByteLevel") return byte_level(t, p, false);
  if (type == "Sequence") {
    auto it = t.find("pretokenizers");
    if (it == t.end() || !it->is_array())
      refuse("pre_tokenizer: Sequence without a pretokenizers list");
    const json& list = *it;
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
      split(list[0], p);
      return byte_level(list[1], p, true);
    }
    return byte_level(list[0], p, false);
  }
  refuse("unsupported pre_tokenizer: " + type);
}

inline void decoder(const json& d) {
  const std::string type = type_of(d);
  if (type != "ByteLevel") refuse("unsupported decoder: " + type);
}

inline void model(const HfDocument& doc, Pipeline& p) {
  const json& m = doc.model;
  const std::string type = model_type(doc);
  if (type != "BPE") refuse("unsupported model: " + type);
  if (!doc.has_vocab) refuse("model: BPE without a vocab");
  if (!doc.has_merges) refuse("model: BPE without merges");
  auto dropout = m.find("dropout");
  if (dropout != m.end() && !dropout->is_null()) refuse("unsupported BPE option: dropout");
  if (flag(m, "byte_fallback", false, "model")) refuse("unsupported BPE option: byte_fallback");
  for (const char* affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    auto a = m.find(affix);
    if (a == m.end() || a->is_null()) continue;
    if (!a->is_string()) refuse(std::string("model: ") + affix + " is not a string");
    if (!a->get<std::string>().empty()) refuse(std::string("unsupported BPE option: ") + affix);
  }
  p.ignore_merges = flag(m, "ignore_merges", false, "model");
  p.fuse_unk = flag(m, "fuse_unk", false, "model");
  auto unk = m.find("unk_token");
  if (unk != m.end() && !unk->is_null()) {
    if (!unk->is_string()) refuse("model: unk_token is not a string");
    p.unk_token = unk->get<std::string>();
  }
}

inline void added_tokens(const json& a, Pipeline& p) {
  if (a.is_null()) return;
  if (!a.is_array()) refuse("added_tokens is not a list");
  size_t index = 0;
  for (const json& t : a) {
    const std::string where = "added_tokens[" + std::to_string(index++) + "]";
    if (!t.is_object()) refuse(where + " is not an object");
    AddedToken tok;
    auto id = t.find("id");
    if (id == t.end() || !id->is_number_integer() || id->get<int64_t>() < 0 ||
        id->get<int64_t>() > INT32_MAX)
      refuse(where + ": id is not an integer from 0 to 2147483647");
    tok.id = static_cast<int32_t>(id->get<int64_t>());
    auto content = t.find("content");
    if (content == t.end() || !content->is_string()) refuse(where + ": content is not a string");
    tok.content = content->get<std::string>();
    tok.single_word = flag(t, "single_word", false, where);
    tok.lstrip = flag(t, "lstrip", false, where);
    tok.rstrip = flag(t, "rstrip", false, where);
    tok.normalized = flag(t, "normalized", true, where);
    tok.special = flag(t, "special", false, where);
    p.added.push_back(std::move(tok));
  }
}

}  // namespace detail_pipeline

// The pipeline of a parsed file, or an error naming the part it cannot run.
inline Pipeline recognise_pipeline(const HfDocument& doc) {
  using namespace detail_pipeline;
  Pipeline p;
  if (!doc.truncation.is_null()) refuse("unsupported truncation: set");
  if (!doc.padding.is_null()) refuse("unsupported padding: set");
  normalizer(doc.normalizer, p);
  pre_tokenizer(doc.pre_tokenizer, p);
  model(doc, p);
  decoder(doc.decoder);
  added_tokens(doc.added_tokens, p);
  // The post-processor only adds tokens when special tokens are asked for,
  // and ByteLevel's only moves offsets: the ids of an encode are the same
  // under any of them.
  return p;
}

}  // namespace lexmill::exact
