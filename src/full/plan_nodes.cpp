#include "full/plan_nodes.hpp"

#include <utility>

#include "module/errors.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

namespace {

// Whether two exact strs are equal: their content compared, running no code.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const int order = PyUnicode_Compare(a, b);
    if (order == -1 && PyErr_Occurred()) throw_pending();
    return order == 0;
}

std::size_t table_size_for(Py_ssize_t expected) {
    std::size_t size = 8;
    while (size < static_cast<std::size_t>(expected) * 2) size *= 2;
    return size;
}

}  // namespace

PlanNodes::PlanNodes(Py_ssize_t expected) : table_(table_size_for(expected)) {
    if (expected > 0) nodes_.reserve(static_cast<std::size_t>(expected));
}

PlanNodes::IdSlot& PlanNodes::table_slot(PyObject* node_id, Py_hash_t hash) {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        IdSlot& slot = table_[i];
        if (slot.id == nullptr || (slot.hash == hash && same_text(slot.id, node_id))) return slot;
    }
}

void PlanNodes::grow_table() {
    std::vector<IdSlot> old(table_.size() * 2);
    old.swap(table_);
    for (const IdSlot& slot : old) {
        if (slot.id != nullptr) table_slot(slot.id, slot.hash) = slot;
    }
}

void PlanNodes::move_ids_to_dict() {
    // Filled as the dict would have been from the start: each node's id in the order added,
    // a later node of the same id replacing the position.
    Ref positions = new_dict();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Ref position = from_size(static_cast<Py_ssize_t>(i));
        setitem(positions.get(), nodes_[i].id.get(), position.get());
    }
    positions_ = std::move(positions);
    table_.clear();
    table_used_ = 0;
}

void PlanNodes::add_to_dict(PyObject* node_id, Py_ssize_t position_index, Py_ssize_t& earlier) {
    Ref position = from_size(position_index);
    // One lookup for a new id: the entry is only replaced when the id was there already.
    PyObject* present = PyDict_SetDefault(positions_.get(), node_id, position.get());
    if (present == nullptr) throw_pending();
    if (present != position.get()) {
        earlier = PyLong_AsSsize_t(present);
        setitem(positions_.get(), node_id, position.get());
    }
}

void PlanNodes::add(PyObject* node_id, Ref handle, Ref cls, Ref declared_count) {
    const auto position = static_cast<Py_ssize_t>(nodes_.size());
    Py_ssize_t earlier = -1;
    if (!positions_ && !PyUnicode_CheckExact(node_id)) move_ids_to_dict();
    if (positions_) {
        add_to_dict(node_id, position, earlier);
    } else {
        const Py_hash_t hash = PyObject_Hash(node_id);
        if (hash == -1) throw_pending();
        IdSlot& slot = table_slot(node_id, hash);
        if (slot.id != nullptr) {
            earlier = slot.position;
            slot.position = position;
        } else {
            slot = IdSlot{node_id, hash, position};
            if (++table_used_ * 2 > table_.size()) grow_table();
        }
    }
    nodes_.push_back({Ref::borrow(node_id), std::move(handle), std::move(cls), std::move(declared_count)});
    if (earlier >= 0) {
        // Out of reach now: let go of what it held, in the order the dicts it replaces did.
        PlanNode& replaced = at(earlier);
        replaced.handle = Ref();
        replaced.cls = Ref();
    }
}

Py_ssize_t PlanNodes::find(PyObject* node_id) {
    if (!positions_ && !PyUnicode_CheckExact(node_id)) move_ids_to_dict();
    if (!positions_) {
        const Py_hash_t hash = PyObject_Hash(node_id);
        if (hash == -1) throw_pending();
        return table_slot(node_id, hash).position;
    }
    PyObject* found = PyDict_GetItemWithError(positions_.get(), node_id);
    if (found == nullptr) {
        if (PyErr_Occurred()) throw_pending();
        return -1;
    }
    return PyLong_AsSsize_t(found);
}

Py_ssize_t PlanNodes::find_in_order(PyObject* node_id, Py_ssize_t walked) {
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
