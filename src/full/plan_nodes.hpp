// The nodes an expansion plan has made, each found by its node id: the builder's handle, the
// node class, the declared output count and the links wired into it. One lookup by id answers
// every question the plan asks of a node; no host code sees these containers.
#pragma once
#include <Python.h>

#include <optional>
#include <vector>

#include "module/ref.hpp"

namespace quorvel::full {

// Output `out_index` of the node at `source` read by a link.
struct PlanLink {
    Py_ssize_t source;
    Ref out_index;
};

struct PlanNode {
    Ref handle;                   // what the builder's node() returned
    Ref cls;                      // the node class
    Ref declared_count;           // max(1, len(RETURN_TYPES)), an int
    std::vector<PlanLink> links;  // in wiring order
    // The list walk's mark: unset before the walk reaches the node, false while it is walked.
    std::optional<bool> mapped;
};

class PlanNodes {
public:
    PlanNodes();

    // Records node `node_id`; a later node of the same id replaces the earlier one, whose
    // handle and class are let go then, as a dict's entry would let go of its value.
    void add(PyObject* node_id, Ref handle, Ref cls, Ref declared_count);
    // The position of node `node_id`, or -1 when the plan has no such node.
    Py_ssize_t find(PyObject* node_id) const;
    PlanNode& at(Py_ssize_t position) { return nodes_[static_cast<std::size_t>(position)]; }

private:
    Ref positions_;  // node id (str) -> position in nodes_ (int)
    std::vector<PlanNode> nodes_;
};

}  // namespace quorvel::full
