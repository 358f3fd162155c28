// The str-to-UTF-8 writer against the plain encoder, for every code point at
// every width that holds it, in each position of the writer's 16-unit ASCII
// blocks: the sizes first, then the bytes, then every surrogate's flag.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/transcode.hpp"
#include "exact/utf8.hpp"

namespace native_tests {

namespace {

bool surrogate(uint32_t c) { return c >= 0xD800 && c < 0xE000; }

// Code points from `first` up, `per` of them between ASCII runs that put each
// one at another offset of a block; the writer's output must be the encoder's.
template <class C>
void sweep(uint32_t first, uint32_t last, const char* width) {
  std::vector<C> units;
  std::string want;
  size_t gap = 0;
  auto flush = [&] {
    bool lone = true;
    const size_t size = lexmill::transcode::utf8_size(units.data(), units.size(), lone);
    std::string got(size, '\0');
    char* end = lexmill::transcode::write_utf8(units.data(), units.size(), got.data());
    expect(!lone, std::string(width) + ": no surrogate seen");
    expect(size == want.size(), std::string(width) + ": size");
    expect(static_cast<size_t>(end - got.data()) == size && got == want,
           std::string(width) + ": bytes up to code point " +
               std::to_string(units.empty() ? 0 : units.back()));
    units.clear();
    want.clear();
  };
  for (uint32_t c = first; c <= last; ++c) {
    if (surrogate(c)) continue;
    for (size_t k = 0; k < gap % 19; ++k) {
      units.push_back(static_cast<C>('a' + k));
      want.push_back(static_cast<char>('a' + k));
    }
    ++gap;
    units.push_back(static_cast<C>(c));
    lexmill::utf8::append(want, c);
    if (units.size() > 4096) flush();
  }
  flush();
}

}  // namespace

void transcode() {
  sweep<uint8_t>(0, 0xFF, "one byte");
  sweep<uint16_t>(0, 0xFFFF, "two bytes");
  sweep<uint32_t>(0, 0x10FFFF, "four bytes");
  // A surrogate anywhere in a run is seen, and only a surrogate, in either width
  // that can hold one.
  for (uint32_t c : {0xD7FFu, 0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0xE000u}) {
    for (size_t at : {0, 1, 15, 16, 40, 8191, 8192, 9000}) {
      std::vector<uint16_t> two(9001, 'x');
      std::vector<uint32_t> four(9001, 0x1F642);
      two[at] = static_cast<uint16_t>(c);
      four[at] = c;
      bool lone2 = false, lone4 = false;
      lexmill::transcode::utf8_size(two.data(), two.size(), lone2);
      lexmill::transcode::utf8_size(four.data(), four.size(), lone4);
      expect(lone2 == surrogate(c) && lone4 == surrogate(c),
             "surrogate flag at " + std::to_string(at));
    }
  }
}

}  // namespace native_tests
