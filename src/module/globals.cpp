#include "module/globals.hpp"

namespace quorvel {

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found != nullptr) return Ref::borrow(found);
    if (PyErr_Occurred()) throw_pending();
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        found = PyDict_GetItemWithError(builtins, name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) throw_pending();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_pending();
}

}  // namespace quorvel
