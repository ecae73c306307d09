#include "fast/class_attribute.hpp"

#include "module/compat.hpp"

namespace quorvel::fast {

std::optional<Ref> class_attribute(PyObject* node_cls, PyObject* name) {
    if (!Py_IS_TYPE(node_cls, &PyType_Type)) return std::nullopt;
    // Held: a key's comparison may assign __bases__, which replaces the class's MRO.
    Ref mro = Ref::borrow(reinterpret_cast<PyTypeObject*>(node_cls)->tp_mro);
    if (!mro || !PyTuple_CheckExact(mro.get())) return std::nullopt;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        Ref namespace_ = Ref::steal(compat::type_dict(base));
        PyObject* found = PyDict_GetItemWithError(namespace_.get(), name);
        if (found == nullptr) {
            // type's own lookup absorbs such an error and finds nothing: hasattr and getattr
            // repeat it as they do for any class.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
            continue;
        }
        if (Py_TYPE(found)->tp_descr_get != nullptr) return std::nullopt;
        return Ref::borrow(found);
    }
    return Ref();
}

}  // namespace quorvel::fast
