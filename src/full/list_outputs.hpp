// Which outputs of an expansion's nodes the host may hold as other than one value. The host
// holds every output as a list of values, one per call of its node: an output its class flags
// in OUTPUT_IS_LIST concatenates what each call returned, and a node without INPUT_IS_LIST
// that reads such an output is called once per element, so every output of it holds as many
// values (and so on downstream). Replacing a plan's "result" link, the host appends each
// element of the output it names, so such an output would fill other than one slot.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::full {

// What the plan's node and input passes learnt, for the exposed outputs' check: each node's
// class and the links wired into it. No host code sees these containers.
class ListOutputs {
public:
    ListOutputs();

    // The node pass made node `node_id` of class `node_cls` (a later node of the same id
    // replaces it, as it replaces the builder's handle).
    void add_node(PyObject* node_id, PyObject* node_cls);
    // The input pass wired output `out_index` of node `source_id` into node `node_id`.
    void add_link(PyObject* node_id, PyObject* source_id, PyObject* out_index);

    // Whether output `out_index` of node `node_id` may hold other than one value for the host:
    // flagged in its class's OUTPUT_IS_LIST, or its node mapped over a list. Reads the class
    // attributes it needs, in the order a depth-first walk of the links meets them.
    bool may_hold_many(PyObject* node_id, PyObject* out_index);

private:
    bool mapped_over_list(PyObject* node_id);

    Ref classes_;  // node id (str) -> node class
    Ref links_;    // node id (str) -> list of (source id, output index), in wiring order
    Ref mapped_;   // node id (str) -> True or False, for the nodes already walked
};

}  // namespace quorvel::full
