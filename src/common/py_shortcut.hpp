// A method of a Python class that goes straight to native code when called
// the plain way. The public tokenizer class is Python (its methods document
// the API and handle the rare options), and a Python method around each
// native call cost a quarter of a one-line encode: the frame, the keyword
// defaults, the attribute lookup of the native object. A Shortcut replaces
// such a method in its class: a call on an instance of exactly that class
// with one positional argument and only the keywords it knows goes to the
// native entry with the wrapped object (read from its slot) as self; any
// other call, a subclass's included, runs the Python method it replaced, so
// behaviour and messages stay that method's. It binds like a function (a
// method descriptor, so `obj.m(...)` makes no bound method), and has a
// __dict__ for functools.wraps to give it the method's name, doc and
// signature.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstddef>

namespace lexmill::binding {

struct Shortcut {
  PyObject ob_base;
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* fallback;  // the Python method
  PyTypeObject* cls;   // the class whose instances take the short way
  Py_ssize_t slot;     // where its instances keep the native object
  // The native entry, called as entry(native object, {text, arg, arg}, 3, nullptr).
  PyObject* (*entry)(PyObject*, PyObject* const*, size_t, PyObject*);
  // The keywords that may be given (names[0..taken)), and the arguments passed
  // for those left out; a method that takes none always passes its defaults.
  PyObject* names[2];
  PyObject* defaults[2];
  int taken;
  PyObject* off_name;  // a keyword accepted only when it is False
};

inline PyObject* shortcut_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
  auto* s = reinterpret_cast<Shortcut*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 2 && Py_TYPE(args[0]) == s->cls) {
    PyObject* native = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(args[0]) + s->slot);
    PyObject* a[3] = {args[1], s->defaults[0], s->defaults[1]};
    bool plain = native != nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; plain && k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      int at = -1;
      for (int j = 0; j < s->taken; ++j)
        if (key == s->names[j]) at = j;  // interned by the compiler, as call sites give them
      if (at >= 0)
        a[1 + at] = value;
      else
        plain = s->off_name && key == s->off_name && value == Py_False;
    }
    if (plain) return s->entry(native, a, 3, nullptr);
  }
  return PyObject_Vectorcall(s->fallback, args, nargsf, kwnames);
}

inline PyObject* shortcut_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

inline PyObject* shortcut_repr(PyObject* self) {
  return PyObject_Repr(reinterpret_cast<Shortcut*>(self)->fallback);
}

inline int shortcut_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<Shortcut*>(self);
  Py_VISIT(s->dict);
  Py_VISIT(s->fallback);
  Py_VISIT(s->cls);
  for (PyObject* o : s->defaults) Py_VISIT(o);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

inline int shortcut_clear(PyObject* self) {
  auto* s = reinterpret_cast<Shortcut*>(self);
  Py_CLEAR(s->dict);
  Py_CLEAR(s->fallback);
  Py_CLEAR(s->cls);
  for (PyObject*& o : s->defaults) Py_CLEAR(o);
  for (PyObject*& o : s->names) Py_CLEAR(o);
  Py_CLEAR(s->off_name);
  return 0;
}

inline void shortcut_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  shortcut_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The type, made once per module that uses it.
inline PyTypeObject* make_shortcut_type(const char* qualified_name) {
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(Shortcut, vectorcall), READONLY, nullptr},
      {"__dictoffset__", T_PYSSIZET, offsetof(Shortcut, dict), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyGetSetDef getset[] = {
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
                                {Py_tp_setattro, reinterpret_cast<void*>(PyObject_GenericSetAttr)},
                                {Py_tp_getset, getset},
                                {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(shortcut_get)},
                                {Py_tp_repr, reinterpret_cast<void*>(shortcut_repr)},
                                {Py_tp_traverse, reinterpret_cast<void*>(shortcut_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(shortcut_clear)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(shortcut_dealloc)},
                                {Py_tp_members, members},
                                {0, nullptr}};
  PyType_Spec spec{qualified_name, sizeof(Shortcut), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                       Py_TPFLAGS_HAVE_VECTORCALL,
                   slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace lexmill::binding
