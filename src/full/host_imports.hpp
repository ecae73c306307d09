// The host modules an expansion plan imports on every call, as the import statements give them.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::full {

// import nodes
Ref import_nodes(PyObject* globals);
// from comfy_execution.graph_utils import GraphBuilder
Ref import_graph_builder(PyObject* globals);

}  // namespace quorvel::full
