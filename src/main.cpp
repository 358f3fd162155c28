// Python bindings of lexmill_core. The bindings convert and translate only; all
// behaviour lives in the classes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "common/py_convert.hpp"
#include "common/py_errors.hpp"
#include "compressor.hpp"
#include "tokenizer.hpp"

namespace py = pybind11;
using lexmill::BPETokenizer;
using lexmill::Compressor;
using lexmill::WordPieceTokenizer;
using lexmill::binding::Text;
using lexmill::binding::to_list;

namespace {

// Methods are bound through functions that take the instance by reference: a
// plain member pointer would accept None as a null instance and crash.
template <class T>
auto encode_to_list() {
  return [](const T& self, const Text& text) { return to_list(self.encode(text.value)); };
}
template <class T>
auto decode_ids() {
  // The list caster of pybind11/stl.h copies the Python integers into the vector first, so a value
  // outside int32 is rejected as a TypeError before decode runs.
  return [](const T& self, const std::vector<int32_t>& ids) { return self.decode(ids); };
}
template <class T>
auto count_text() {
  // Runs the same splitting as encode but only adds up the ids, so the result equals the length of
  // encode's list without building one.
  return [](const T& self, const Text& text) { return self.count(text.value); };
}

}  // namespace

// The name here must match the extension module's file name, or Python's import finds no init
// function.
PYBIND11_MODULE(lexmill_core, m) {
  lexmill::binding::install(m);
  m.doc() =
      "Lexmill C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor";

  py::class_<Compressor>(m, "Compressor")
      .def(py::init<>())
      .def(
          "compress",
          [](const Compressor& self, const Text& text) { return self.compress(text.value); },
          "Compress text to reduce token count (abbreviation + whitespace pass)")
      .def(
          "decompress",
          [](const Compressor& self, const Text& text) { return self.decompress(text.value); },
          "Re-expand abbreviations for human readability");

  // A default-constructed instance is not loaded: encode then numbers the words, so "a b c" gives
  // 0, 1, 2. Both factories throw on an empty vocabulary, so what they return reports is_loaded as
  // true. After from_tiktoken_file there are no merges, and encode gives one id per byte except
  // underscores: "a_b" gives two.
  py::class_<BPETokenizer>(m, "BPETokenizer")
      .def(py::init<>())
      .def_static(
          "from_hf_json", [](const Text& path) { return BPETokenizer::from_hf_json(path.value); },
          py::arg("tokenizer_json_path"), "Load from a HuggingFace tokenizer.json file")
      .def_static(
          "from_tiktoken_file",
          [](const Text& path) { return BPETokenizer::from_tiktoken_file(path.value); },
          py::arg("path"), "Load from a tiktoken .tiktoken file")
      .def("encode", encode_to_list<BPETokenizer>())
      .def("decode", decode_ids<BPETokenizer>())
      .def("count", count_text<BPETokenizer>())
      .def("is_loaded", [](const BPETokenizer& self) { return self.is_loaded(); });

  // There is no unloaded state here, hence no is_loaded: the constructor needs a path and throws
  // when the file holds no non-empty line. The factory lambda unwraps Text into the string which
  // that constructor takes.
  py::class_<WordPieceTokenizer>(m, "WordPieceTokenizer")
      .def(py::init([](const Text& path) { return WordPieceTokenizer(path.value); }),
           py::arg("vocab_txt_path"))
      .def("encode", encode_to_list<WordPieceTokenizer>())
      .def("decode", decode_ids<WordPieceTokenizer>())
      .def("count", count_text<WordPieceTokenizer>());
}
