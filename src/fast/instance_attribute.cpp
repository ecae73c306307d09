#include "fast/instance_attribute.hpp"

#include "fast/class_attribute.hpp"
#include "fast/exact_str_keys.hpp"
#include "module/ref.hpp"

namespace quorvel::fast {
namespace {

// Whether no class of `type`'s MRO has `name` (asked for a metaclass of exactly `type`).
bool absent_from_classes(PyTypeObject* type, PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return false;
    std::optional<Ref> on_class = class_attribute(reinterpret_cast<PyObject*>(type), name);
    return on_class && !*on_class;
}

}  // namespace

std::optional<Ref> instance_attribute(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
    // getattr_or_null asks PyObject_GetOptionalAttr, which answers a missing name without raising.
    (void)obj;
    (void)name;
    return std::nullopt;
#else
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !absent_from_classes(type, name)) return std::nullopt;
    if (type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return Ref();
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (!PyDict_CheckExact(dict.get()) || !keyed_by_exact_strs(dict.get())) return std::nullopt;
    // Exact str keys against an exact str: the lookup runs no code and cannot fail.
    return Ref::borrow(PyDict_GetItemWithError(dict.get(), name));
#endif
}

}  // namespace quorvel::fast
