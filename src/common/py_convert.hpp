// Conversions shared by the bindings of both native modules, so that text and
// ids cross the same way in either module (errors: py_errors.hpp).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lexmill::binding {

namespace py = pybind11;

// Text arguments: str (as UTF-8), bytes or bytearray, as the binding
// library's own string conversion takes them, but a str that has no UTF-8
// form (a lone surrogate) is refused with a message of its own: the library's
// message quotes the whole argument, which may be a hundred megabytes.
struct Text {
  std::string value;
};

// Id lists are the bulk of what crosses into Python. Real text repeats a few
// thousand ids, so a long list shares one int object per distinct id instead
// of allocating one per element (ints are immutable; only identity differs).
inline py::typing::List<int> to_list(const std::vector<int32_t>& ids) {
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

}  // namespace lexmill::binding

namespace pybind11::detail {

template <>
struct type_caster<lexmill::binding::Text> {
  PYBIND11_TYPE_CASTER(lexmill::binding::Text, const_name("str"));

  bool load(handle src, bool convert) {
    make_caster<std::string> inner;
    if (inner.load(src, convert)) {
      value.value = cast_op<std::string&&>(std::move(inner));
      return true;
    }
    if (src && PyUnicode_Check(src.ptr())) {
      PyObject* str = src.ptr();
      const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
      const int kind = PyUnicode_KIND(str);
      const void* data = PyUnicode_DATA(str);
      Py_ssize_t at = 0;
      for (; at < n; ++at) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, at);
        if (c >= 0xD800 && c <= 0xDFFF) break;
      }
      throw type_error("str argument of " + std::to_string(n) +
                       " characters cannot be encoded as UTF-8: lone surrogate at index " +
                       std::to_string(at));
    }
    return false;
  }

  static handle cast(const lexmill::binding::Text& src, return_value_policy policy, handle parent) {
    return make_caster<std::string>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail
