// The nodes an expansion plan has made, each found by its node id: the builder's handle, the
// node class, the declared output count and the links wired into it. One lookup by id answers
// every question the plan asks of a node; no host code sees these containers.
#pragma once
#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "module/ref.hpp"

namespace quorvel::full {

// Output `out_index` of the node at `source`, read by a link; `next` is the position of the
// same node's next link (-1 for none).
struct PlanLink {
    Py_ssize_t source;
    Ref out_index;
    Py_ssize_t next = -1;
};

struct PlanNode {
    Ref id;              // the node id (str) it was made under
    Ref handle;          // what the builder's node() returned; null once a later node replaced it
    Ref cls;             // the node class
    Ref declared_count;  // max(1, len(RETURN_TYPES)), an int
    Py_ssize_t first_link = -1;
    Py_ssize_t last_link = -1;
    // The list walk's mark: unset before the walk reaches the node, false while it is walked.
    std::optional<bool> mapped;
};

// One node on the list walk's stack: the node, and the next of its links to follow.
struct PlanWalkStep {
    Py_ssize_t position;
    Py_ssize_t next_link;
};

class PlanNodes {
public:
    // `expected` nodes are made room for.
    explicit PlanNodes(Py_ssize_t expected);

    // Records node `node_id`; a later node of the same id replaces the earlier one, whose
    // handle and class are let go then, as a dict's entry would let go of its value.
    void add(PyObject* node_id, Ref handle, Ref cls, Ref declared_count);
    // The position of node `node_id`, or -1 when the plan has no such node.
    Py_ssize_t find(PyObject* node_id);
    // find(node_id) for the id of the `walked`-th entry of the sub-prompt, walked again in
    // the order the nodes were added: while that entry's node is the one at the same position
    // (the identical exact str, not replaced since), no lookup is needed to know it.
    Py_ssize_t find_in_order(PyObject* node_id, Py_ssize_t walked);
    PlanNode& at(Py_ssize_t position) { return nodes_[static_cast<std::size_t>(position)]; }

    void add_link(Py_ssize_t position, Py_ssize_t source, Ref out_index);
    const PlanLink& link(Py_ssize_t index) const { return links_[static_cast<std::size_t>(index)]; }

    // The list walk's stack, kept from one walk to the next so that each exposed output's
    // walk needs no allocation of its own; empty at the start of a walk.
    std::vector<PlanWalkStep>& walk_stack() {
        walk_stack_.clear();
        return walk_stack_;
    }

private:
    // While every id added and asked for is an exact str, whose hash and comparison are the
    // interpreter's own and run no code, ids are found in `table_`; the first id of another
    // kind moves them all into `positions_`, a dict, which then answers as Python would.
    struct IdSlot {
        PyObject* id = nullptr;  // held by the node recorded under it
        Py_hash_t hash = 0;
        Py_ssize_t position = -1;
    };
    IdSlot& table_slot(PyObject* node_id, Py_hash_t hash);
    void grow_table();
    void move_ids_to_dict();
    void add_to_dict(PyObject* node_id, Py_ssize_t position, Py_ssize_t& earlier);

    std::vector<IdSlot> table_;  // open addressing; its size a power of two
    std::size_t table_used_ = 0;
    Ref positions_;  // node id (str) -> position in nodes_ (int), once the table is left
    std::vector<PlanNode> nodes_;
    std::vector<PlanLink> links_;
    std::vector<PlanWalkStep> walk_stack_;
};

}  // namespace quorvel::full
