#include "common/py_errors.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include "common/cancel.hpp"
#include "common/clip.hpp"
#include "common/errors.hpp"

namespace lexmill::binding {

namespace py = pybind11;

namespace {

// Runs Python's signal handlers (so Ctrl-C raises KeyboardInterrupt there) and
// reports whether one raised. The lock is taken in case the caller released it
// around a long call.
bool python_interrupted() {
  py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

// Messages can quote raw bytes from a file or a path that are not UTF-8; they
// are shown with backslash escapes rather than turning the error itself into
// a UnicodeDecodeError. Messages that quote input clip it where they are made;
// this bound is the net under any that does not.
void set_error(PyObject* type, const char* what) {
  const std::string text = detail::clip(what, 8192);
  PyObject* msg =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (!msg) return;  // the decode error stays set
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

// The peer's message, word for word: callers match on it.
void set_disallowed_special(const DisallowedSpecial& e) {
  py::str token(e.token.data(), e.token.size());
  py::str msg = py::str(
                    "Encountered text corresponding to disallowed special token {0!r}.\n"
                    "If you want this text to be encoded as a special token, pass it to "
                    "`allowed_special`, e.g. `allowed_special={{{0!r}, ...}}`.\n"
                    "If you want this text to be encoded as normal text, disable the check "
                    "for this token by passing `disallowed_special=(enc.special_tokens_set - "
                    "{{{0!r}}})`.\n"
                    "To disable this check for all special tokens, pass "
                    "`disallowed_special=()`.\n")
                    .format(token);
  PyErr_SetObject(PyExc_ValueError, msg.ptr());
}

}  // namespace

void install(py::module_& /*m*/) {
  py::register_local_exception_translator(translate);
  detail::set_interrupt_check(&python_interrupted);
}

void translate(std::exception_ptr p) {
  // A signal handler that raised while the call waited on its threads (Ctrl-C)
  // stopped it: its exception is the call's, whatever a thread threw after.
  if (PyErr_Occurred()) return;
  try {
    std::rethrow_exception(p);
  } catch (const detail::Interrupted&) {
    // The check that stopped the call left the handler's exception pending.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const py::builtin_exception&) {
    throw;  // the binding library's own, handled by its translator
  } catch (const py::error_already_set&) {
    throw;
  } catch (const DisallowedSpecial& e) {
    set_disallowed_special(e);
  } catch (const UnknownId& e) {
    PyErr_SetObject(PyExc_KeyError, py::int_(e.id).ptr());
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
