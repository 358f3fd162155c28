// Python bindings of lexmill._engine, the model-exact engine. Like the
// lexmill_core bindings they convert and translate only; the pipelines live in
// src/exact. Every call that can run long converts its arguments first, drops
// the interpreter lock for the native work, and builds Python results after,
// so that threads calling one tokenizer really run in parallel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/cancel.hpp"
#include "common/clip.hpp"
#include "common/files.hpp"
#include "common/py_convert.hpp"
#include "common/py_errors.hpp"
#include "common/py_shortcut.hpp"
#include "common/py_text.hpp"
#include "exact/batch.hpp"
#include "exact/tokenizer.hpp"
#include "exact/utf8.hpp"

namespace py = pybind11;
using lexmill::exact::SpecialPolicy;
using lexmill::exact::SpecialTokens;
using lexmill::exact::Stop;
using lexmill::exact::Tokenizer;

namespace {

// Below this many bytes the native work is shorter than handing the
// interpreter lock over and back.
constexpr size_t kReleaseFrom = 4096;

// allowed_special / disallowed_special as the peer takes them: the string
// "all" or a collection of special token texts.
std::optional<std::vector<std::string>> texts_of(py::handle arg, bool& all, const char* what) {
  all = false;
  // A str is itself an iterable of one-character strings, so without this branch "abc" would be
  // read as the three texts "a", "b" and "c". Only the exact string "all" is accepted; a
  // collection such as {"all"} takes the other path and names one text, "all".
  if (PyUnicode_Check(arg.ptr())) {
    if (py::cast<std::string>(arg) == "all") {
      all = true;
      return std::nullopt;
    }
    throw py::value_error(std::string(what) + " must be \"all\" or a collection of str");
  }
  std::vector<std::string> out;
  // Any iterable will do, and a dict gives its keys. An empty one returns an empty vector, which
  // is not the same as the nullopt that goes with `all` being true.
  for (py::handle item : py::iter(arg)) {
    if (!PyUnicode_Check(item.ptr()))
      throw py::type_error(std::string(what) + " must hold str items");
    out.push_back(py::cast<std::string>(item));
  }
  return out;
}

// Turns the two Python arguments into the policy for one call. It reads Python objects, so it must
// run while the interpreter lock is held; the callers below build the policy before they release
// the lock.
SpecialPolicy policy_of(const Tokenizer& tok, py::handle allowed, py::handle disallowed) {
  bool allow_all = false, disallow_all = false;
  const auto a = texts_of(allowed, allow_all, "allowed_special");
  const auto d = texts_of(disallowed, disallow_all, "disallowed_special");
  // Each pointer is null exactly when its flag is true. The vectors belong to this function and
  // end when it returns, so the pointers are good only during the call to policy().
  return tok.policy(a ? &*a : nullptr, allow_all, d ? &*d : nullptr, disallow_all);
}

// The bound object: the engine's tokenizer and what only the binding keeps
// beside it. Calls on lines and snippets are short enough that reading the
// default arguments and making every id's int show in their time.
class BoundTokenizer : public Tokenizer {
 public:
  explicit BoundTokenizer(Tokenizer&& t)
      : Tokenizer(std::move(t)),
        refuse_all_(policy(nullptr, false, nullptr, true)),
        ordinary_(policy(nullptr, false, nullptr, false)),
        ints_(static_cast<size_t>(n_vocab())) {}

  // The policy of the arguments, made in `own` unless it is one of the two
  // every call of the Python layer passes by default: nothing allowed and
  // "all" refused (encode), or neither (encode_ordinary), made once.
  const SpecialPolicy& policy_of(py::handle allowed, py::handle disallowed,
                                 SpecialPolicy& own) const {
    if (empty(allowed.ptr())) {
      PyObject* d = disallowed.ptr();
      if (PyUnicode_CheckExact(d) && PyUnicode_CompareWithASCIIString(d, "all") == 0)
        return refuse_all_;
      if (empty(d)) return ordinary_;
    }
    own = ::policy_of(*this, allowed, disallowed);
    return own;
  }

  lexmill::binding::IntCache* ints() const { return &ints_; }

 private:
  static bool empty(PyObject* a) {
    return (PyAnySet_CheckExact(a) && PySet_GET_SIZE(a) == 0) ||
           (PyTuple_CheckExact(a) && PyTuple_GET_SIZE(a) == 0) ||
           (PyList_CheckExact(a) && PyList_GET_SIZE(a) == 0);
  }

