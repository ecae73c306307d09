#include "fast/class_attribute.hpp"

#include "module/compat.hpp"

namespace quorvel::fast {

std::optional<Ref> class_attribute(PyObject* node_cls, PyObject* name) {
    if (!Py_IS_TYPE(node_cls, &PyType_Type)) return std::nullopt;
    Ref found = Ref::steal(compat::type_lookup(reinterpret_cast<PyTypeObject*>(node_cls), name));
    if (!found) {
        // Pending only if an interpreter stops absorbing a key comparison's error: getattr then
        // meets it as it does, on its own lookup.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return Ref();
    }
    if (Py_TYPE(found.get())->tp_descr_get != nullptr) return std::nullopt;
    return found;
}

}  // namespace quorvel::fast
