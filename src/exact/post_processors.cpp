// Reading a tokenizer.json post_processor into the ids it adds, out of line:
// it runs once per load.
#include "exact/post_processors.hpp"

#include <string>

namespace lexmill::exact {
namespace {

using recognise::refuse;
using recognise::type_of;
using Wrap = PostProcessor::Wrap;

// [token, id] of BertProcessing, or the ids of a TemplateProcessing token.
std::vector<int32_t> processor_ids(const json& v, const std::string& where) {
  auto bad = [&] { refuse("post_processor: " + where + " is not a [token, id] pair"); };
  if (!v.is_array() || v.size() != 2 || !v[1].is_number_integer()) bad();
  const int64_t id = v[1].get<int64_t>();
  if (id < 0 || id > INT32_MAX) bad();
  return {static_cast<int32_t>(id)};
}

std::optional<Wrap> template_wrap(const json& p) {
  // The single-sequence template: special tokens around one "A" sequence.
  auto single = p.find("single");
  auto specials = p.find("special_tokens");
  if (single == p.end() || !single->is_array() || specials == p.end() || !specials->is_object())
    refuse("post_processor: TemplateProcessing without a single template");
  Wrap out;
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

std::optional<Wrap> wrap_of(const json& p) {
  const std::string type = type_of(p);
  // Neither adds a token: the peer gives the plain ids.
  if (type == "null" || type == "ByteLevel") return Wrap{};
  // BERT's [CLS] ... [SEP], RoBERTa's <s> ... </s>.
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto cls = p.find("cls"), sep = p.find("sep");
    if (cls == p.end() || sep == p.end()) refuse("post_processor: " + type + " without cls/sep");
    return Wrap{processor_ids(*cls, "cls"), processor_ids(*sep, "sep")};
  }
  if (type == "TemplateProcessing") return template_wrap(p);
  // Llama-3 files put a template beside a ByteLevel: the parts that add tokens decide.
  if (type == "Sequence") {
    auto list = p.find("processors");
    if (list == p.end() || !list->is_array())
      refuse("post_processor: Sequence without a processors list");
    Wrap out;
    for (const json& part : *list) {
      auto w = wrap_of(part);
      if (!w) return std::nullopt;  // a part whose additions are unknown
      if (!w->first.empty() || !w->second.empty()) out = std::move(*w);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

PostProcessor PostProcessor::from_json(const json& p) { return PostProcessor{wrap_of(p)}; }

}  // namespace lexmill::exact
