// The split grammars that the scanners of pretokenize.hpp implement: each one's
// regex (what a tokenizer file or a tiktoken encoding spells), its name and the
// encodings that use it, in one table, so no other file repeats a pattern.
#include "exact/pretokenize.hpp"

#include <array>

namespace lexmill::exact {

namespace {

struct Grammar {
  Split split;
  std::string_view name;
  std::string_view pattern;
};

constexpr std::array<Grammar, 5> kGrammars = {{
    {Split::kGpt2, "gpt2",
     R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"},
    {Split::kCl100k, "cl100k",
     R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
    {Split::kCl100kOneDigit, "cl100k_one_digit",
     R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
    {Split::kO200k, "o200k",
     R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
    {Split::kTekken, "tekken",
     R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
}};

constexpr const Grammar& grammar(Split split) { return kGrammars[static_cast<size_t>(split)]; }

static_assert([] {
  for (size_t i = 0; i < kGrammars.size(); ++i)
    if (static_cast<size_t>(kGrammars[i].split) != i) return false;
  return true;
}());

}  // namespace

std::string_view pattern_of(Split split) { return grammar(split).pattern; }

std::string_view name_of(Split split) { return grammar(split).name; }

std::optional<Split> split_from_pattern(std::string_view regex) {
  for (const Grammar& g : kGrammars)
    if (regex == g.pattern) return g.split;
  return std::nullopt;
}

std::optional<Split> split_for_encoding(std::string_view name) {
  if (name == "gpt2" || name == "r50k_base" || name == "p50k_base" || name == "p50k_edit")
    return Split::kGpt2;
  if (name == "cl100k_base") return Split::kCl100k;
  if (name == "o200k_base" || name == "o200k_harmony") return Split::kO200k;
  return std::nullopt;
}

std::optional<Split> split_from_name(std::string_view name) {
  for (const Grammar& g : kGrammars)
    if (name == g.name) return g.split;
  return std::nullopt;
}

}  // namespace lexmill::exact
