#include "full/class_attribute.hpp"

#include "fast/class_attribute.hpp"
#include "module/fast_paths.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

Ref class_attribute_or_null(PyObject* node_cls, PyObject* name) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> found = fast::class_attribute(node_cls, name)) return std::move(*found);
    return getattr_or_null(node_cls, name);
}

}  // namespace quorvel::full
