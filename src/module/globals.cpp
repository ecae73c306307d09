/*
 * Resolves names in the live dicts on each call and caches nothing, so a rebound global or class
 * attribute is seen at the next lookup.
 */
#include "module/globals.hpp"

#include "module/errors.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel {

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found != nullptr) return Ref::borrow(found);
    // Null without an error means the key is absent; a failed comparison must propagate, not fall
    // through to the builtins.
    if (PyErr_Occurred()) throw_pending();
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        found = PyDict_GetItemWithError(builtins, name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) throw_pending();
    }
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

Ref lookup_runtime_method(PyObject* globals, PyObject* name) {
    Ref runtime = lookup_global(globals, names.BlackBoxRuntime);
    return getattr(runtime.get(), name);
}

}  // namespace quorvel
