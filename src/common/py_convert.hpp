// Conversions and error translation shared by the bindings of both native
// modules, so that ids reach Python the same way and every native exception
// becomes the same Python exception in either module.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.hpp"
#include "interrupt.hpp"

namespace lexmill::binding {

namespace py = pybind11;

// The interrupt check each module installs at import: runs Python's signal
// handlers (so Ctrl-C raises KeyboardInterrupt there) and reports whether one
// raised. The calls hold the interpreter lock; the lock is taken anyway in
// case a caller ever releases it around a long call.
inline bool python_interrupted() {
  PyGILState_STATE gil = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(gil);
  return raised;
}

inline void install_interrupt_check() {
  detail::interrupt_check().store(&python_interrupted, std::memory_order_relaxed);
}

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

// Messages can quote raw bytes from a file or a path that are not UTF-8; they
// are shown with backslash escapes rather than turning the error itself into
// a UnicodeDecodeError.
// Messages that quote input clip it where they are made; this bound is the net
// under any that does not.
inline void set_error(PyObject* type, const char* what) {
  const std::string text = detail::clip(what, 8192);
  PyObject* msg =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (!msg) return;  // the decode error stays set
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

inline void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const detail::Interrupted&) {
    // The check that stopped the call left the handler's exception pending.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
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
