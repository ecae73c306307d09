// The runtime's view of the host application: its modules, imported on every call.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::host {

// import nodes
Ref import_nodes(PyObject* globals);
// nodes.NODE_CLASS_MAPPINGS, read anew each time it is needed.
Ref node_class_mappings(PyObject* nodes);
// from comfy_execution.graph_utils import GraphBuilder
Ref import_graph_builder(PyObject* globals);
// from comfy_execution.graph_utils import ExecutionBlocker
Ref import_execution_blocker(PyObject* globals);

}  // namespace quorvel::host
