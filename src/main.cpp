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

#include "compressor.hpp"
#include "tokenizer.hpp"

namespace py = pybind11;
using lexmill::BPETokenizer;
using lexmill::Compressor;
using lexmill::WordPieceTokenizer;

namespace {

// Id lists are the bulk of what crosses into Python. Real text repeats a few
// thousand ids, so a long list shares one int object per distinct id instead
// of allocating one per element (ints are immutable; only identity differs).
py::typing::List<int> to_list(const std::vector<int32_t>& ids) {
  const size_t n = ids.size();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) throw py::error_already_set();
  std::vector<PyObject*> shared;
  auto fail = [&]() {
    for (PyObject* v : shared) Py_XDECREF(v);
    Py_DECREF(list);
    throw py::error_already_set();
  };
  int64_t lo = 0, hi = -1;
  if (n >= 256) {
    const auto [mn, mx] = std::minmax_element(ids.begin(), ids.end());
    lo = *mn;
    hi = *mx;
  }
  const uint64_t span = static_cast<uint64_t>(hi - lo + 1);
  if (n >= 256 && span <= n * 4 + 65536) {
    shared.assign(span, nullptr);
    for (size_t i = 0; i < n; ++i) {
      PyObject*& v = shared[static_cast<size_t>(ids[i] - lo)];
      if (!v && !(v = PyLong_FromLong(ids[i]))) fail();
      Py_INCREF(v);
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    for (PyObject* v : shared) Py_XDECREF(v);
  } else {
    for (size_t i = 0; i < n; ++i) {
      PyObject* v = PyLong_FromLong(ids[i]);
      if (!v) fail();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
  }
  return py::reinterpret_steal<py::typing::List<int>>(list);
}

// Methods are bound through functions that take the instance by reference: a
// plain member pointer would accept None as a null instance and crash.
template <class T>
auto encode_to_list() {
  return [](const T& self, const std::string& text) { return to_list(self.encode(text)); };
}
template <class T>
auto decode_ids() {
  return [](const T& self, const std::vector<int32_t>& ids) { return self.decode(ids); };
}
template <class T>
auto count_text() {
  return [](const T& self, const std::string& text) { return self.count(text); };
}

// Messages can quote raw bytes from a file or a path that are not UTF-8; they
// are shown with backslash escapes rather than turning the error itself into
// a UnicodeDecodeError.
void set_error(PyObject* type, const char* what) {
  PyObject* msg =
      PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  if (!msg) return;  // the decode error stays set
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const py::builtin_exception&) {
    throw;  // the binding library's own, handled by its translator
  } catch (const py::error_already_set&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "std::bad_alloc");
  } catch (const std::invalid_argument& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    set_error(PyExc_IndexError, e.what());
  } catch (const std::length_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::domain_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::range_error& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    set_error(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
  }
}

}  // namespace

PYBIND11_MODULE(lexmill_core, m) {
  py::register_local_exception_translator(translate);
  m.doc() =
      "Lexmill C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor";

  py::class_<Compressor>(m, "Compressor")
      .def(py::init<>())
      .def(
          "compress",
          [](const Compressor& self, const std::string& text) { return self.compress(text); },
          "Compress text to reduce token count (abbreviation + whitespace pass)")
      .def(
          "decompress",
          [](const Compressor& self, const std::string& text) { return self.decompress(text); },
          "Re-expand abbreviations for human readability");

  py::class_<BPETokenizer>(m, "BPETokenizer")
      .def(py::init<>())
      .def_static("from_hf_json", &BPETokenizer::from_hf_json, py::arg("tokenizer_json_path"),
                  "Load from a HuggingFace tokenizer.json file")
      .def_static("from_tiktoken_file", &BPETokenizer::from_tiktoken_file, py::arg("path"),
                  "Load from a tiktoken .tiktoken file")
      .def("encode", encode_to_list<BPETokenizer>())
      .def("decode", decode_ids<BPETokenizer>())
      .def("count", count_text<BPETokenizer>())
      .def("is_loaded", [](const BPETokenizer& self) { return self.is_loaded(); });

  py::class_<WordPieceTokenizer>(m, "WordPieceTokenizer")
      .def(py::init<const std::string&>(), py::arg("vocab_txt_path"))
      .def("encode", encode_to_list<WordPieceTokenizer>())
      .def("decode", decode_ids<WordPieceTokenizer>())
      .def("count", count_text<WordPieceTokenizer>());
}
