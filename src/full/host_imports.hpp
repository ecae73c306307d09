// The host modules an expansion plan imports on every call, as the import statements give them.
#pragma once
#include <Python.h>

#include <utility>

#include "module/ref.hpp"

namespace quorvel::full {

// import nodes, then from comfy_execution.graph_utils import GraphBuilder: the module and the
// class.
std::pair<Ref, Ref> import_nodes_and_graph_builder(PyObject* globals);

}  // namespace quorvel::full
