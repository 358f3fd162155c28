// Numbers of a tokenizer.json as tokenizers reads them. Its JSON reader takes
// the significant digits as one integer, converts that to a double and
// divides (or multiplies) by the power of ten, which is not always the double
// nearest the text: 1798 of the 8000 Unigram scores of a T5-style file come
// out one unit in the last place away from what strtod gives, and with exact
// ties among those sums a Unigram segmentation depends on it. Measured on
// thousands of 1- to 19-digit numbers with and without exponents.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace lexmill::exact {

// The double tokenizers makes of a JSON number, or nothing when the text is
// not one or has more than 19 significant digits (which this does not model).
inline std::optional<double> tokenizers_json_double(std::string_view s) {
  size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  uint64_t digits = 0;
  int significant = 0;
  int64_t scale = 0;  // the value is digits * 10^-scale
  auto take = [&](bool fraction) {
    const size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (digits != 0 || s[i] != '0') ++significant;
      if (significant > 19) return false;
      digits = digits * 10 + static_cast<uint64_t>(s[i] - '0');
      if (fraction) ++scale;
    }
    return i > start;
  };
  if (!take(false)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!take(true)) return std::nullopt;
  }
  if (significant > 19) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
    int64_t e = 0;
    const size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      e = std::min<int64_t>(e * 10 + (s[i] - '0'), 100000);
    if (i == start) return std::nullopt;
    scale -= minus ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  auto pow10 = [](int64_t n) { return std::strtod(("1e" + std::to_string(n)).c_str(), nullptr); };
  double v = static_cast<double>(digits);
  v = scale > 0 ? v / pow10(scale) : v * pow10(-scale);
  return negative ? -v : v;
}

}  // namespace lexmill::exact