  SpecialPolicy refuse_all_, ordinary_;
  mutable lexmill::binding::IntCache ints_;  // filled as lists are made, under the lock
};

// A token id from Python; ints that cannot be one are unknown ids.
int32_t id_of(PyObject* item) {
  if (!PyLong_Check(item)) throw py::type_error("token ids must be int");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  if (overflow) {
    PyErr_SetObject(PyExc_KeyError, item);
    throw py::error_already_set();
  }
  if (v < INT32_MIN || v > INT32_MAX) throw lexmill::UnknownId(v);
  return static_cast<int32_t>(v);
}

// Copies the ids into a vector of our own, so that the caller can drop the lock and read them
// without touching Python objects. An empty sequence gives an empty vector.
std::vector<int32_t> ids_of(py::handle seq) {
  // These types are sequences too, and iterating bytes gives ints from 0 to 255, so b"hi" would
  // otherwise be taken for the ids 104 and 105.
  if (!PySequence_Check(seq.ptr()) || PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()) ||
      PyByteArray_Check(seq.ptr()))
    throw py::type_error("expected a sequence of int token ids");
  PyObject* fast = PySequence_Fast(seq.ptr(), "expected a sequence of int token ids");
  if (!fast) throw py::error_already_set();
  // PySequence_Fast returns a new reference, either to the list or tuple it was given or to a new
  // list made from another sequence. `owner` drops that reference on every way out, including when
  // id_of throws, and `items` points into the storage it keeps alive.
  py::object owner = py::reinterpret_steal<py::object>(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::vector<int32_t> out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = id_of(items[i]);
  return out;
}

// Token text may end in the middle of a UTF-8 character, so results go back as bytes, which accept
// any content. The data is copied, and the lock must be held.
py::bytes bytes_of(std::string_view s) { return py::bytes(s.data(), s.size()); }

// The texts of a batch call, owned for the whole call. The texts are read
// with the interpreter lock released, so each str must stay alive whatever
// other threads do to the caller's container meanwhile: the items are first
// taken into a tuple of our own (any iterable; a list is copied, never read in
// place), and the tuple holds a reference to each of them.
struct Batch {
  py::tuple items;
  lexmill::binding::BatchUtf8 texts;

  explicit Batch(py::handle iterable) {
    PyObject* tuple = PySequence_Tuple(iterable.ptr());
    if (!tuple) throw py::error_already_set();
    items = py::reinterpret_steal<py::tuple>(tuple);
    for (const auto& item : items) texts.add(item);
    texts.allocate();
  }
};

// Runs `f` with or without the lock depending on the size, so `f` must not touch Python objects in
// either case. The guard takes the lock back when the scope ends, also when `f` throws, so callers
// can build Python results right after.
template <class F>
auto maybe_released(size_t bytes, F&& f) {
  if (bytes < kReleaseFrom) return f();
  py::gil_scoped_release release;
  return f();
}

std::vector<SpecialTokens::Token> specials_of(const py::dict& d) {
  std::vector<SpecialTokens::Token> out;
  for (auto [k, v] : d) {
    if (!PyUnicode_Check(k.ptr())) throw py::type_error("special token names must be str");
    const std::string name = py::cast<std::string>(k);
    const std::string quoted = lexmill::detail::clip(py::repr(k).cast<std::string>());
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
      throw py::type_error("special token " + quoted + ": the id must be an int");
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || id < 0 || id > INT32_MAX)
      throw py::value_error("special token " + quoted + ": id " +
                            lexmill::detail::clip(py::repr(v).cast<std::string>(), 60) +
                            " is not from 0 to 2147483647");
    out.push_back({name, static_cast<int32_t>(id)});
  }
  return out;
}

// num_threads as asked, capped by the batch code at the number of texts and
// the cores this process may run on; a count no machine has is an error.
size_t threads_of(py::handle n) {
  if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()))
    throw py::type_error("num_threads must be an int");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  // The sign of `overflow` tells the direction. A huge positive count gets an OverflowError, while
  // a huge negative one joins 0 and -1 in the ValueError below.
  if (overflow > 0) {
    PyErr_SetString(PyExc_OverflowError,
                    "num_threads is too large (it is capped at the usable cores anyway)");
    throw py::error_already_set();
  }
  if (overflow < 0 || v < 1) throw py::value_error("num_threads must be at least 1");
  return static_cast<size_t>(v);
}

