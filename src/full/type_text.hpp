// Type texts as the shape check and the normalisation compare them.
#pragma once
#include <Python.h>

#include <string>

#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

// An ASCII text without lower-case letters: str.upper() gives it back unchanged.
inline bool is_upper_ascii(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    const auto* characters = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
        if (characters[i] >= 'a' && characters[i] <= 'z') return false;
    }
    return true;
}

// The type text as compared: "" counts as "*", and the text is upper-cased as str.upper() does
// (a text upper-case already is its own upper-case: only its characters are ever compared or
// shown). `expected_type` is an exact str.
inline Ref normalized_type(PyObject* expected_type) {
    if (PyUnicode_GET_LENGTH(expected_type) == 0) return Ref::borrow(names.star);
    if (is_upper_ascii(expected_type)) return Ref::borrow(expected_type);
    return call_method(expected_type, names.upper);
}

// Whether the text is `name` (ASCII): texts of other lengths are told apart without comparing.
inline bool is_type(PyObject* type_text, const char* name) {
    if (PyUnicode_GET_LENGTH(type_text) != static_cast<Py_ssize_t>(std::char_traits<char>::length(name))) return false;
    return PyUnicode_CompareWithASCIIString(type_text, name) == 0;
}

inline bool is_wildcard(PyObject* type_text) { return is_type(type_text, "*") || is_type(type_text, "ANY"); }

}  // namespace quorvel::full
