// The tekken.json reader of tekken.hpp: one pass of JSON events, the vocabulary kept as the
// base64 text the file already holds (checked, and decoded only by RankBpe's loader), the
// small members as values that are checked once the whole file has been read (the order of
// the top-level members is not fixed).
#include "exact/tekken.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/clip.hpp"

namespace lexmill::exact {

namespace {

using json = nlohmann::json;

// Files nest three levels; the bound keeps hostile nesting from building deep values.
constexpr size_t kMaxDepth = 64;

// The versions mistral-common 1.13 knows; each of them encodes text the same way (checked
// against it in the tests). From v11 on the file must list its special tokens.
constexpr std::array<std::string_view, 7> kVersions = {"v1", "v2", "v3", "v7", "v11", "v13", "v15"};
// An index into kVersions that read_tekken compares with version_index, so the array must keep its
// order, and this number must move if a version is inserted before v11.
constexpr size_t kFirstListing = 4;  // kVersions[4] = v11

// Each special id gets a name string; real files have 1000, and a crafted count must not
// make the loader build billions of them.
constexpr int64_t kMaxSpecials = int64_t{1} << 20;

// The special tokens of files that do not list their own, at ids 0 to 19.
constexpr std::array<std::string_view, 20> kBuiltinSpecials = {"<unk>",
                                                               "<s>",
                                                               "</s>",
                                                               "[INST]",
                                                               "[/INST]",
                                                               "[AVAILABLE_TOOLS]",
                                                               "[/AVAILABLE_TOOLS]",
                                                               "[TOOL_RESULTS]",
                                                               "[/TOOL_RESULTS]",
                                                               "[TOOL_CALLS]",
                                                               "[IMG]",
                                                               "<pad>",
                                                               "[IMG_BREAK]",
                                                               "[IMG_END]",
                                                               "[PREFIX]",
                                                               "[MIDDLE]",
                                                               "[SUFFIX]",
                                                               "[SYSTEM_PROMPT]",
                                                               "[/SYSTEM_PROMPT]",
                                                               "[TOOL_CONTENT]"};

// Each refusal in this file leaves through here, straight out of the JSON parser's callbacks.
// Because it never returns, a case such as Vocab in value() needs no break after it.
[[noreturn]] void wrong(const std::string& what) {
  throw std::invalid_argument("tekken.json: " + what);
}

// Takes the parser's events and keeps one frame per open container; the innermost frame's context
// decides what the next event means. A callback returns true or throws, so a parse that comes back
// to read_tekken has covered the whole document.
class Reader {
 public:
  // Offsets rather than pointers, because `arena` reallocates as it grows.
  struct Entry {
    uint32_t off, len;  // base64 text in `arena`
  };

  // Frames point into these two values while they are being filled, so a Reader must stay where it
  // is during the parse.
  json config, special_tokens;
  // has_config and has_specials record that the member occurred, whatever its type:
  // "special_tokens": null sets the flag and is refused later as not a list, instead of selecting
  // the built-in names.
  bool has_config = false, has_vocab = false, has_specials = false;
  std::string arena;
  std::vector<Entry> entries;

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(json(v)); }
  bool binary(json::binary_t&) { return value(json()); }
  // token_bytes goes from the parser's string straight into the arena without becoming a json
  // value; strings outside a vocabulary entry take the general path through value().
  bool string(json::string_t& s) {
    if (ctx() == Ctx::Entry) {
      if (key_ == "token_bytes") {
        // Keeps every offset and length within the 32 bits that Entry gives them.
        if (arena.size() + s.size() > UINT32_MAX) wrong("vocabulary too large");
        // If an entry repeats token_bytes, the last one counts; the earlier text stays in the
        // arena with nothing pointing at it.
        entry_off_ = static_cast<uint32_t>(arena.size());
        entry_len_ = static_cast<uint32_t>(s.size());
        arena.append(s);
        has_bytes_ = true;
        return true;
      }
      // A quoted rank such as "5" is refused, not converted. Other string members of an entry are
      // ignored.
      if (key_ == "rank") wrong(entry_name() + ": rank is not a whole number");
      return true;
    }
    return value(json(std::move(s)));
  }
  // The name stays in key_ until the next key, so the value or container that follows can be
  // routed by it. Array elements have no key, and the array branches do not read it.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    wrong("not valid JSON: " + detail::clip(ex.what(), 300));
  }