// The loaders' "cannot open" message with the reason the system gives.
std::string read_with_reason(const std::string& path, const char* prefix) {
  try {
    return lexmill::detail::read_file(path, prefix);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // A message that begins with `prefix` means the file could not be opened, and only that case
    // gains a reason. The failed open's own errno may be gone by now, so the code below tries the
    // open again to learn it.
    if (what.rfind(prefix, 0) != 0) throw;  // refused for its size: the message says why
    // Stands for a path that contains a NUL byte. Such a path is not opened again, because c_str()
    // would end at the NUL and name a different file.
    int err = ENOENT;
    const int fd =
        path.find('\0') == std::string::npos ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      struct stat st{};
      // The second open can succeed where the read failed: a directory opens for reading but
      // cannot be read as a file. Any other success leaves no reason to give, so `err` becomes 0
      // and the original exception is thrown on unchanged.
      err = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : 0;
      ::close(fd);
    } else if (path.find('\0') == std::string::npos) {
      err = errno;
    }
    if (err == 0) throw;
    throw std::runtime_error(what + " (" + std::strerror(err) + ")");
  }
}

// The two calls made once per line or snippet, millions of times, enter
// through CPython's vectorcall protocol directly: the binding library's
// general dispatcher (overload search, a cast per argument, a kwargs dict)
// costs more than encoding a short line does. Arguments are taken as the
// declared signature gives them, positionally or by name.
bool call_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject* (&out)[3]) {
  static constexpr const char* kNames[3] = {"text", "allowed_special", "disallowed_special"};
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "%s() takes 3 arguments (%zd given)", fn, nargs + nkw);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int at = -1;
    for (int j = 0; j < 3; ++j)
      if (PyUnicode_CompareWithASCIIString(key, kNames[j]) == 0) at = j;
    if (at < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
      return false;
    }
    if (out[at]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, kNames[at]);
      return false;
    }
    out[at] = args[nargs + k];
  }
  for (int j = 0; j < 3; ++j)
    if (!out[j]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fn, kNames[j]);
      return false;
    }
  return true;
}

// The tokenizer a Python object holds. The binding library's cast looks the
// type up in its registry on every call, a tenth of the cost of encoding a
// short line; an instance of exactly the bound class keeps its value in the
// first slot of the library's simple layout, once constructed.
const BoundTokenizer& tokenizer_of(PyObject* self) {
  static PyTypeObject* const bound = py::detail::get_type_info(typeid(BoundTokenizer))->type;
  if (Py_TYPE(self) == bound) {
    const auto* inst = reinterpret_cast<const py::detail::instance*>(self);
    if (inst->simple_layout && inst->simple_holder_constructed && inst->simple_value_holder[0])
      return *static_cast<const BoundTokenizer*>(inst->simple_value_holder[0]);
  }
  return py::cast<const BoundTokenizer&>(py::handle(self));
}

