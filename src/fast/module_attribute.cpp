#include "fast/module_attribute.hpp"

#include "module/compat.hpp"
#include "module/errors.hpp"

namespace quorvel::fast {
namespace {

// Whether ModuleType (or object) has `name`: its lookup would then be asked first.
bool module_type_has(PyObject* name) {
    Ref found = Ref::steal(compat::type_lookup(&PyModule_Type, name));
    return static_cast<bool>(found);
}

}  // namespace

std::optional<Ref> RememberedModuleAttribute::recall(PyObject* module, PyObject* name) const {
    if (!Py_IS_TYPE(module, &PyModule_Type)) return std::nullopt;
    return entry_.recall(PyModule_GetDict(module), name);
}

void RememberedModuleAttribute::remember(PyObject* module, PyObject* name, const Ref& value) {
    entry_.forget();
    if constexpr (compat::type_lookup_may_leave_error) return;
    if (!Py_IS_TYPE(module, &PyModule_Type) || !PyUnicode_CheckExact(name) || module_type_has(name)) return;
    PyObject* dict = PyModule_GetDict(module);
    // Only where every key is an exact str: then the search below runs no code.
    if (!entry_.remember(dict, name, value)) return;
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found == nullptr && PyErr_Occurred()) throw_pending();
    if (found != value.get()) entry_.forget();
}

}  // namespace quorvel::fast
