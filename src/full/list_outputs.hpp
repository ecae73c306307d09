// Which outputs of an expansion's nodes the host may hold as other than one value. The host
// holds every output as a list of values, one per call of its node: an output its class flags
// in OUTPUT_IS_LIST concatenates what each call returned, and a node without INPUT_IS_LIST
// that reads such an output is called once per element, so every output of it holds as many
// values (and so on downstream). Replacing a plan's "result" link, the host appends each
// element of the output it names, so such an output would fill other than one slot.
#pragma once
#include <Python.h>

#include "full/plan_nodes.hpp"

namespace quorvel::full {

// Whether output `out_index` of the node at `position` may hold other than one value for the
// host: flagged in its class's OUTPUT_IS_LIST, or its node mapped over a list. Reads the class
// attributes it needs, in the order a depth-first walk of the links meets them; what it learns
// of each node is kept on the node for the later outputs.
bool may_hold_many(PlanNodes& nodes, Py_ssize_t position, PyObject* out_index);

}  // namespace quorvel::full
