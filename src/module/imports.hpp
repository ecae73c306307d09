// The import statement's semantics, for start-up and for the host modules the runtime needs.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel {

// `import name` (a module without dots): the module, or the import's error.
Ref import_module(PyObject* name, PyObject* globals);

// `from module_name import name`: a module that lacks the name, and has no submodule of
// that name, is ImportError "cannot import name ..." as the statement raises it.
Ref import_from(PyObject* module_name, PyObject* name, PyObject* globals);

// The module that `from module_name import ...` imports, for taking several names from it.
Ref import_for_from(PyObject* module_name, PyObject* fromlist, PyObject* globals);
// The name taken from a module `import_for_from` returned.
Ref take_from(PyObject* module, PyObject* name);

}  // namespace quorvel
