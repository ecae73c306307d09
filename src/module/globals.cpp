#include "module/globals.hpp"

#include "module/errors.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel {

PyObject* find_module_global(PyObject* globals, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found == nullptr && PyErr_Occurred()) throw_pending();
    return found;
}

Ref builtin_or_name_error(PyObject* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        PyObject* found = PyDict_GetItemWithError(builtins, name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) throw_pending();
    }
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    if (PyObject* found = find_module_global(globals, name)) return Ref::borrow(found);
    return builtin_or_name_error(name);
}

Ref lookup_runtime_method(PyObject* globals, PyObject* name) {
    Ref runtime = lookup_global(globals, names.BlackBoxRuntime);
    return getattr(runtime.get(), name);
}

}  // namespace quorvel
