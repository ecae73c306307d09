#include <optional>

#include "full/hidden.hpp"
#include "module/compat.hpp"
#include "module/fast_paths.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::runtime {
namespace {

// node_cls.hidden as type's own attribute lookup finds it, running no Python code but what that
// lookup runs (the comparison of a namespace key that hashes as the name does): for a class
// whose metaclass is exactly `type` (which holds no `hidden` itself), the first class of its
// MRO whose namespace has the name gives the value, and a value that is no descriptor is what
// getattr returns. Null inside for "no such attribute"; empty when the shortcut cannot
// answer (a metaclass of its own, a descriptor found, or a namespace key that raised when
// compared), and hasattr and getattr decide.
std::optional<Ref> plain_class_attribute(PyObject* node_cls, PyObject* name) {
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

}  // namespace

SavedHiddenAttribute set_hidden_attribute(PyObject* node_cls, PyObject* hidden_runtime) {
    SavedHiddenAttribute saved;
    std::optional<Ref> found;
    if constexpr (kFastPaths) found = plain_class_attribute(node_cls, names.hidden);
    if (found) {
        saved.had = static_cast<bool>(*found);
        saved.old = *found ? std::move(*found) : Ref::borrow(Py_None);
    } else {
        saved.had = hasattr(node_cls, names.hidden);
        // getattr(node_cls, "hidden", None): read again, as the test above did not keep it.
        saved.old = getattr_or_null(node_cls, names.hidden);
        if (!saved.old) saved.old = Ref::borrow(Py_None);
    }
    setattr(node_cls, names.hidden, hidden_runtime);
    return saved;
}

void restore_hidden_attribute(PyObject* node_cls, const SavedHiddenAttribute& saved) {
    if (saved.had) {
        setattr(node_cls, names.hidden, saved.old.get());
    } else {
        delattr(node_cls, names.hidden);
    }
}

}  // namespace quorvel::runtime
