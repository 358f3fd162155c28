// Python bindings of lexmill_core. The bindings convert and translate only; all
// behaviour lives in the classes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "compressor.hpp"
#include "tokenizer.hpp"

namespace py = pybind11;
using lexmill::BPETokenizer;
using lexmill::Compressor;
using lexmill::WordPieceTokenizer;

PYBIND11_MODULE(lexmill_core, m) {
  m.doc() = "Lexmill C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor";

  py::class_<Compressor>(m, "Compressor")
      .def(py::init<>())
      .def("compress", &Compressor::compress,
           "Compress text to reduce token count (abbreviation + whitespace pass)")
      .def("decompress", &Compressor::decompress, "Re-expand abbreviations for human readability");

  py::class_<BPETokenizer>(m, "BPETokenizer")
      .def(py::init<>())
      .def_static("from_hf_json", &BPETokenizer::from_hf_json, py::arg("tokenizer_json_path"),
                  "Load from a HuggingFace tokenizer.json file")
      .def_static("from_tiktoken_file", &BPETokenizer::from_tiktoken_file, py::arg("path"),
                  "Load from a tiktoken .tiktoken file")
      .def("encode", &BPETokenizer::encode)
      .def("decode", &BPETokenizer::decode)
      .def("count", &BPETokenizer::count)
      .def("is_loaded", &BPETokenizer::is_loaded);

  py::class_<WordPieceTokenizer>(m, "WordPieceTokenizer")
      .def(py::init<const std::string&>(), py::arg("vocab_txt_path"))
      .def("encode", &WordPieceTokenizer::encode)
      .def("decode", &WordPieceTokenizer::decode)
      .def("count", &WordPieceTokenizer::count);
}
