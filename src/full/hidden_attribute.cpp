#include "fast/class_attribute.hpp"
#include "full/hidden.hpp"
#include "module/fast_paths.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

SavedHiddenAttribute set_hidden_attribute(PyObject* node_cls, PyObject* hidden_runtime) {
    SavedHiddenAttribute saved;
    std::optional<Ref> found;
    if constexpr (kFastPaths) found = fast::class_attribute(node_cls, names.hidden);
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

}  // namespace quorvel::full
