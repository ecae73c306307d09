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
    return runtime_method_of(runtime.get(), name);
}

Ref runtime_method(PyObject* globals, PyObject* name, [[maybe_unused]] int64_t interpreter) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> method =
                fast::unchanged_global_class_attribute(globals, names.BlackBoxRuntime, name, interpreter))
            return std::move(*method);
    Ref runtime = global_value(globals, names.BlackBoxRuntime);
    return runtime_method_of(runtime.get(), name);
}

Ref runtime_method_of(PyObject* runtime, PyObject* name) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> method = fast::unchanged_class_attribute(runtime, name)) return std::move(*method);
    return getattr(runtime, name);
}

}  // namespace quorvel::full
