// _resolve_value: an input value of a node entry as the node receives it: a marker's wired
// value, a link's source-node output (the source node run first), or the literal itself.
#include "full/runtime.hpp"
#include "full/runtime_method.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"

namespace quorvel::full {
namespace {

// An external-input marker: the wired value it names, unwrapped (None when nothing is wired).
[[gnu::noinline]] Ref marker_value(const CallContext& ctx, PyObject* value, PyObject* external_inputs) {
    Ref unwrap = runtime_method(ctx.globals(), names._unwrap_node_output, ctx.interpreter());
    Ref input_name = getitem(value, names.external_input_marker);
    Ref wired = mapping_get(external_inputs, input_name.get());
    return call_function(unwrap.get(), unwrap_node_output_decl, {wired.get()});
}

// A link's source node id (str of its first element), after its output index (the second,
// into `ref_output`) has passed the checks made before the source node runs.
[[gnu::noinline]] Ref checked_link(PyObject* value, Ref& ref_output) {
    Ref ref_id = item_at(value, 0);
    ref_output = item_at(value, 1);
    ref_id = str(ref_id.get());
    if (!isinstance(ref_output.get(), &PyLong_Type))
        raise(PyExc_ValueError, runtime::messages::link_index_invalid(ref_id.get(), ref_output.get()));
    if (is_negative(ref_output.get()))
        raise(PyExc_ValueError, runtime::messages::link_index_negative(ref_id.get(), ref_output.get()));
    return ref_id;
}

// Output `ref_output` of a source node's outputs, under the single-output rule, unwrapped.
[[gnu::noinline]] Ref link_output(const CallContext& ctx, PyObject* node_outputs, PyObject* ref_output) {
    Ref normalize = runtime_method(ctx.globals(), names._normalize_output_index, ctx.interpreter());
    Ref out_index = call_function(normalize.get(), normalize_output_index_decl, {node_outputs, ref_output});
    Ref unwrap = runtime_method(ctx.globals(), names._unwrap_node_output, ctx.interpreter());
    Ref output = getitem(node_outputs, out_index.get());
    return call_function(unwrap.get(), unwrap_node_output_decl, {output.get()});
}

}  // namespace

// A link runs its source node from this frame, which so stays on the C stack for every level
// of nested node runs: the work before and after that call has frames of its own.
static Ref resolve_value_body(const CallContext& ctx, PyObject* value, PyObject* execute_node,
                              PyObject* external_inputs) {
    if (isinstance(value, &PyDict_Type) && contains(value, names.external_input_marker))
        return marker_value(ctx, value, external_inputs);

    // Only a list of exactly two is a link; everything else is a literal.
    if (!isinstance(value, &PyList_Type) || length(value) != 2) return Ref::borrow(value);
    Ref ref_output;
    Ref ref_id = checked_link(value, ref_output);
    Ref node_outputs = call(execute_node, {ref_id.get()});
    return link_output(ctx, node_outputs.get(), ref_output.get());
}

constinit const FunctionDecl resolve_value_decl = declare<resolve_value_body>(
    kRuntimeScope, "_resolve_value",
    {{"value", ParamType::Any}, {"execute_node", ParamType::Unannotated}, {"external_inputs", ParamType::Dict}},
    ResultType::Any);

}  // namespace quorvel::full
