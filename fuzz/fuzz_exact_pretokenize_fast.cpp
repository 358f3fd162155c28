// The block-classified fast path of the cl100k and o200k splits against the exact
// scanner it falls back to, on any bytes: raw input (malformed sequences included), the
// input made valid, and the input mapped onto an alphabet of the bytes where the fast
// path decides between classes (ASCII letters of both cases, digits, blanks, CR and LF,
// '/', apostrophes, punctuation) with a few non-ASCII characters it must hand back. The
// reference matcher of fuzz_exact_pretokenize backtracks and caps its texts at 400
// bytes; this one has no reference cost, so texts run to the maximum length and their
// runs cross the 64-byte blocks the fast path classifies. Configured with
// -DCMAKE_CXX_FLAGS=-DLEXMILL_PORTABLE_SPLIT it checks the table classifier of targets
// without SSE2 instead of the vector one.
#include "exact_common.hpp"

using namespace lexmill_fuzz;
namespace ex = lexmill::exact;

namespace {

const std::vector<std::string_view> kAlphabet = {"a",
                                                 "b",
                                                 "s",
                                                 "t",
                                                 "l",
                                                 "A",
                                                 "B",
                                                 "S",
                                                 "T",
                                                 "L",
                                                 "'",
                                                 "'",
                                                 " ",
                                                 " ",
                                                 " ",
                                                 "\t",
                                                 "\n",
                                                 "\r",
                                                 "\x0b",
                                                 "\x0c",
                                                 "/",
                                                 ".",
                                                 "!",
                                                 "(",
                                                 "_",
                                                 "0",
                                                 "1",
                                                 "9",
                                                 "\x1f",
                                                 "\x7f",
                                                 std::string_view("\0", 1),
                                                 "\xc3\xa9" /* e acute */,
                                                 "\xc2\xa0" /* NBSP */,
                                                 "\xe2\x80\x94" /* em dash */,
                                                 "\xd9\xa3" /* Arabic digit */,
                                                 "\xcc\x81" /* combining acute */};

constexpr ex::Split kSplits[] = {ex::Split::kCl100k, ex::Split::kCl100kOneDigit, ex::Split::kO200k};
constexpr const char* kNames[] = {"cl100k", "cl100k_one_digit", "o200k"};

using Ends = std::vector<std::size_t>;

void check(std::string_view text) {
  for (std::size_t k = 0; k < 3; ++k) {
    Ends fast, exact;
    std::size_t expect = 0;
    ex::pretokenize(kSplits[k], text, [&](std::size_t b, std::size_t e) {
      FUZZ_CHECK_MSG(b == expect && e > b && e <= text.size(), printable(text));
      fast.push_back(e);
      expect = e;
    });
    FUZZ_CHECK_MSG(expect == text.size(), printable(text));
    ex::pretokenize_detail::scan_exact(kSplits[k], text,
                                       [&](std::size_t, std::size_t e) { exact.push_back(e); });
    if (fast != exact) {
      std::size_t i = 0;
      while (i < fast.size() && i < exact.size() && fast[i] == exact[i]) ++i;
      const std::size_t start = i == 0 ? 0 : fast[i - 1];
      const std::size_t from = start > 40 ? start - 40 : 0;
      auto end_at = [&](const Ends& v) { return i < v.size() ? std::to_string(v[i]) : "none"; };
      FUZZ_CHECK_MSG(false, std::string(kNames[k]) + " fast split differs in a " +
                                std::to_string(text.size()) + "-byte text: the piece from " +
                                std::to_string(start) + " ends at " + end_at(fast) +
                                ", exactly at " + end_at(exact) + "; bytes from " +
                                std::to_string(from) + ": " +
                                printable(text.substr(from, 120), 400));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(raw);
  check(data[0] & 1 ? over_alphabet(raw, kAlphabet) : to_valid_utf8(raw));
  return 0;
}
