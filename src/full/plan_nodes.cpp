#include "full/plan_nodes.hpp"

#include <utility>

#include "module/errors.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

PlanNodes::PlanNodes(Py_ssize_t expected) : positions_(new_dict()) {
    if (expected > 0) nodes_.reserve(static_cast<std::size_t>(expected));
}

void PlanNodes::add(PyObject* node_id, Ref handle, Ref cls, Ref declared_count) {
    Ref position = from_size(static_cast<Py_ssize_t>(nodes_.size()));
    // One lookup for a new id: the entry is only replaced when the id was there already.
    PyObject* present = PyDict_SetDefault(positions_.get(), node_id, position.get());
    if (present == nullptr) throw_pending();
    Py_ssize_t earlier = -1;
    if (present != position.get()) {
        earlier = PyLong_AsSsize_t(present);
        setitem(positions_.get(), node_id, position.get());
    }
    nodes_.push_back({Ref::borrow(node_id), std::move(handle), std::move(cls), std::move(declared_count)});
    if (earlier >= 0) {
        // Out of reach now: let go of what it held, in the order the dicts it replaces did.
        PlanNode& replaced = at(earlier);
        replaced.handle = Ref();
        replaced.cls = Ref();
    }
}

Py_ssize_t PlanNodes::find(PyObject* node_id) const {
    PyObject* found = PyDict_GetItemWithError(positions_.get(), node_id);
    if (found == nullptr) {
        if (PyErr_Occurred()) throw_pending();
        return -1;
    }
    return PyLong_AsSsize_t(found);
}

Py_ssize_t PlanNodes::find_in_order(PyObject* node_id, Py_ssize_t walked) const {
    if (walked < static_cast<Py_ssize_t>(nodes_.size()) && PyUnicode_CheckExact(node_id)) {
        const PlanNode& node = nodes_[static_cast<std::size_t>(walked)];
        if (node.id.get() == node_id && node.handle) return walked;
    }
    return find(node_id);
}

void PlanNodes::add_link(Py_ssize_t position, Py_ssize_t source, Ref out_index) {
    const auto index = static_cast<Py_ssize_t>(links_.size());
    links_.push_back({source, std::move(out_index)});
    PlanNode& node = at(position);
    if (node.last_link < 0) {
        node.first_link = index;
    } else {
        links_[static_cast<std::size_t>(node.last_link)].next = index;
    }
    node.last_link = index;
}

}  // namespace quorvel::full
