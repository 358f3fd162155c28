// Building the fused BERT pass's ASCII tables, once per load.
#include "exact/pre_tokenizers.hpp"

namespace lexmill::exact {

BertFused::BertFused(BertOptions options) : options_(options) {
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

}  // namespace lexmill::exact
