// Whether a dict's lookups by an exact str run no code: every key an exact str, whose
// comparison with another str is the interpreter's own.
#pragma once
#include <Python.h>

namespace quorvel::fast {

// Every key of `dict` (a dict) is an exact str. Reads the dict only.
inline bool keyed_by_exact_strs(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

}  // namespace quorvel::fast
