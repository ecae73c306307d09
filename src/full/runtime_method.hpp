// BlackBoxRuntime.<name> as the full build's runner looks it up at each use.
#pragma once
#include <Python.h>

#include <cstdint>

#include "module/ref.hpp"

namespace quorvel::full {

// BlackBoxRuntime.<name>: the class looked up as a global, then its attribute, both at the
// call, so a replaced static method (or a rebound class) is the one used.
Ref runtime_method(PyObject* globals, PyObject* name);
// The same, where the caller knows the running interpreter's id (CallContext::interpreter).
Ref runtime_method(PyObject* globals, PyObject* name, int64_t interpreter);

// <name> of `runtime`, the BlackBoxRuntime just looked up: runtime_method's second step.
Ref runtime_method_of(PyObject* runtime, PyObject* name);

}  // namespace quorvel::full
