#include "full/output_nodes.hpp"

#include "host/host.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {
namespace {

// getattr(node_cls, "OUTPUT_NODE", False), tested for truth.
bool is_output_node(PyObject* node_cls) {
    Ref flag = getattr_or_null(node_cls, names.OUTPUT_NODE);
    return flag && truthy(flag.get());
}

}  // namespace

void run_output_nodes(const runtime::CallState& state, PyObject* execute_node) {
    for_each_item(state.sub_prompt(), [&](PyObject* key, PyObject* entry) {
        Ref node_id = str(key);
        if (contains(state.cache(), node_id.get())) return;
        // Entries no exposed output reached stay unchecked: only a registered class is asked.
        if (!isinstance(entry, &PyDict_Type)) return;
        Ref class_type = mapping_get(entry, names.class_type);
        Ref mappings = host::node_class_mappings(state.nodes());
        Ref node_cls = mapping_get(mappings.get(), class_type.get());
        if (node_cls.get() == Py_None || !is_output_node(node_cls.get())) return;
        call(execute_node, {node_id.get()});
    });
}

}  // namespace quorvel::full