 private:
  // Top is the root object, Vocab the list of entries, Entry one object in that list, Dom a
  // container kept as json, and Skip a container whose content is dropped.
  enum class Ctx : uint8_t { Top, Vocab, Entry, Dom, Skip };
  struct Frame {
    Ctx ctx;
    // The container being filled, null outside Dom. The pointer holds because nothing is added to
    // a parent while one of its children is still open.
    json* dom;
  };

  Ctx ctx() const { return frames_.back().ctx; }

  // An entry joins `entries` only when it closes, so the current size is the index of the entry
  // being read.
  std::string entry_name() const { return "vocab entry " + std::to_string(entries.size()); }

  // Besides finding the slot, this marks the member as present, so call it only for a member that
  // is really being stored. Null means the caller must drop the value.
  json* top_slot() {
    if (key_ == "config") {
      has_config = true;
      return &config;
    }
    if (key_ == "special_tokens") {
      has_specials = true;
      return &special_tokens;
    }
    return nullptr;  // image, audio and others: not about text
  }

  // Places one scalar according to the innermost container; open() does the same for objects and
  // arrays.
  bool value(json v) {
    if (frames_.empty()) wrong("not a JSON object");
    switch (ctx()) {
      case Ctx::Top:
        if (key_ == "vocab") wrong("vocab is not a list");
        if (json* slot = top_slot()) *slot = std::move(v);
        break;
      case Ctx::Vocab:
        wrong(entry_name() + " is not an object");
      case Ctx::Entry:
        if (key_ == "rank") {
          // is_number_integer holds for signed and unsigned values but not for 1.0. An unsigned
          // value of 2**63 or more turns negative in the conversion to int64_t, so the sign test
          // refuses it too.
          if (!v.is_number_integer() || v.get<int64_t>() < 0)
            wrong(entry_name() + ": rank is not a whole number");
          rank_ = v.get<int64_t>();
          has_rank_ = true;
        } else if (key_ == "token_bytes") {
          wrong(entry_name() + ": token_bytes is not a string");
        }
        break;
      case Ctx::Dom:
        if (frames_.back().dom->is_array())
          frames_.back().dom->push_back(std::move(v));
        else
          (*frames_.back().dom)[key_] = std::move(v);
        break;
      case Ctx::Skip:
        break;
    }
    return true;
  }

  // Pushes exactly one frame for each container it accepts, and close() pops exactly one; that
  // balance keeps ctx() in step with the document.
  bool open(bool object) {
    // The check comes before the push, so 64 open containers are accepted and the 65th is refused.
    // Skipped members count as well.
    if (frames_.size() >= kMaxDepth)
      wrong("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (frames_.empty()) {
      if (!object) wrong("not a JSON object");
      frames_.push_back({Ctx::Top, nullptr});
      return true;
    }
    switch (ctx()) {
      case Ctx::Top:
        if (key_ == "vocab") {
          if (object) wrong("vocab is not a list");
          has_vocab = true;
          frames_.push_back({Ctx::Vocab, nullptr});
        } else if (json* slot = top_slot()) {
          *slot = object ? json::object() : json::array();
          frames_.push_back({Ctx::Dom, slot});
        } else {
          // A skipped container still needs its frame, or its end event would pop the root's.
          frames_.push_back({Ctx::Skip, nullptr});
        }
        return true;
      case Ctx::Vocab:
        if (!object) wrong(entry_name() + " is not an object");
        // Without this reset an entry lacking a rank would pass with the previous entry's. rank_
        // and the offsets need none, since close() reads them only after these flags.
        has_rank_ = has_bytes_ = false;
        frames_.push_back({Ctx::Entry, nullptr});
        return true;
      case Ctx::Entry:
        if (key_ == "rank" || key_ == "token_bytes")
          wrong(entry_name() + ": " + key_ + " is not a " +
                (key_ == "rank" ? "whole number" : "string"));
        frames_.push_back({Ctx::Skip, nullptr});
        return true;
      case Ctx::Dom: {
        json* parent = frames_.back().dom;
        json* child;
        if (parent->is_array()) {
          // The push may move earlier elements, but those are closed and no frame points at them.
          // The child's address is taken only afterwards.
          parent->push_back(object ? json::object() : json::array());
          child = &parent->back();
        } else {
          child = &((*parent)[key_] = object ? json::object() : json::array());
        }
        frames_.push_back({Ctx::Dom, child});
        return true;
      }
      case Ctx::Skip:
        frames_.push_back({Ctx::Skip, nullptr});
        return true;
    }
    return true;
  }

