// The one exception translator of both Python modules, so that a native error
// becomes the same Python exception whichever module raised it, and the one
// place where a module tells the engines how to notice Ctrl-C.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace lexmill::binding {

// Registers the translator and the interrupt check for module m; each module
// calls it once, first thing.
void install(pybind11::module_& m);

void translate(std::exception_ptr p);

}  // namespace lexmill::binding
