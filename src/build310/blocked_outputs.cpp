#include "build310/blocked_outputs.hpp"

#include "module/pyops.hpp"

namespace quorvel::build310 {
namespace {

// Made at the first blocked node, and kept for the life of the process (the module lives in
// one interpreter only).
PyTypeObject* blocked_outputs_type = nullptr;

PyType_Slot blocked_outputs_slots[] = {
    {Py_tp_doc, const_cast<char*>("The node outputs of a blocked inner node: every index gives its blocker.")},
    {0, nullptr},
};

PyType_Spec blocked_outputs_spec = {
    "quorvel.BlockedOutputs",
    0,
    0,
    // Made here only: no other code can make one (an empty one would be read past its end).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    blocked_outputs_slots,
};

PyTypeObject* blocked_type() {
    if (blocked_outputs_type == nullptr) {
        Ref bases = Ref::own(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyTuple_Type)));
        Ref type = Ref::own(PyType_FromSpecWithBases(&blocked_outputs_spec, bases.get()));
        blocked_outputs_type = reinterpret_cast<PyTypeObject*>(type.release());
    }
    return blocked_outputs_type;
}

}  // namespace

Ref blocked_outputs(PyObject* blocker) {
    Ref items = Ref::own(PyTuple_Pack(1, blocker));
    Ref args = Ref::own(PyTuple_Pack(1, items.get()));
    // tuple's own constructor, which the type itself does not offer.
    return Ref::own(PyTuple_Type.tp_new(blocked_type(), args.get(), nullptr));
}

PyObject* blocker_of(PyObject* outputs) {
    if (blocked_outputs_type == nullptr || !Py_IS_TYPE(outputs, blocked_outputs_type)) return nullptr;
    return PyTuple_GET_ITEM(outputs, 0);
}

}  // namespace quorvel::build310
