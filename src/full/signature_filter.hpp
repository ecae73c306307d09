// Which keyword arguments a node function is given: those its signature admits by keyword.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::full {

// `call_kwargs` itself when the node function takes every keyword (a **kwargs parameter, or a
// signature that the module's `inspect.signature` cannot read); otherwise a new dict with the
// entries, in order, whose name is a positional-or-keyword or keyword-only parameter.
// Positional-only parameters and unknown names are dropped. `call_kwargs` is an exact dict.
Ref filter_by_signature(PyObject* globals, PyObject* node_fn, PyObject* call_kwargs);

}  // namespace quorvel::full
