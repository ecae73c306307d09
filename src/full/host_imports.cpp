#include "full/host_imports.hpp"

#include <optional>
#include <utility>

#include "fast/unchanged_import.hpp"
#include "host/host.hpp"
#include "module/fast_paths.hpp"
#include "module/imports.hpp"
#include "module/names.hpp"

namespace quorvel::full {

Ref import_nodes(PyObject* globals) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> module = fast::imported_module(names.nodes, false)) return std::move(*module);
    return host::import_nodes(globals);
}

Ref import_graph_builder(PyObject* globals) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> module = fast::imported_module(names.graph_utils, true))
            return take_from(module->get(), names.GraphBuilder);
    return host::import_graph_builder(globals);
}

}  // namespace quorvel::full
