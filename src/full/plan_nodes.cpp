#include "full/plan_nodes.hpp"

#include <utility>

#include "module/errors.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

PlanNodes::PlanNodes() : positions_(new_dict()) {}

void PlanNodes::add(PyObject* node_id, Ref handle, Ref cls, Ref declared_count) {
    const Py_ssize_t earlier = find(node_id);
    Ref position = from_size(static_cast<Py_ssize_t>(nodes_.size()));
    nodes_.push_back({std::move(handle), std::move(cls), std::move(declared_count), {}, std::nullopt});
    setitem(positions_.get(), node_id, position.get());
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

}  // namespace quorvel::full
