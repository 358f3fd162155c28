// Python bindings of lexmill._engine, the model-exact engine. Like the
// lexmill_core bindings they convert and translate only; the pipelines live in
// src/exact.
#include <pybind11/pybind11.h>

#include "common/py_convert.hpp"
#include "exact/testing_bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_engine, m) {
  py::register_local_exception_translator(lexmill::binding::translate);
  m.doc() = "lexmill's model-exact tokenizer engine";
  lexmill::exact::add_testing_functions(m);
}