template <class F>
PyObject* entry(PyObject* self, const char* fn, PyObject* const* args, size_t nargsf,
                PyObject* kwnames, F&& body) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!call_args(fn, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
  try {
    const auto& t = tokenizer_of(self);
    return body(t, py::handle(a[0]), py::handle(a[1]), py::handle(a[2])).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// work(0) .. work(k - 1), one a thread, for work that uses no session: the
// tokenizer's pool lends the threads idle ones instead of their making new.
template <class Work>
void on_threads(size_t k, Work&& work, lexmill::exact::SessionPool* pool) {
  lexmill::exact::parallel_for(
      k, k, [&](size_t i, lexmill::exact::Session&, Stop&) { work(i); }, pool);
}

// work(source, policy, stop) on the text of a call, without the interpreter
// lock where the text is long enough. A long str that is not ASCII is read by
// the threads that encode it, a part each (exact/batch.hpp); any other text
// is read whole first.
template <class Work>
auto on_text(const BoundTokenizer& t, py::handle text, py::handle allowed, py::handle disallowed,
             Work&& work) {
  const lexmill::binding::StrUnits units(text);
  SpecialPolicy own;
  const SpecialPolicy& policy = t.policy_of(allowed, disallowed, own);
  if (!units.ready().data() && units.units() >= lexmill::exact::kLongFrom) {
    try {
      py::gil_scoped_release release;
      const lexmill::binding::StrSource source(units);
      Stop stop;
      return work(source, policy, stop);
    } catch (const lexmill::exact::UnreadableText&) {
      // A lone surrogate: the whole str is re-read with it replaced, unless
      // Ctrl-C came while the threads stopped.
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  lexmill::binding::StrUtf8 utf8(text, units);
  return maybe_released(utf8.size(), [&] {
    Stop stop;
    return work(lexmill::exact::Utf8Source{utf8.view()}, policy, stop);
  });
}

lexmill::exact::IdParts encode_parts(const BoundTokenizer& t, py::handle text, py::handle allowed,
                                     py::handle disallowed) {
  return on_text(t, text, allowed, disallowed,
                 [&](const auto& source, const SpecialPolicy& policy, Stop& stop) {
                   return lexmill::exact::encode_long(t, source, policy, stop);
                 });
}

// Lists of more ids than this, a call's or a batch's, are filled on threads,
// a thread for each kListSlice ids and at most kListThreads: below it,
// starting the threads costs what they save, and beyond four the caller's
// serial step (each thread's distinct ids, their ints and reference counts)
// grows faster than the threads' share shrinks. The e-mail corpus in one call
// (1.4M ids), wall: 17 ms on one thread, 13 on two, 11.8 on four, 13.3 on
// eight, for about the same CPU time up to four; its 100k lines in one batch:
// 70 ms with a thread a core, 55.5 on four, and less CPU time.
constexpr size_t kThreadedListFrom = size_t{1} << 18;
constexpr size_t kListSlice = size_t{1} << 16;
constexpr size_t kListThreads = 4;
// One call's list below this is filled on the calling thread: the threads'
// two passes over the ids cost more CPU time than their wall time saves (the
// code corpus, 0.47M ids: 5-9% of the call's CPU time for 2 ms of wall).
constexpr size_t kThreadedCallListFrom = size_t{1} << 20;

size_t list_threads(size_t ids, size_t asked) {
  if (ids < kThreadedListFrom) return 1;
  return std::min({asked, kListThreads, lexmill::exact::default_threads(), ids / kListSlice});
}

void fill_threaded(const BoundTokenizer& t, const std::vector<lexmill::binding::IdSegment>& segs,
                   size_t threads) {
  lexmill::binding::fill_lists(segs.data(), segs.size(), *t.ints(), threads,
                               [&](size_t k, auto&& work) { on_threads(k, work, &t.sessions()); });
}

py::object encode_call(const BoundTokenizer& t, py::handle text, py::handle allowed,
                       py::handle disallowed) {
  const auto parts = encode_parts(t, text, allowed, disallowed);
  if (parts.rest.empty()) return lexmill::binding::to_list(parts.first, t.ints());
  size_t n = 0;
  parts.for_each([&](const std::vector<int32_t>& p) { n += p.size(); });
  if (const size_t threads = n < kThreadedCallListFrom ? 1 : list_threads(n, kListThreads);
      threads > 1) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(list);
    std::vector<lexmill::binding::IdSegment> segs;
    PyObject** dest = reinterpret_cast<PyListObject*>(list)->ob_item;
    parts.for_each([&](const std::vector<int32_t>& p) {
      segs.push_back({p.data(), p.size(), dest});
      dest += p.size();
    });
    fill_threaded(t, segs, threads);
    return result;
  }
  std::vector<lexmill::binding::IdSpan> spans;
  parts.for_each([&](const std::vector<int32_t>& p) { spans.push_back({p.data(), p.size()}); });
  return lexmill::binding::to_list(spans.data(), spans.size(), t.ints());
}

py::object count_call(const BoundTokenizer& t, py::handle text, py::handle allowed,
                      py::handle disallowed) {
  const uint64_t n = on_text(t, text, allowed, disallowed,
                             [&](const auto& source, const SpecialPolicy& policy, Stop& stop) {
                               return lexmill::exact::count_long(t, source, policy, stop);
                             });
  return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(n));
}

PyObject* encode_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return entry(self, "encode", args, nargsf, kwnames, encode_call);
}
PyObject* count_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return entry(self, "count", args, nargsf, kwnames, count_call);
}

PyMethodDef encode_def{"encode",
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_entry)),
                       METH_FASTCALL | METH_KEYWORDS,
                       "encode($self, text, allowed_special, disallowed_special)\n--\n\n"
                       "The ids of text as a list"};
