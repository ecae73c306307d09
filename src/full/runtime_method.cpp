#include "full/runtime_method.hpp"

#include "fast/unchanged_class.hpp"
#include "full/unchanged_lookups.hpp"
#include "module/fast_paths.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {

Ref runtime_method(PyObject* globals, PyObject* name) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> method = fast::unchanged_global_class_attribute(globals, names.BlackBoxRuntime, name))
            return std::move(*method);
    Ref runtime = global_value(globals, names.BlackBoxRuntime);
    if constexpr (kFastPaths)
        if (std::optional<Ref> method = fast::unchanged_class_attribute(runtime.get(), name)) return std::move(*method);
    return getattr(runtime.get(), name);
}

}  // namespace quorvel::full
