// Arbitrary bytes as a SentencePiece .model file and as a precompiled charsmap. The readers
// refuse what is malformed with std::runtime_error and nothing else; whatever they accept
// the normalizers run on without reading out of bounds. Beside that: reading is
// deterministic, an empty charsmap gives the text back (each malformed byte as U+FFFD) in
// both modes, and grapheme clusters are non-empty and tile the text.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common.hpp"
#include "exact/grapheme.hpp"
#include "exact/precompiled.hpp"
#include "exact/sentencepiece_model.hpp"
#include "exact/utf8.hpp"

using namespace lexmill_fuzz;
namespace ex = lexmill::exact;

namespace {

const std::string_view kTexts[] = {
    "Hello  world ",
    " \xEF\xBC\xA1\xCC\x81 e\xCC\x88\xCC\x81 \xE2\x96\x81\xE3\x80\x80x",
    "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\r\n\xE1\x84\x80\xE1\x85\xA1",
};

// U+FFFD for each byte that does not start a valid sequence, as both modes copy text.
std::string made_valid(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len)
    lexmill::utf8::append(out, lexmill::utf8::decode(s, pos, &len));
  return out;
}

void normalize_all(const ex::SpNormalizer& n, std::string_view text) {
  std::string out;
  n.normalize(text, out);
  for (std::string_view t : kTexts) n.normalize(t, out);
}

void fuzz_model(std::string_view bytes, std::string_view text) {
  ex::SentencePieceModelProto m;
  try {
    m = ex::read_sentencepiece_model(bytes);
  } catch (const std::runtime_error&) {
    return;
  }
  const ex::SentencePieceModelProto again = ex::read_sentencepiece_model(bytes);
  FUZZ_CHECK(again.pieces.size() == m.pieces.size());
  FUZZ_CHECK(again.normalizer_spec.precompiled_charsmap == m.normalizer_spec.precompiled_charsmap);
  try {
    ex::check_sentencepiece_model(m);
  } catch (const std::runtime_error&) {
  }
  try {
    normalize_all(ex::SpNormalizer::from_model(m), text);
  } catch (const std::runtime_error&) {
  }
}

void fuzz_charsmap(std::string_view blob, std::string_view text, uint8_t flags) {
  ex::PrecompiledCharsmap map;
  try {
    map = ex::PrecompiledCharsmap::from_blob(blob);
  } catch (const std::runtime_error&) {
    return;
  }
  std::string out;
  try {
    map.normalize_sp(text, out);
    map.normalize_hf(text, out);
    for (std::string_view t : kTexts) {
      map.normalize_sp(t, out);
      map.normalize_hf(t, out);
    }
    normalize_all(ex::SpNormalizer(map, flags & 1, flags & 2, flags & 4), text);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const uint8_t mode = data[0];
  // Bytes 1-2: where the file or blob ends and the text begins.
  const std::size_t split = (std::size_t{data[1]} | std::size_t{data[2]} << 8) % (size - 2);
  const std::string_view body = all.substr(3, split);
  const std::string_view text = all.substr(3 + split);

  if (mode & 1) {
    fuzz_model(all.substr(1), text);
  } else {
    fuzz_charsmap(body, text, static_cast<uint8_t>(mode >> 1));
  }

  const ex::PrecompiledCharsmap none;
  std::string sp, hf;
  none.normalize_sp(text, sp);
  none.normalize_hf(text, hf);
  const std::string valid = made_valid(text);
  FUZZ_CHECK_MSG(sp == valid, printable(text));
  FUZZ_CHECK_MSG(hf == valid, printable(text));

  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = lexmill::unicode::grapheme_end(text, i);
    FUZZ_CHECK_MSG(end > i && end <= text.size(), printable(text));
    i = end;
  }
  return 0;
}
