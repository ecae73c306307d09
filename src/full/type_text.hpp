// Type texts as the shape check and the normalisation compare them.
#pragma once
#include <Python.h>

#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::runtime {

// The type text as compared: "" counts as "*", and the text is upper-cased as str.upper() does.
inline Ref normalized_type(PyObject* expected_type) {
    if (PyUnicode_GET_LENGTH(expected_type) == 0) return Ref::borrow(names.star);
    return call_method(expected_type, names.upper);
}

inline bool is_type(PyObject* type_text, const char* name) {
    return PyUnicode_CompareWithASCIIString(type_text, name) == 0;
}

inline bool is_wildcard(PyObject* type_text) { return is_type(type_text, "*") || is_type(type_text, "ANY"); }

}  // namespace quorvel::runtime
