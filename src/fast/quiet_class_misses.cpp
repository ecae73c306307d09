#include "fast/quiet_class_misses.hpp"

#include <optional>

#include "fast/class_attribute.hpp"
#include "fast/exact_str_keys.hpp"
#include "module/compat.hpp"
#include "module/ref.hpp"

namespace quorvel::fast {

bool QuietClassMisses::holds(const Read* reads, std::size_t count, Read read) {
    for (std::size_t i = 0; i < count; ++i)
        if (reads[i] == read) return true;
    return false;
}

void QuietClassMisses::add(Read* reads, std::size_t& count, Read read) {
    if (count < kRemembered) reads[count++] = read;
}

// Every namespace along the MRO of `node_cls` (a class of metaclass type) has only exact str
// keys. The namespaces of static types are the interpreter's own and hold only str keys.
bool QuietClassMisses::namespaces_plain(PyObject* node_cls) {
    for (std::size_t i = 0; i < plain_classes_; ++i)
        if (plain_[i] == node_cls) return true;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(node_cls)->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
        Ref namespace_ = Ref::steal(compat::type_dict(base));
        if (!namespace_ || !PyDict_CheckExact(namespace_.get()) || !keyed_by_exact_strs(namespace_.get())) return false;
    }
    if (plain_classes_ < kRemembered) plain_[plain_classes_++] = node_cls;
    return true;
}

bool QuietClassMisses::known_missing(PyObject* node_cls, PyObject* name) const {
    return holds(missing_, misses_, {node_cls, name});
}

bool QuietClassMisses::quietly_missing(PyObject* node_cls, PyObject* name) {
    const Read read{node_cls, name};
    if (holds(missing_, misses_, read)) return true;
    if (!holds(asked_before_, asked_, read)) {
        add(asked_before_, asked_, read);
        return false;
    }
    if (!Py_IS_TYPE(node_cls, &PyType_Type) || !PyUnicode_CheckExact(name) || !namespaces_plain(node_cls)) return false;
    std::optional<Ref> found = class_attribute(node_cls, name);
    if (!found || *found) return false;
    add(missing_, misses_, read);
    return true;
}

}  // namespace quorvel::fast
