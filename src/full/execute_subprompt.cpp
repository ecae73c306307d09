// execute_subprompt and its execute_node: each node's inputs resolved through _resolve_value
// and normalised for the types its class declares, filtered by the node function's signature;
// its hidden values set on its class for the length of its call; its outputs unwrapped.
#include "full/runtime.hpp"

#include "full/hidden.hpp"
#include "full/node_outputs.hpp"
#include "full/output_source.hpp"
#include "full/signature_filter.hpp"
#include "host/host.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"
#include "runtime/runner.hpp"
#include "runtime/subprompt.hpp"

namespace quorvel::runtime {
namespace {

// The full build's own slot of the call state, after the shared ones.
constexpr Py_ssize_t kHiddenContext = kSharedSlots;  // exact dict: the black box's hidden values

// What one node run gathers before and while its inputs are resolved.
struct NodeRun {
    Ref expected_input_types;
    Ref raw_inputs;
    Ref call_kwargs;
    Ref hidden_runtime;
};

// The steps between the node's preparation and its inputs. Kept out of execute_node's frame,
// which stays on the C stack while the node's links run their source nodes.
[[gnu::noinline]] NodeRun begin_node_run(PyObject* globals, const CallState& state, const PreparedNode& node,
                                         PyObject* node_id) {
    NodeRun run;
    Ref extract = lookup_runtime_method(globals, names._extract_expected_input_types);
    run.expected_input_types = call_function(extract.get(), extract_expected_input_types_decl, {node.cls.get()});
    run.raw_inputs = read_node_inputs(node.data.get());
    run.call_kwargs = new_dict();
    run.hidden_runtime = make_hidden_runtime(globals, node.cls.get(), state.slot(kHiddenContext), node_id);
    return run;
}

// call_kwargs[key] = _normalize_input_value(expected_input_types.get(key, "*"), resolved)
[[gnu::noinline]] void add_input(PyObject* globals, const NodeRun& run, PyObject* key, PyObject* resolved) {
    Ref expected_type = mapping_get(run.expected_input_types.get(), key, names.star);
    Ref normalize = lookup_runtime_method(globals, names._normalize_input_value);
    Ref value = call_function(normalize.get(), normalize_input_value_decl, {expected_type.get(), resolved});
    setitem(run.call_kwargs.get(), key, value.get());
}

// The steps after the inputs: the signature filter, the call with the class's `hidden` set
// around it, and the outputs.
[[gnu::noinline]] Ref finish_node_run(PyObject* globals, const PreparedNode& node, const NodeRun& run,
                                      PyObject* node_id) {
    Ref call_kwargs = filter_by_signature(globals, node.function.get(), run.call_kwargs.get());
    Ref result = with_hidden_attribute(node.cls.get(), run.hidden_runtime.get(), [&] {
        return call_node_function(node.function.get(), call_kwargs.get());
    });
    return node_outputs(globals, node.cls.get(), node_id, node.class_type.get(), result.get());
}

// Slot idx of the black box's outputs: output out_index of the node its "source" names. The
// node runs before a negative index is refused, so that message can name its output count.
Ref exposed_output(PyObject* globals, PyObject* execute_node, PyObject* source, Py_ssize_t idx) {
    auto [node_id, out_index] = read_output_source(source, idx, [](PyObject* id) { return truthy(id); });
    Ref node_outputs = call(execute_node, {node_id.get()});
    Ref zero = from_size(0);
    if (compare(out_index.get(), zero.get(), Py_LT)) {
        Ref count = from_size(length(node_outputs.get()));
        raise(PyExc_ValueError, messages::output_index_negative(node_id.get(), out_index.get(), count.get()));
    }
    Ref normalize = lookup_runtime_method(globals, names._normalize_output_index);
    Ref index = call_function(normalize.get(), normalize_output_index_decl, {node_outputs.get(), out_index.get()});
    return getitem(node_outputs.get(), index.get());
}

}  // namespace

static Ref execute_node_body(const CallContext& ctx) {
    // The function object, and with it its call state, lives for the length of its call.
    const CallState state(ctx.closure());
    PyObject* node_id = ctx.arg(0);
    return run_node_once(state, node_id, [&](PreparedNode&& node) {
        PyObject* globals = ctx.globals();
        const NodeRun run = begin_node_run(globals, state, node, node_id);
        for_each_item(run.raw_inputs.get(), [&](PyObject* key, PyObject* raw_val) {
            Ref resolved = resolve_input(globals, resolve_value_decl, raw_val, ctx.self(), state.external_inputs());
            add_input(globals, run, key, resolved.get());
        });
        return finish_node_run(globals, node, run, node_id);
    });
}

constinit const FunctionDecl execute_node_decl{
    kExecuteSubpromptLocals,
    "execute_node",
    {{"node_id", ParamType::Str}},
    ResultType::Tuple,
    execute_node_body,
};

static Ref execute_subprompt_body(const CallContext& ctx) {
    PyObject* globals = ctx.globals();
    PyObject* payload = ctx.arg(0);
    PyObject* kwargs = ctx.arg(1);
    PyObject* max_exposed_io = ctx.arg(2);
    PyObject* hidden_context = ctx.arg(3);
    refuse_negative_output_count(max_exposed_io);

    Ref nodes = host::import_nodes(globals);
    Ref sub_prompt = read_sub_prompt(payload);
    Ref external_inputs = checked_external_inputs(globals, payload, kwargs);

    // An empty or absent hidden context is a new dict of this call's own.
    Ref context = truthy(hidden_context) ? Ref::borrow(hidden_context) : new_dict();
    Ref state = make_call_state(sub_prompt.get(), external_inputs.get(), nodes.get(), {context.get()});
    Ref execute_node = make_function(execute_node_decl, globals, state.get());

    Ref exposed_outputs = read_exposed_outputs(payload);
    return fill_output_slots(exposed_outputs.get(), max_exposed_io, [&](PyObject* source, Py_ssize_t idx) {
        return exposed_output(globals, execute_node.get(), source, idx);
    });
}

constinit const FunctionDecl execute_subprompt_decl{
    kRuntimeScope,
    "execute_subprompt",
    {{"payload", ParamType::Dict},
     {"kwargs", ParamType::Dict},
     {"max_exposed_io", ParamType::Int},
     {"hidden_context", ParamType::DictOrNone, DefaultKind::NoneValue}},
    ResultType::Tuple,
    execute_subprompt_body,
};

}  // namespace quorvel::runtime
