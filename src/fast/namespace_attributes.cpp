#include "fast/namespace_attributes.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "fast/class_attribute.hpp"
#include "fast/exact_str_keys.hpp"
#include "module/compat.hpp"
#include "module/ref.hpp"

namespace quorvel::fast {
namespace {

constexpr std::size_t kMaxNames = 8;

// The last type whose classes were found to lack every one of `names`, and its version then.
// Interpreter facts, not call state: the GIL orders every use.
struct CheckedType {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    std::array<PyObject*, kMaxNames> names{};
    std::size_t count = 0;
};
CheckedType checked;

bool same_names(std::initializer_list<PyObject*> names) {
    return checked.count == names.size() && std::equal(names.begin(), names.end(), checked.names.begin());
}

// Whether no class of `type`'s MRO has any of `names`.
bool classes_lack(PyTypeObject* type, std::initializer_list<PyObject*> names) {
    if (compat::type_version(type) != 0 && checked.type == type && checked.version == type->tp_version_tag &&
        same_names(names))
        return true;
    for (PyObject* name : names) {
        if (!PyUnicode_CheckExact(name)) return false;
        std::optional<Ref> on_class = class_attribute(reinterpret_cast<PyObject*>(type), name);
        if (!on_class || *on_class) return false;
    }
    // The lookups above give the type a version where it had none.
    if (compat::type_version(type) != 0) {
        checked.type = type;
        checked.version = type->tp_version_tag;
        std::copy(names.begin(), names.end(), checked.names.begin());
        checked.count = names.size();
    }
    return true;
}

}  // namespace

bool set_new_attributes(PyObject* obj, std::initializer_list<PyObject*> names,
                        std::initializer_list<PyObject*> values) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_setattro != PyObject_GenericSetAttr || names.size() != values.size() || names.size() > kMaxNames)
        return false;
    if (type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return false;
    if (!classes_lack(type, names)) return false;
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    if (!PyDict_CheckExact(dict.get()) || !keyed_by_exact_strs(dict.get())) return false;
    PyObject* const* value = values.begin();
    for (PyObject* name : names) check(PyDict_SetItem(dict.get(), name, *value++));
    return true;
}

}  // namespace quorvel::fast
