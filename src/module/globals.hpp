// Call-time lookup of module globals, as Python code looks up a global name.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel {

// globals[name], then the builtins; NameError "name 'x' is not defined" when neither has it.
Ref lookup_global(PyObject* globals, PyObject* name);

}  // namespace quorvel
