#include "fast/class_attribute.hpp"

#include "module/compat.hpp"

namespace quorvel::fast {

std::optional<Ref> class_attribute(PyObject* node_cls, PyObject* name) {
    if (!Py_IS_TYPE(node_cls, &PyType_Type)) return std::nullopt;
    Ref found = Ref::steal(compat::type_lookup(reinterpret_cast<PyTypeObject*>(node_cls), name));
    if (!found) {
        // An error left by the lookup is getattr's to meet, as it does, on its own lookup.
        if constexpr (compat::type_lookup_may_leave_error) {
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
        }
        return Ref();
    }
    if (Py_TYPE(found.get())->tp_descr_get != nullptr) return std::nullopt;
    return found;
}

}  // namespace quorvel::fast
