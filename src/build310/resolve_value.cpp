// _resolve_value: a marker takes its wired value, a link with an int index an output of its
// source node when there is one at that index (a blocked node's blocker at every index);
// everything else passes unchanged.
#include "build310/blocked_outputs.hpp"
#include "build310/runtime.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::build310 {

static Ref resolve_value_body(PyObject* value, PyObject* execute_node, PyObject* external_inputs) {
    if (isinstance(value, &PyDict_Type) && contains(value, names.external_input_marker)) {
        Ref name = getitem(value, names.external_input_marker);
        return mapping_get(external_inputs, name.get());
    }
    if (!isinstance(value, &PyList_Type) || length(value) != 2) return Ref::borrow(value);
    Ref ref_id = item_at(value, 0);
    Ref out_index = item_at(value, 1);
    ref_id = str(ref_id.get());
    if (!isinstance(out_index.get(), &PyLong_Type)) return Ref::borrow(value);
    Ref ref_output = call(execute_node, {ref_id.get()});
    if (PyObject* blocker = blocker_of(ref_output.get())) return Ref::borrow(blocker);
    Ref count = from_size(length(ref_output.get()));
    // Python indexing: a negative index counts from the end; the link itself when past it.
    if (compare(out_index.get(), count.get(), Py_LT)) return getitem(ref_output.get(), out_index.get());
    return Ref::borrow(value);
}

constinit const FunctionDecl resolve_value_decl = declare<resolve_value_body>(
    kRuntimeScope, "_resolve_value",
    {{"value", ParamType::Any}, {"execute_node", ParamType::Unannotated}, {"external_inputs", ParamType::Dict}},
    ResultType::Any);

}  // namespace quorvel::build310
