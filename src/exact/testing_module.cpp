// lexmill._testing, a module for the test suite only (the build option
// LEXMILL_TEST_HOOKS): it exposes the pre-tokenisers and the Unicode tables one
// call per string (or one call for every code point), so the tests can compare
// them in bulk against the peer libraries and unicodedata2. The production
// module lexmill._engine carries none of it.
#include <pybind11/pybind11.h>

#include <optional>

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/py_errors.hpp"
#include "exact/pretokenize.hpp"
#include "exact/unicode.hpp"
#include "exact/utf8.hpp"

namespace py = pybind11;

namespace lexmill::exact {
namespace {

py::list pretokenize_to_list(const std::string& split_name, const std::string& text) {
  std::optional<Split> split = split_from_name(split_name);
  if (!split)
    throw std::invalid_argument("unknown split '" + split_name +
                                "' (expected gpt2, cl100k, cl100k_one_digit, o200k or tekken)");
  py::list out;
  pretokenize(*split, text,
              [&](size_t b, size_t e) { out.append(py::str(text.data() + b, e - b)); });
  return out;
}

unicode::NormVersion norm_version(int version) {
  if (version == 16) return unicode::NormVersion::kUnicode16;
  if (version == 9) return unicode::NormVersion::kUnicode9;
  throw std::invalid_argument("unicode_version must be 16 or 9");
}

// Maps every code point of text through f(cp, out) -> count.
template <class F>
py::str map_code_points(const std::string& text, F&& f) {
  std::string out;
  out.reserve(text.size());
  char32_t buf[3];
  for (size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    char32_t cp = utf8::decode(text, pos, &len);
    size_t n = f(cp, buf);
    for (size_t i = 0; i < n; ++i) utf8::append(out, buf[i]);
  }
  return py::str(out);
}

}  // namespace
}  // namespace lexmill::exact

PYBIND11_MODULE(_testing, m) {
  using namespace lexmill::exact;
  namespace unicode = lexmill::unicode;
  namespace utf8 = lexmill::utf8;
  lexmill::binding::install(m);
  m.doc() = "Internals of lexmill's model-exact engine, for the test suite only";
  m.def("_pretokenize", &pretokenize_to_list, py::arg("split"), py::arg("text"),
        "The pre-tokens of text under a named split (test hook).");
  m.def(
      "_split_from_pattern",
      [](const std::string& regex) -> py::object {
        std::optional<Split> split = split_from_pattern(regex);
        if (!split) return py::none();
        return py::str(std::string(name_of(*split)));
      },
      py::arg("regex"), "The split name that a regex spells, or None (test hook).");
  m.def(
      "_unicode_tables",
      []() {
        std::string cats, props, ccc;
        cats.resize(0x110000);
        props.resize(2 * 0x110000);
        ccc.resize(0x110000);
        for (char32_t cp = 0; cp < 0x110000; ++cp) {
          cats[cp] = static_cast<char>(unicode::category(cp));
          uint16_t p = unicode::props(cp);
          props[2 * cp] = static_cast<char>(p & 0xFF);
          props[2 * cp + 1] = static_cast<char>(p >> 8);
          ccc[cp] = static_cast<char>(unicode::combining_class(cp));
        }
        return py::make_tuple(py::bytes(cats), py::bytes(props), py::bytes(ccc));
      },
      "Category, class bits (uint16 LE) and combining class of every code point (test hook).");
  m.def(
      "_categories_unicode8",
      []() {
        std::string cats(0x110000, '\0');
        for (char32_t cp = 0; cp < 0x110000; ++cp)
          cats[cp] = static_cast<char>(unicode::category_unicode8(cp));
        return py::bytes(cats);
      },
      "Unicode 8.0 category of every code point, as BERT's classes see it (test hook).");
  m.def(
      "_simple_case_fold",
      [](const std::string& text) {
        return map_code_points(text, [](char32_t cp, char32_t* out) {
          out[0] = unicode::simple_case_fold(cp);
          return size_t{1};
        });
      },
      py::arg("text"), "Simple case folding of every code point (test hook).");
  m.def(
      "_lowercase",
      [](const std::string& text) {
        return map_code_points(
            text, [](char32_t cp, char32_t* out) { return unicode::lowercase(cp, out); });
      },
      py::arg("text"), "Full lowercase mapping of every code point (test hook).");
  m.def(
      "_nfd",
      [](const std::string& text, int unicode_version) {
        std::string out;
        unicode::nfd_utf8(text, out, norm_version(unicode_version));
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFD with the 16.0 data or tokenizers' 9.0 data (test hook).");
  m.def(
      "_nfc",
      [](const std::string& text, int unicode_version) {
        std::string out;
        if (!unicode::nfc_utf8(text, out, norm_version(unicode_version))) return py::str(text);
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFC with the 16.0 data or tokenizers' 9.0 data (test hook).");
  m.def(
      "_nfkc",
      [](const std::string& text, int unicode_version) {
        std::string out;
        if (!unicode::nfkc_utf8(text, out, norm_version(unicode_version))) return py::str(text);
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFKC with the 16.0 data or tokenizers' 9.0 data (test hook).");
  m.def(
      "_nfkd",
      [](const std::string& text, int unicode_version) {
        std::string out;
        if (!unicode::nfkd_utf8(text, out, norm_version(unicode_version))) return py::str(text);
        return py::str(out);
      },
      py::arg("text"), py::arg("unicode_version") = 16,
      "NFKD with the 16.0 data or tokenizers' 9.0 data (test hook).");
}
