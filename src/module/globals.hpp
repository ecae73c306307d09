// Call-time lookup of module globals, as Python code looks up a global name.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "module/function.hpp"
#include "module/ref.hpp"

namespace quorvel {

// globals[name], then the builtins; NameError "name 'x' is not defined" when neither has it.
Ref lookup_global(PyObject* globals, PyObject* name);

// BlackBoxRuntime.<name>: the class looked up as a global, then its attribute, both at the
// call, so a replaced static method (or a rebound class) is the one used.
Ref lookup_runtime_method(PyObject* globals, PyObject* name);

// BlackBoxRuntime.<name>(*args), `decl` being the method the module defines under that name:
// looked up at the call, and while it is the module's own, its body runs directly.
inline Ref call_runtime_method(PyObject* globals, PyObject* name, const FunctionDecl& decl,
                               std::initializer_list<PyObject*> args) {
    Ref method = lookup_runtime_method(globals, name);
    return call_function(method.get(), decl, args);
}

}  // namespace quorvel
