// The node outputs tuple the full build's runner makes of a node function's result.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::full {

// The node outputs tuple of `result`, read as the host reads it (runtime/node_results.hpp):
// each output passed through BlackBoxRuntime._unwrap_node_output (looked up for each), and a
// blocker repeated once per declared output, len(node_cls.RETURN_TYPES). Raises the refusal of
// an awaitable or an expansion, naming `node_id` and `class_type`.
Ref node_outputs(PyObject* globals, PyObject* node_cls, PyObject* node_id, PyObject* class_type, PyObject* result);

// (blocker,) * len(node_cls.RETURN_TYPES): a blocked node's outputs.
Ref blocked_outputs(PyObject* node_cls, PyObject* blocker);

}  // namespace quorvel::full