  // Entries are checked here rather than as their members arrive, because rank and token_bytes may
  // come in either order.
  bool close() {
    if (ctx() == Ctx::Entry) {
      if (!has_rank_) wrong(entry_name() + " has no rank");
      if (!has_bytes_) wrong(entry_name() + " has no token_bytes");
      // The third entry finds entries.size() == 2 and must carry rank 2. This lets read_tekken use
      // the position in `entries` as the rank.
      if (rank_ != static_cast<int64_t>(entries.size()))
        wrong(entry_name() + " has rank " + std::to_string(rank_) +
              ": ranks must count up from 0 in file order");
      std::string_view b64 = std::string_view(arena).substr(entry_off_, entry_len_);
      scratch_.clear();
      // The decoded bytes serve only this check; what goes on to the rank table is the base64 text
      // in the arena.
      if (!base64::decode_strict(b64, scratch_) || scratch_.empty())
        wrong(entry_name() + ": token_bytes is not standard base64 of at least one byte");
      entries.push_back({entry_off_, entry_len_});
    }
    frames_.pop_back();
    return true;
  }

  // One frame per open container, innermost last; empty before the root object opens and after it
  // closes.
  std::vector<Frame> frames_;
  std::string key_, scratch_;
  int64_t rank_ = 0;
  // Meaningful only while has_bytes_ is set, as rank_ is only with has_rank_.
  uint32_t entry_off_ = 0, entry_len_ = 0;
  bool has_rank_ = false, has_bytes_ = false;
};

// Reads a required count. The upper bound keeps ids within int32_t, and the int64_t result lets
// the caller subtract two counts without overflow.
int64_t config_count(const json& config, const char* name) {
  auto it = config.find(name);
  if (it == config.end()) wrong(std::string("config has no ") + name);
  if (!it->is_number_integer() || it->get<int64_t>() < 0 ||
      it->get<int64_t>() > std::numeric_limits<int32_t>::max())
    wrong(std::string("config.") + name + " is not a whole number below 2**31");
  return it->get<int64_t>();
}

// Top-level keys only, stopping as soon as the answer is known.
class Sniffer {
 public:
  bool tekken() const { return config_ && vocab_ && !model_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool string(json::string_t&) { return true; }
  // Only names directly inside the root object count. Returning false ends the parse, which
  // happens at `model` or once both `config` and `vocab` have been seen.
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;
    if (k == "model") model_ = true;
    if (k == "config") config_ = true;
    if (k == "vocab") vocab_ = true;
    return !model_ && !(config_ && vocab_);
  }
  bool start_object(std::size_t) {
    ++depth_;
    return true;
  }
  // The old depth is tested, so an array as the whole document stops the parse at once, while a
  // nested one is counted and read through.
  bool start_array(std::size_t) { return depth_++ != 0; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Makes tekken() answer false even if one of the two names was already seen.
    model_ = true;  // not ours to report
    return false;
  }

 private:
  // 0 outside the document, 1 among the root object's members.
  size_t depth_ = 0;
  bool config_ = false, vocab_ = false, model_ = false;
};

}  // namespace

bool looks_like_tekken(std::string_view data) {
  Sniffer s;
  // The parser's own result is ignored: it is false after a deliberate early stop as well as after
  // an error, so the flags carry the answer.
  json::sax_parse(data.begin(), data.end(), &s);
  return s.tekken();
}

