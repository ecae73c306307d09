#include "full/host_imports.hpp"

#include <optional>
#include <utility>

#include "fast/unchanged_import.hpp"
#include "host/host.hpp"
#include "module/fast_paths.hpp"
#include "module/imports.hpp"
#include "module/names.hpp"

namespace quorvel::full {

namespace {

// The module dict for the shortcuts, asked for again after an import that may have run code.
PyObject* module_dict_for_shortcuts() {
    if constexpr (kFastPaths) return fast::module_dict_if_there();
    return nullptr;
}

Ref import_nodes(PyObject* globals, PyObject*& modules) {
    if constexpr (kFastPaths)
        if (modules != nullptr)
            if (std::optional<Ref> module = fast::imported_module(modules, names.nodes, false))
                return std::move(*module);
    Ref nodes = host::import_nodes(globals);
    modules = module_dict_for_shortcuts();
    return nodes;
}

Ref import_graph_builder(PyObject* globals, PyObject* modules) {
    if constexpr (kFastPaths)
        if (modules != nullptr)
            if (std::optional<Ref> module = fast::imported_module(modules, names.graph_utils, true))
                return take_from(module->get(), names.GraphBuilder);
    return host::import_graph_builder(globals);
}

}  // namespace

std::pair<Ref, Ref> import_nodes_and_graph_builder(PyObject* globals) {
    PyObject* modules = module_dict_for_shortcuts();
    Ref nodes = import_nodes(globals, modules);
    Ref graph_builder = import_graph_builder(globals, modules);
    return {std::move(nodes), std::move(graph_builder)};
}

}  // namespace quorvel::full
