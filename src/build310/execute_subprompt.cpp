// execute_subprompt and its execute_node: every needed node run once, on demand, its inputs
// passed unfiltered and its outputs read from its result as the host reads them (elements as
// returned, a blocker for every index); a node with a blocker among its inputs not called.
#include "build310/blocked_outputs.hpp"
#include "build310/runtime.hpp"
#include "host/host.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/node_results.hpp"
#include "runtime/runner.hpp"
#include "runtime/subprompt.hpp"

namespace quorvel::build310 {
namespace {

// The node outputs of a result: its elements as a tuple (a tuple, a subclass included, as it
// is), the one output, or the blocker for every index.
Ref node_outputs(PyObject* globals, const runtime::PreparedNode& node, PyObject* node_id, PyObject* result) {
    runtime::NodeResult read = runtime::read_node_result(globals, result, node_id, node.class_type.get());
    switch (read.shape) {
        case runtime::ResultShape::Elements:
            if (isinstance(read.value.get(), &PyTuple_Type)) return std::move(read.value);
            return Ref::own(PySequence_Tuple(read.value.get()));
        case runtime::ResultShape::Blocked: return blocked_outputs(read.value.get());
        case runtime::ResultShape::One: break;
    }
    return Ref::own(PyTuple_Pack(1, read.value.get()));
}

// The first of the resolved inputs that is a blocker, or null.
Ref first_blocker(PyObject* call_kwargs) {
    Ref found;
    for_each_item(call_kwargs, [&](PyObject*, PyObject* value) {
        if (!found && runtime::is_blocker(value)) found = Ref::borrow(value);
    });
    return found;
}

// One exposed output's slot: output out_index of its node when the node has one there (a
// blocked node's blocker at every index); null (the slot stays None) for a source that is not
// a two-element list or an index past the end.
Ref exposed_output(PyObject* execute_node, PyObject* source) {
    if (!isinstance(source, &PyList_Type) || length(source) != 2) return Ref();
    Ref first = item_at(source, 0);
    Ref node_id = str(first.get());
    Ref second = item_at(source, 1);
    Ref out_index = to_int(second.get());
    Ref outputs = call(execute_node, {node_id.get()});
    if (PyObject* blocker = blocker_of(outputs.get())) return Ref::borrow(blocker);
    Ref count = from_size(length(outputs.get()));
    // Python indexing: a negative index counts from the end.
    if (!compare(out_index.get(), count.get(), Py_LT)) return Ref();
    return getitem(outputs.get(), out_index.get());
}

}  // namespace

static Ref execute_node_body(const CallContext& ctx, PyObject* node_id) {
    // The function object, and with it its call state, lives for the length of its call.
    const runtime::CallState state(ctx.closure());
    return runtime::run_node_once(state, node_id, [&](runtime::PreparedNode&& node) {
        Ref call_kwargs = new_dict();
        {
            Ref raw_inputs = runtime::read_node_inputs(node.data.get());
            for_each_item(raw_inputs.get(), [&](PyObject* key, PyObject* raw_val) {
                Ref resolved = runtime::resolve_input(
                    ctx.globals(), resolve_value_decl, raw_val, ctx.self(), state.external_inputs());
                setitem(call_kwargs.get(), key, resolved.get());
            });
        }
        // A blocked node is not called: every index of it gives the blocker.
        if (Ref blocker = first_blocker(call_kwargs.get())) return blocked_outputs(blocker.get());
        Ref result = runtime::call_node_function(node.function.get(), call_kwargs.get());
        return node_outputs(ctx.globals(), node, node_id, result.get());
    });
}

constinit const FunctionDecl execute_node_decl = declare<execute_node_body>(
    runtime::kExecuteSubpromptLocals, "execute_node", {{"node_id", ParamType::Str}}, ResultType::Tuple);

static Ref execute_subprompt_body(const CallContext& ctx, PyObject* payload, PyObject* kwargs,
                                  PyObject* max_exposed_io) {
    PyObject* globals = ctx.globals();
    runtime::refuse_negative_output_count(max_exposed_io);
    Ref nodes = host::import_nodes(globals);
    Ref sub_prompt = runtime::read_sub_prompt(payload);
    Ref resolve_external_inputs = lookup_runtime_method(globals, names._resolve_external_inputs);
    Ref external_inputs = call_function(resolve_external_inputs.get(), resolve_external_inputs_decl, {payload, kwargs});
    Ref state = runtime::make_call_state(sub_prompt.get(), external_inputs.get(), nodes.get());
    Ref execute_node = make_function(execute_node_decl, globals, state.get());
    Ref exposed_outputs = runtime::read_exposed_outputs(payload);
    return runtime::fill_output_slots(exposed_outputs.get(), max_exposed_io, [&](PyObject* source, Py_ssize_t) {
        return exposed_output(execute_node.get(), source);
    });
}

constinit const FunctionDecl execute_subprompt_decl = declare<execute_subprompt_body>(
    kRuntimeScope, "execute_subprompt",
    {{"payload", ParamType::Dict}, {"kwargs", ParamType::Dict}, {"max_exposed_io", ParamType::Int}}, ResultType::Tuple);

}  // namespace quorvel::build310