PyMethodDef count_def{"count",
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(count_entry)),
                      METH_FASTCALL | METH_KEYWORDS,
                      "count($self, text, allowed_special, disallowed_special)\n--\n\n"
                      "The number of ids of text"};

// The Shortcut for a method of the Python tokenizer class (py_shortcut.hpp):
// encode and count take the two special-token keywords and refuse
// add_special_tokens only when it is set; the ordinary forms take none.
py::object make_shortcut(py::handle shortcut_type, py::handle cls, const std::string& method,
                         py::handle fallback, py::handle allowed, py::handle disallowed) {
  const bool ordinary = method == "encode_ordinary" || method == "count_ordinary";
  const bool counts = method == "count" || method == "count_ordinary";
  if (!ordinary && method != "encode" && method != "count")
    throw py::value_error("no shortcut for " + method);
  if (!PyType_Check(cls.ptr())) throw py::type_error("cls must be a class");
  py::object slot =
      py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict)
          .attr("get")("_core");
  if (!PyObject_TypeCheck(slot.ptr(), &PyMemberDescr_Type) ||
      reinterpret_cast<PyMemberDescrObject*>(slot.ptr())->d_member->type != T_OBJECT_EX)
    throw py::type_error("cls must keep its native tokenizer in a slot named _core");
  auto* type = reinterpret_cast<PyTypeObject*>(shortcut_type.ptr());
  py::object made = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
  if (!made) throw py::error_already_set();
  auto* s = reinterpret_cast<lexmill::binding::Shortcut*>(made.ptr());
  s->vectorcall = lexmill::binding::shortcut_call;
  s->fallback = py::reinterpret_borrow<py::object>(fallback).release().ptr();
  s->cls = reinterpret_cast<PyTypeObject*>(py::reinterpret_borrow<py::object>(cls).release().ptr());
  s->slot = reinterpret_cast<PyMemberDescrObject*>(slot.ptr())->d_member->offset;
  s->entry = counts ? count_entry : encode_entry;
  auto intern = [](const char* name) {
    PyObject* o = PyUnicode_InternFromString(name);
    if (!o) throw py::error_already_set();
    return o;
  };
  if (ordinary) {
    s->defaults[0] = py::tuple().release().ptr();
    s->defaults[1] = py::tuple().release().ptr();
  } else {
    s->taken = 2;
    s->names[0] = intern("allowed_special");
    s->names[1] = intern("disallowed_special");
    s->off_name = intern("add_special_tokens");
    s->defaults[0] = py::reinterpret_borrow<py::object>(allowed).release().ptr();
    s->defaults[1] = py::reinterpret_borrow<py::object>(disallowed).release().ptr();
  }
  return made;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  lexmill::binding::install(m);
  m.doc() = "lexmill's model-exact tokenizer engine";
  m.def(
      "split_pattern",
      [](const std::string& split) {
        const auto grammar = lexmill::exact::split_from_name(split);
        if (!grammar) throw py::value_error("unknown split grammar: " + split);
        return std::string(lexmill::exact::pattern_of(*grammar));
      },
      py::arg("split"), "The regex that a split grammar (gpt2, cl100k, o200k, ...) runs");

  py::class_<BoundTokenizer>(m, "Tokenizer")
      .def_static(
          "from_tiktoken",
          [](std::string name, py::bytes data, std::string split, py::dict special_tokens) {
            auto specials = specials_of(special_tokens);
            std::string_view view = data;
            py::gil_scoped_release release;
            return BoundTokenizer(
                Tokenizer::from_tiktoken(std::move(name), view, split, std::move(specials)));
          },
          py::arg("name"), py::arg("data"), py::arg("split"), py::arg("special_tokens"),
          "Build from the contents of a .tiktoken file")
      .def_static(
          "from_tiktoken_file",
          [](std::string name, py::bytes path, std::string split, py::dict special_tokens) {
            auto specials = specials_of(special_tokens);
            std::string p = path;
            py::gil_scoped_release release;
            const std::string data = read_with_reason(p, "cannot open tiktoken file: ");
            return BoundTokenizer(
                Tokenizer::from_tiktoken(std::move(name), data, split, std::move(specials)));
          },
          py::arg("name"), py::arg("path"), py::arg("split"), py::arg("special_tokens"),
          "Load a .tiktoken file (path as bytes, as os.fsencode gives it)")
      .def_static(
          "from_hf_json",
          [](std::string name, py::bytes data) {
            std::string content = data;
            py::gil_scoped_release release;
            return BoundTokenizer(Tokenizer::from_hf_json(std::move(name), std::move(content)));
          },
          py::arg("name"), py::arg("data"), "Build from the contents of a tokenizer.json file")
      .def_static(
          "from_hf_json_file",
          [](std::string name, py::bytes path) {
            std::string p = path;
            py::gil_scoped_release release;
            std::string data = read_with_reason(p, "cannot open tokenizer.json: ");
            return BoundTokenizer(Tokenizer::from_hf_json(std::move(name), std::move(data)));
          },
          py::arg("name"), py::arg("path"),
          "Load a tokenizer.json file (path as bytes, as os.fsencode gives it)")
      .def_static(
          "from_tekken",
          [](std::string name, py::bytes data) {
            std::string_view view = data;
            py::gil_scoped_release release;
            return BoundTokenizer(Tokenizer::from_tekken(std::move(name), view));
          },
          py::arg("name"), py::arg("data"), "Build from the contents of a tekken.json file")
      .def_static(
          "from_json_file",
          [](std::string name, py::bytes path) {
            std::string p = path;
            py::gil_scoped_release release;
            std::string data = read_with_reason(p, "cannot open tokenizer file: ");
            return BoundTokenizer(Tokenizer::from_json(std::move(name), std::move(data)));
          },
          py::arg("name"), py::arg("path"),
          "Load a tokenizer.json or a tekken.json, the kind read from the content")
      .def_static(
          "from_json",
          [](std::string name, py::bytes data) {
            std::string content = data;
            py::gil_scoped_release release;
            return BoundTokenizer(Tokenizer::from_json(std::move(name), std::move(content)));
          },
          py::arg("name"), py::arg("data"),
          "Build from a tokenizer.json or a tekken.json held in memory, the kind read from the "
          "content")
      .def_static(
          "from_tekken_ranks",
          [](std::string name, py::bytes data, std::string split, py::dict special_tokens) {
            auto specials = specials_of(special_tokens);
            std::string_view view = data;
            py::gil_scoped_release release;
            return BoundTokenizer(
                Tokenizer::from_tiktoken_plain(std::move(name), view, split, std::move(specials)));
          },
          py::arg("name"), py::arg("data"), py::arg("split"), py::arg("special_tokens"),
          "Rebuild a Tekken tokenizer from its to_tiktoken() ranks (for pickling)")
      .def_property_readonly("plain_specials",
                             [](const BoundTokenizer& t) { return t.plain_specials(); })
      .def_static(
          "from_sentencepiece",
          [](std::string name, py::bytes data) {
            std::string content = data;
            py::gil_scoped_release release;
            return BoundTokenizer(
                Tokenizer::from_sentencepiece(std::move(name), std::move(content)));
          },
          py::arg("name"), py::arg("data"),
          "Build from the contents of a SentencePiece .model file: sentencepiece's ids")
      .def("sentencepiece_model",
           [](const BoundTokenizer& t) -> py::object {
             const std::string* s = t.sentencepiece_source();
             if (!s) return py::none();
             return bytes_of(*s);
           })
      .def("hf_json",
           [](const BoundTokenizer& t) -> py::object {
             const std::string* s = t.hf_source();
             if (!s) return py::none();
             return bytes_of(*s);
           })
      .def("special_wrap",
           [](const BoundTokenizer& t) -> py::object {
             const auto* w = t.wrap();
             if (!w) return py::none();
             return py::make_tuple(lexmill::binding::to_list(w->first),
                                   lexmill::binding::to_list(w->second));
           })
      .def_property(
          "piece_cache_bytes", [](const BoundTokenizer& t) { return t.piece_cache_bytes(); },
          [](const BoundTokenizer& t, py::ssize_t bytes) {
            if (bytes < 0) throw py::value_error("piece_cache_bytes must not be negative");
            t.set_piece_cache_bytes(static_cast<size_t>(bytes));
          },
          "The bound, in bytes, of the memory of pieces merged by earlier calls (0: off)")
      .def_property_readonly("name", [](const BoundTokenizer& t) { return t.name(); })
      .def_property_readonly("pattern", [](const BoundTokenizer& t) { return t.pattern(); })
      .def_property_readonly("n_vocab", [](const BoundTokenizer& t) { return t.n_vocab(); })
      .def_property_readonly("special_tokens",
                             [](const BoundTokenizer& t) {
                               py::dict d;
                               for (const auto& s : t.specials().tokens())
                                 d[py::str(s.text)] = s.id;
                               return d;
                             })
      .def(
          "encode_to_numpy",
          [](const BoundTokenizer& t, py::handle text, py::handle allowed, py::handle disallowed) {
            auto* ids =
                new std::vector<int32_t>(encode_parts(t, text, allowed, disallowed).joined());
            // The array keeps the ids where the engine wrote them: no list, no copy.
            py::capsule owner(ids, [](void* p) { delete static_cast<std::vector<int32_t>*>(p); });
            return py::array_t<int32_t>(static_cast<py::ssize_t>(ids->size()), ids->data(), owner);
          },
          py::arg("text"), py::arg("allowed_special"), py::arg("disallowed_special"),
          "The ids as a numpy int32 array (numpy must be installed)")
      .def(
          "count_utf8",
          [](const BoundTokenizer& t, const py::bytes& data) {
            // Text read from files arrives as UTF-8 already: counted from the bytes
            // object itself, with no str made only to be encoded back.
            char* buffer = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0)
              throw py::error_already_set();
            const std::string_view s(buffer, static_cast<size_t>(size));
            const std::vector<std::string> none;
            const SpecialPolicy policy = t.policy(&none, false, &none, false);
            return maybe_released(s.size(), [&] {
              if (const size_t bad = lexmill::utf8::first_invalid(s); bad != s.size())
                throw std::invalid_argument("not valid UTF-8 at byte " + std::to_string(bad));
              Stop stop;
              return t.count(s, policy, stop);
            });
          },
          py::arg("data"),
          "Count UTF-8 bytes, special-token text as plain text; ValueError if not UTF-8.")
      .def(
          "encode_batch",
          [](const BoundTokenizer& t, py::handle texts, py::handle allowed, py::handle disallowed,
             py::handle threads) {
            const size_t num_threads = threads_of(threads);
            Batch batch(texts);
            SpecialPolicy own;
            const SpecialPolicy& policy = t.policy_of(allowed, disallowed, own);
            std::vector<std::vector<int32_t>> out(batch.texts.size());
            {
              py::gil_scoped_release release;
              lexmill::exact::parallel_for(
                  out.size(), num_threads,
                  [&](size_t i, lexmill::exact::Session& session, Stop& stop) {
                    // A vector of the thread's own while it fills: neighbouring
                    // results, taken by other threads, share cache lines.
                    std::vector<int32_t> ids;
                    t.encode(batch.texts.text(i), policy, ids, session, stop);
                    out[i] = std::move(ids);
                  },
                  &t.sessions());
            }
            py::list result(out.size());
            size_t n = 0;
            for (const auto& ids : out) n += ids.size();
            if (const size_t threads = list_threads(n, num_threads); threads > 1) {
              std::vector<lexmill::binding::IdSegment> segs;
              segs.reserve(out.size());
              for (size_t i = 0; i < out.size(); ++i) {
                PyObject* list = PyList_New(static_cast<Py_ssize_t>(out[i].size()));
                if (!list) throw py::error_already_set();
                PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), list);
                segs.push_back(
                    {out[i].data(), out[i].size(), reinterpret_cast<PyListObject*>(list)->ob_item});
              }
              fill_threaded(t, segs, threads);
              return result;
            }
            for (size_t i = 0; i < out.size(); ++i) {
              result[i] = lexmill::binding::to_list(out[i], t.ints());
              std::vector<int32_t>().swap(out[i]);
            }
            return result;
          },
          py::arg("texts"), py::arg("allowed_special"), py::arg("disallowed_special"),
          py::arg("num_threads"))
      .def(
          "count_batch",
          [](const BoundTokenizer& t, py::handle texts, py::handle allowed, py::handle disallowed,
             py::handle threads) {
            const size_t num_threads = threads_of(threads);
            Batch batch(texts);
            SpecialPolicy own;
            const SpecialPolicy& policy = t.policy_of(allowed, disallowed, own);
            std::vector<uint64_t> out(batch.texts.size());
            {
              py::gil_scoped_release release;
              lexmill::exact::parallel_for(
                  out.size(), num_threads,
                  [&](size_t i, lexmill::exact::Session& session, Stop& stop) {
                    out[i] = t.count(batch.texts.text(i), policy, session, stop);
                  },
                  &t.sessions());
            }
            return out;
          },
          py::arg("texts"), py::arg("allowed_special"), py::arg("disallowed_special"),
          py::arg("num_threads"))
      .def(
          "safe_cut",
          [](const BoundTokenizer& t, py::handle data, py::ssize_t start) -> int64_t {
            if (start < 0) throw py::value_error("start must not be negative");
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
              throw py::error_already_set();
            // Read with the lock held: nothing else may change the buffer meanwhile.
            const std::string_view bytes(static_cast<const char*>(view.buf),
                                         static_cast<size_t>(view.len));
            int64_t cut;
            try {
              cut = t.safe_cut(bytes, static_cast<size_t>(start));
            } catch (...) {
              PyBuffer_Release(&view);
              throw;
            }
            PyBuffer_Release(&view);
            return cut;
          },
          py::arg("data"), py::arg("start"))
      .def(
          "decode_bytes",
          [](const BoundTokenizer& t, py::handle ids) {
            const std::vector<int32_t> v = ids_of(ids);
            std::string out =
                maybe_released(v.size() * 4, [&] { return t.decode_bytes(v.data(), v.size()); });
            return bytes_of(out);
          },
          py::arg("ids"))
      .def(
          "token_bytes",
          [](const BoundTokenizer& t, py::handle id_obj) {
            const int32_t id = id_of(id_obj.ptr());
            std::string_view out;
            if (!t.token_bytes(id, out)) throw lexmill::UnknownId(id);
            return bytes_of(out);
          },
          py::arg("id"))
      .def(
          "token_id",
          [](const BoundTokenizer& t, py::bytes token) {
            const int64_t id = t.token_id(std::string_view(token));
            if (id < 0) throw py::key_error(py::repr(token));
            return id;
          },
          py::arg("token"))
      .def("to_tiktoken",
           [](const BoundTokenizer& t) {
             std::string out;
             const bool ranks = t.for_each_rank([&](uint32_t id, std::string_view b) {
               lexmill::base64::encode_to(out, b);
               out += ' ';
               out += std::to_string(id);
               out += '\n';
             });
             if (!ranks) throw py::value_error("only a byte-rank encoding has a .tiktoken form");
             return bytes_of(out);
           })
      .def("__eq__",
           [](const BoundTokenizer& a, py::handle b) -> py::object {
             if (!py::isinstance<BoundTokenizer>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             const BoundTokenizer& other = b.cast<const BoundTokenizer&>();
             return py::bool_(&a == &other || a == other);
           })
      .def("__hash__",
           [](const BoundTokenizer& t) { return py::hash(py::str(t.pattern())) ^ t.n_vocab(); });

  auto* type = reinterpret_cast<PyTypeObject*>(m.attr("Tokenizer").ptr());
  // Instances come only from the from_* methods. The binding library's own
  // __new__ makes one whose value was never constructed, which its methods
  // would then read: Tokenizer.__new__(Tokenizer) is refused instead.
  type->tp_new = [](PyTypeObject*, PyObject*, PyObject*) -> PyObject* {
    PyErr_SetString(PyExc_TypeError,
                    "lexmill._engine.Tokenizer cannot be made directly: use its from_* methods");
    return nullptr;
  };
  for (PyMethodDef* def : {&encode_def, &count_def}) {
    py::object method = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, def));
    if (!method) throw py::error_already_set();
    py::setattr(reinterpret_cast<PyObject*>(type), def->ml_name, method);
  }

  py::object shortcut_type = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(
      lexmill::binding::make_shortcut_type("lexmill._engine.Shortcut")));
  if (!shortcut_type) throw py::error_already_set();
  m.attr("Shortcut") = shortcut_type;
  m.def(
      "shortcut",
      [shortcut_type](py::handle cls, const std::string& method, py::handle fallback,
                      py::handle allowed, py::handle disallowed) {
        return make_shortcut(shortcut_type, cls, method, fallback, allowed, disallowed);
      },
      py::arg("cls"), py::arg("method"), py::arg("fallback"), py::arg("allowed_default"),
      py::arg("disallowed_default"),
      "A stand-in for a per-call method of cls, native when called plainly");
}
