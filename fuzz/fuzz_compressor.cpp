// Compressor: never longer than its input, whitespace left in canonical
// form, valid UTF-8 kept valid, decompress only ever lengthens, and a text
// without whitespace passes through both unchanged.
#include <algorithm>

#include "common.hpp"
#include "compressor.hpp"
#include "reference.hpp"

using namespace lexmill_fuzz;

// The cheap property checks run before the byte-for-byte comparison with the reference, so a
// failure usually names the broken rule first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const lexmill::Compressor compressor;
  static const lexmill_ref::Compressor reference;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string small = compressor.compress(text);
  FUZZ_CHECK(small.size() <= text.size());
  FUZZ_CHECK(small.find('\t') == std::string::npos);
  FUZZ_CHECK(small.find('\r') == std::string::npos);
  // A space beside a newline passes these searches; only the reference comparison below can reject
  // one.
  FUZZ_CHECK(small.find("  ") == std::string::npos);
  FUZZ_CHECK(small.find("\n\n") == std::string::npos);
  // An empty input must give an empty result, and front() and back() are undefined on an empty
  // string.
  if (!small.empty()) {
    for (char end : {small.front(), small.back()}) {
      FUZZ_CHECK(end != ' ' && end != '\t' && end != '\n' && end != '\r');
    }
  }

  const std::string big = compressor.decompress(text);
  FUZZ_CHECK(big.size() >= text.size());
  const std::string round = compressor.decompress(small);
  FUZZ_CHECK(round.size() >= small.size());

  if (valid_utf8(text)) {
    FUZZ_CHECK(valid_utf8(small));
    FUZZ_CHECK(valid_utf8(big));
    FUZZ_CHECK(valid_utf8(round));
  }
  // Narrower than is_ws(): vertical tab and form feed are not counted, so "a\vb" must come through
  // both calls unchanged.
  const bool has_ws = std::any_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
  if (!has_ws) {
    FUZZ_CHECK(small == text);
    FUZZ_CHECK(big == text);
  }

  // The macro evaluates its detail only when the condition fails, so the reference runs once per
  // passing check.
  FUZZ_CHECK_MSG(small == reference.compress(text), printable(text) + " -> " + printable(small) +
                                                        ", reference " +
                                                        printable(reference.compress(text)));
  FUZZ_CHECK_MSG(big == reference.decompress(text), printable(text) + " -> " + printable(big) +
                                                        ", reference " +
                                                        printable(reference.decompress(text)));

  // Results depend on nothing but the input.
  const lexmill::Compressor other;
  // The static instance has already served earlier inputs and this one is fresh, so state kept
  // between calls would show up as a difference.
  FUZZ_CHECK(other.compress(text) == small);
  FUZZ_CHECK(other.decompress(text) == big);
  return 0;
}
