// The keyword parameters of a bound plain function, read from its code while that gives what
// inspect.signature would.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// The names inspect.signature(node_fn) admits by keyword: names[begin:end], or every keyword;
// or, where an audit hook gave the function an attribute inspect then reads, the signature
// inspect builds from there on (`built`), its parameters to be read as the call's.
struct KeywordsFromCode {
    bool every_keyword = false;
    Ref names;  // a tuple of exact strs
    Py_ssize_t begin = 0, end = 0;
    Ref keyword_names;  // names[begin:end], a tuple remembered with the code's names
    Ref built;
};

// What inspect.signature(node_fn) admits, read from the function's code, while `inspect` (the
// module's global now) and `signature` (its attribute now) are the objects remembered at start-up
// and the rest of what the signature is built with is unchanged; empty where reading the code
// could differ from building the signature, and the real call decides. Raises the audit events
// inspect would raise, before reading what an audit hook could change, and what a hook raises.
// `interpreter` is the running interpreter's id: what the code's names are remembered under.
std::optional<KeywordsFromCode> keywords_from_code(PyObject* inspect, PyObject* signature, PyObject* node_fn,
                                                   int64_t interpreter);

}  // namespace quorvel::fast