// Parses everything first, then checks config, version, pattern and counts, and builds the
// specials before the rank lines, whose ids depend on the special count.
TekkenFile read_tekken(std::string_view data) {
  Reader r;
  json::sax_parse(data.begin(), data.end(), &r);
  if (!r.has_config) wrong("no config");
  if (!r.has_vocab) wrong("no vocab");
  const json& config = r.config;
  if (!config.is_object()) wrong("config is not an object");
  // Keys outside these five are refused rather than dropped.
  for (const auto& [k, v] : config.items())
    if (k != "pattern" && k != "num_vocab_tokens" && k != "default_vocab_size" &&
        k != "default_num_special_tokens" && k != "version")
      wrong("unsupported config option: " + detail::clip(k, 100));

  TekkenFile out{};
  auto version_it = config.find("version");
  if (version_it == config.end() || !version_it->is_string()) wrong("config has no version");
  const std::string version = version_it->get<std::string>();
  // The array's size stands for "not found"; otherwise the index is used later to tell whether
  // built-in special names are allowed.
  size_t version_index = kVersions.size();
  for (size_t i = 0; i < kVersions.size(); ++i)
    if (kVersions[i] == version) version_index = i;
  if (version_index == kVersions.size())
    wrong("unsupported Tekken version: " + detail::clip(version, 100) +
          " (known: v1, v2, v3, v7, v11, v13, v15)");

  auto pattern_it = config.find("pattern");
  if (pattern_it == config.end() || !pattern_it->is_string()) wrong("config has no pattern");
  // The pattern is not run as a regex here: it must be one that maps to a known Split.
  const auto split = split_from_pattern(pattern_it->get<std::string>());
  if (!split)
    wrong("unsupported pre-tokenizer pattern: " +
          detail::clip(pattern_it->get<std::string>(), 300));
  out.split = *split;

  // Optional, and checked for its type only; the sizes below come from the two default_ counts.
  if (auto it = config.find("num_vocab_tokens"); it != config.end() && !it->is_number_integer())
    wrong("config.num_vocab_tokens is not a whole number");
  const int64_t vocab_size = config_count(config, "default_vocab_size");
  const int64_t n_special = config_count(config, "default_num_special_tokens");
  if (n_special > kMaxSpecials)
    wrong("config.default_num_special_tokens (" + std::to_string(n_special) +
          ") is above the engine's limit of " + std::to_string(kMaxSpecials));
  // Must precede the subtraction, whose negative result would become a huge size_t. With 131072
  // and 1000, `used` is 130072.
  if (n_special > vocab_size)
    wrong("config.default_num_special_tokens (" + std::to_string(n_special) +
          ") is above default_vocab_size (" + std::to_string(vocab_size) + ")");
  const auto used = static_cast<size_t>(vocab_size - n_special);
  // A vocabulary longer than `used` is accepted, and its surplus entries are left out of the rank
  // table.
  if (used > r.entries.size())
    wrong("default_vocab_size - default_num_special_tokens = " + std::to_string(used) +
          " ranks, but vocab has " + std::to_string(r.entries.size()) + " entries");

  // Special tokens: the file's list by position, else the built-in names.
  std::vector<std::string> names;
  if (r.has_specials) {
    if (!r.special_tokens.is_array()) wrong("special_tokens is not a list");
    for (const json& t : r.special_tokens) {
      const auto s = t.is_object() ? t.find("token_str") : t.end();
      // is_object() is tested first, so `s` is not dereferenced for an element that is no object.
      // Empty names are refused here, as SpecialTokens would also refuse them.
      if (!t.is_object() || s == t.end() || !s->is_string() || s->get<std::string>().empty())
        wrong("special token " + std::to_string(names.size()) + " has no token_str");
      names.push_back(s->get<std::string>());
    }
  } else {
    if (version_index >= kFirstListing)
      wrong("a " + version + " file must list its special_tokens");
    names.assign(kBuiltinSpecials.begin(), kBuiltinSpecials.end());
  }
  if (names.size() > static_cast<size_t>(n_special))
    wrong(std::to_string(names.size()) + " special tokens, more than " +
          "default_num_special_tokens (" + std::to_string(n_special) + ")");
  // Fills the remaining ids: 20 names with a count of 1000 add <SPECIAL_20> up to <SPECIAL_999>.
  for (auto i = static_cast<int64_t>(names.size()); i < n_special; ++i)
    names.push_back("<SPECIAL_" + std::to_string(i) + ">");
  out.specials.reserve(names.size());
  // The position becomes the id. The cast is exact because the count was held to kMaxSpecials.
  for (size_t i = 0; i < names.size(); ++i)
    out.specials.push_back({std::move(names[i]), static_cast<int32_t>(i)});

  // Only a starting size; the string grows if the lines turn out longer.
  out.ranks.reserve(used * 20);
  for (size_t i = 0; i < used; ++i) {
    const Reader::Entry& e = r.entries[i];
    out.ranks.append(r.arena, e.off, e.len);
    out.ranks += ' ';
    // Shifts each rank past the special ids: with 1000 specials, rank 0 becomes id 1000. The
    // largest id is default_vocab_size - 1, so it still fits an int32_t.
    out.ranks += std::to_string(static_cast<int64_t>(i) + n_special);
    out.ranks += '\n';
  }
  return out;
}

}  // namespace lexmill::exact
