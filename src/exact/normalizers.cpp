// BERT's normalizer on its own, out of line: it runs only where normalized
// added tokens must be matched in its output (the usual path runs it fused
// into the pre-tokenizer's pass, pre_tokenizers.hpp).
#include "exact/normalizers.hpp"

#include <string>
#include <string_view>

namespace lexmill::exact {

void BertNormalizer::normalize(std::string_view text, std::string& out) const {
  // The normaliser alone: the same steps as a pass, collecting characters
  // instead of words.
  std::u32string marks, parts;
  auto lowered = [&](char32_t c) {
    if (!options.lowercase) return utf8::append(out, c);
    char32_t low[3];
    const size_t k = unicode::lowercase(c, low);
    for (size_t j = 0; j < k; ++j) utf8::append(out, low[j]);
  };
  auto flush = [&] {
    if (marks.size() > 1) unicode::canonical_reorder(marks, 0, bert::kNorm);
    for (char32_t m : marks)
      if (!bert::is_nonspacing_mark(m)) lowered(m);
    marks.clear();
  };
  auto decomposed = [&](char32_t c) {
    if (!options.strip_accents) return lowered(c);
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
    if (options.clean_text) {
      if (c == 0 || c == utf8::kReplacement || bert::is_control(c)) continue;
      if (bert::is_space(c)) {
        decomposed(' ');
        continue;
      }
    }
    if (options.handle_chinese_chars && bert::is_cjk(c)) {
      decomposed(' ');
      decomposed(c);
      decomposed(' ');
      continue;
    }
    decomposed(c);
  }
  flush();
}

}  // namespace lexmill::exact
