/*
 * Keeps no result between calls: each function goes back to the import helpers with the caller's
 * globals, or to the attribute of the module it is handed.
 */
#include "host/host.hpp"

#include "module/imports.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::host {

Ref import_nodes(PyObject* globals) { return import_module(names.nodes, globals); }

Ref node_class_mappings(PyObject* nodes) { return getattr(nodes, names.NODE_CLASS_MAPPINGS); }

Ref import_graph_builder(PyObject* globals) { return import_from(names.graph_utils, names.GraphBuilder, globals); }

Ref import_execution_blocker(PyObject* globals) {
    return import_from(names.graph_utils, names.ExecutionBlocker, globals);
}

}  // namespace quorvel::host
