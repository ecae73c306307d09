#include "full/unchanged_lookups.hpp"

#include "fast/unchanged_entries.hpp"
#include "module/fast_paths.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

Ref global_value(PyObject* globals, PyObject* name) {
    if constexpr (kFastPaths)
        if (std::optional<PyObject*> found = fast::unchanged_entry(globals, name)) return Ref::borrow(*found);
    return lookup_global(globals, name);
}

Ref module_attribute(PyObject* o, PyObject* name) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> found = fast::module_attribute(o, name)) return std::move(*found);
    return getattr(o, name);
}

Ref module_attribute_or_null(PyObject* o, PyObject* name) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> found = fast::module_attribute(o, name)) return std::move(*found);
    return getattr_or_null(o, name);
}

Ref global_value(PyObject* globals, PyObject* name, [[maybe_unused]] int64_t interpreter) {
    if constexpr (kFastPaths)
        if (std::optional<PyObject*> found = fast::unchanged_entry(globals, name, interpreter))
            return Ref::borrow(*found);
    return lookup_global(globals, name);
}

Ref module_attribute(PyObject* o, PyObject* name, [[maybe_unused]] int64_t interpreter) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> found = fast::module_attribute(o, name, interpreter)) return std::move(*found);
    return getattr(o, name);
}

Ref module_attribute_or_null(PyObject* o, PyObject* name, [[maybe_unused]] int64_t interpreter) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> found = fast::module_attribute(o, name, interpreter)) return std::move(*found);
    return getattr_or_null(o, name);
}

}  // namespace quorvel::full
