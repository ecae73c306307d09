// The 3.10 build's rule for int parameters: a number is converted with int() on entry.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel {

// An exact int unchanged; any other object with the number protocol through int() (its
// errors propagate); anything else is the module's argument TypeError naming int.
Ref convert_int_argument(PyObject* qualname, const char* parameter, PyObject* value);

}  // namespace quorvel
