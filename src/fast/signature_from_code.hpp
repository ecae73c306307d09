// The keyword parameters of a bound plain function, read from its code while that gives what
// inspect.signature would.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// The names inspect.signature(node_fn) admits by keyword: names[begin:end], or every keyword.
struct KeywordsFromCode {
    bool every_keyword = false;
    Ref names;  // a tuple of exact strs
    Py_ssize_t begin = 0, end = 0;
};

// What inspect.signature(node_fn) admits, read from the function's code, while `inspect` (the
// module's global now) and `signature` (its attribute now) are the objects remembered at start-up
// and the rest of what the signature is built with is unchanged; empty where reading the code
// could differ from building the signature, and the real call decides. Raises what an audit
// hook raises for the events inspect would raise.
std::optional<KeywordsFromCode> keywords_from_code(PyObject* inspect, PyObject* signature, PyObject* node_fn);

}  // namespace quorvel::fast
