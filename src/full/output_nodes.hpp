// The output nodes of a sub-prompt, run after the exposed outputs as the host runs every
// output node, whether or not anything reads its outputs.
#pragma once
#include <Python.h>

#include "runtime/runner.hpp"

namespace quorvel::full {

// For each (key, entry) of sub_prompt.items(), in order: unless str(key) is in `cache` (the
// node has run), or the entry is not a dict, or nodes.NODE_CLASS_MAPPINGS.get(entry's
// "class_type") is None, execute_node(str(key)) when getattr(node_cls, "OUTPUT_NODE", False)
// is true. Their outputs are dropped; their errors propagate.
void run_output_nodes(const runtime::CallState& state, PyObject* execute_node);

}  // namespace quorvel::full
