// The shared primitives, case by case: clipping of quoted input, both base64
// readings and the writer, the cancellation token and the seeded map.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/base64.hpp"
#include "common/cancel.hpp"
#include "common/clip.hpp"
#include "common/seeded_map.hpp"

namespace native_tests {

namespace {

struct ClipCase {
  std::string text;
  size_t keep;
  std::string expected;
};

struct Base64Case {
  std::string_view encoded;
  bool strict_ok;
  std::string_view strict;  // what decode_strict gives when it accepts
  std::string_view prefix;  // what decode_prefix gives
};

}  // namespace

void common() {
  const std::string long_ascii(300, 'a');
  const std::string e_acute = "\xc3\xa9";
  std::string straddling(9, 'x');  // an é across the cut at byte 10
  for (int i = 0; i < 30; ++i) straddling += e_acute;
  const ClipCase clips[] = {
      {"", 10, ""},
      {"short", 10, "short"},
      {std::string(42, 'b'), 10, std::string(42, 'b')},  // within the 32-byte slack
      {std::string(43, 'b'), 10, std::string(10, 'b') + "[... 33 more bytes]"},
      {long_ascii, 200, std::string(200, 'a') + "[... 100 more bytes]"},
      {straddling, 10, std::string(9, 'x') + "[... 60 more bytes]"},
  };
  for (const ClipCase& c : clips)
    expect(lexmill::detail::clip(c.text, c.keep) == c.expected,
           "clip of " + std::to_string(c.text.size()) + " bytes to " + std::to_string(c.keep));

  const Base64Case b64[] = {
      {"", true, "", ""},
      {"YQ==", true, "a", "a"},
      {"YWI=", true, "ab", "ab"},
      {"YWJj", true, "abc", "abc"},
      {"YWJjZA==", true, "abcd", "abcd"},
      {"YQ", false, "", "a"},        // unpadded: only the lenient reading takes it
      {"YWJj\r", false, "", "abc"},  // the lenient reading stops at the CR
      {"YQ==YQ==", false, "", "a"},  // padding inside
      {"Y===", false, "", ""},
      {"!!!!", false, "", ""},
      {"/w==", true, "\xff", "\xff"},
  };
  for (const Base64Case& c : b64) {
    std::string strict;
    const bool ok = lexmill::base64::decode_strict(c.encoded, strict);
    const std::string name = "base64 \"" + std::string(c.encoded) + "\"";
    expect(ok == c.strict_ok, name + ": strict accepts");
    if (ok) expect(strict == c.strict, name + ": strict decoding");
    expect(lexmill::base64::decode_prefix(c.encoded) == c.prefix, name + ": lenient decoding");
    if (ok) {
      std::string again;
      lexmill::base64::encode_to(again, strict);
      expect(again == c.encoded, name + ": encodes back");
    }
  }

  // Every byte value and length 0-5 survives the round trip.
  for (size_t n = 0; n <= 5; ++n) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes(n, static_cast<char>(b));
      std::string encoded, decoded;
      lexmill::base64::encode_to(encoded, bytes);
      const bool ok = lexmill::base64::decode_strict(encoded, decoded) && decoded == bytes;
      if (!ok) {
        expect(false, "base64 round trip of byte " + std::to_string(b) + " x" + std::to_string(n));
        break;
      }
    }
  }

  // The token: no check installed asks nothing; a raised flag stops a worker
  // at its next poll, however little it has advanced.
  {
    lexmill::detail::Cancel alone(8);
    expect(refusal([&] { alone.advance(1000); }).empty(), "no check installed: never stops");
    std::atomic<bool> flag{false};
    lexmill::detail::Cancel worker(&flag, false);
    expect(refusal([&] { worker.poll(); }).empty(), "flag down: goes on");
    flag = true;
    expect(refusal([&] { worker.poll(); }) == "interrupted", "flag up: stops");
  }

  // The seeded map finds std::string keys by string_view, and two maps hash
  // differently (each draws its own seed).
  {
    lexmill::detail::SeededMap<std::string, int> a;
    a.emplace("token", 7);
    const std::string_view key = "token";
    expect(a.find(key) != a.end() && a.find(key)->second == 7, "seeded map: string_view lookup");
    const lexmill::detail::SeededHash h1, h2;
    expect(h1(key) != h2(key) || h1(std::string_view("x")) != h2(std::string_view("x")),
           "seeded map: per-map seeds");
  }
}

}  // namespace native_tests
