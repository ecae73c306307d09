// What inspect.signature is made of, remembered at start-up: while all of it is unchanged and
// nothing watches the interpreter run, a plain function's signature can be read from its code
// instead of being built, with the same names and kinds.
#pragma once
#include <Python.h>

namespace quorvel::fast {

// At start-up: remembers inspect.signature and the objects it reaches (nothing, if the
// module's `inspect.signature` is not inspect's own function then).
void remember_signature_machinery(PyObject* globals);

// True while `inspect` (the module's global now) and `signature` (its attribute now) are the
// start-up objects, every object inspect.signature reaches is too, and no trace, profile or
// monitoring tool is set on this thread.
bool signature_machinery_unchanged(PyObject* inspect, PyObject* signature);

// iskeyword(name) as inspect tests it, for an exact str; only while the machinery is unchanged.
bool is_keyword(PyObject* name);

}  // namespace quorvel::fast
