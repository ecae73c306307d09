// execute_subprompt and its execute_node: each node's inputs resolved through _resolve_value
// and normalised for the types its class declares, as the host passes them (a schema class's
// undeclared literals dropped, lazy links left to its check_lazy_status, lists as its list
// flags say, hidden inputs as keyword arguments of a classic class), filtered by the node
// function's signature; a node whose input is a blocker not called; its hidden values set on
// its class for the length of each call; its outputs read as the host reads them.
//
// What one node run asks of the host, in this order (a cached node asks nothing):
//  1. sub_prompt.get(node_id), its "class_type", nodes.NODE_CLASS_MAPPINGS.get(class_type),
//     node_cls(), node_cls.FUNCTION, the node function read on the node object;
//  2. _extract_expected_input_types(node_cls), which calls node_cls.INPUT_TYPES(); the entry's
//     "inputs";
//  3. node_cls.__mro__ and the `__name__` of its classes, up to one named "_ComfyNodeInternal";
//  4. types.SimpleNamespace; node_cls.INPUT_TYPES() and its .get("hidden", {}); that same
//     result's .get("required", {}) and .get("optional", {}), and each input's options'
//     .get("lazy") where its spec has options;
//  5. getattr(node_obj, "INPUT_IS_LIST", False);
//  6. the inputs in the entry's order: each resolved (a link runs its source node here) and
//     normalised, but for a schema class's undeclared literals (dropped) and lazy links whose
//     source has not run (left for check_lazy_status);
//  7. when an input is a blocker: nodes.before_node_execution, node_cls.RETURN_TYPES; no more;
//  8. when the entry has a lazy link: whether node_cls has a check_lazy_status (a schema class:
//     its __mro__, their `__name__` and `__dict__`); while it has one and names inputs still to
//     resolve: node_obj.check_lazy_status and its signature, nodes.before_node_execution,
//     node_cls.hidden set, the call, node_cls.hidden restored, the named inputs resolved in its
//     order (step 7 when one is a blocker);
//  9. the node function's signature, nodes.before_node_execution, node_cls.hidden set, the
//     call, node_cls.hidden restored;
// 10. the result read into outputs (node_outputs), then node_cls.OUTPUT_IS_LIST.
// nodes.before_node_execution is looked up at each of its places and called when callable.
#include "full/runtime.hpp"

#include "full/expected_types.hpp"
#include "full/hidden.hpp"
#include "full/node_arguments.hpp"
#include "full/node_outputs.hpp"
#include "full/node_rules.hpp"
#include "full/output_nodes.hpp"
#include "full/output_source.hpp"
#include "full/runtime_method.hpp"
#include "full/signature_filter.hpp"
#include "host/host.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"
#include "runtime/node_results.hpp"
#include "runtime/runner.hpp"
#include "runtime/subprompt.hpp"

namespace quorvel::full {
namespace {

// The full build's own slots of the call state, after the shared ones.
constexpr Py_ssize_t kHiddenContext = runtime::kSharedSlots;        // exact dict: the black box's hidden values
constexpr Py_ssize_t kOutputListFlags = runtime::kSharedSlots + 1;  // exact dict: node id -> its OUTPUT_IS_LIST
                                                                    // flags (a tuple of bools, one per output),
                                                                    // for a cached node with a true flag only

// What one node run gathers before and while its inputs are resolved.
struct NodeRun {
    ExpectedTypes expected_input_types;
    Ref raw_inputs;
    NodeArguments call_kwargs;
    HiddenValues hidden;
    Ref declared;    // declared_inputs() of the declaration the hidden values were read from: whole for a
                     // schema class, else from the first lazy input on (null when none is lazy)
    Ref lazy_links;  // exact dict: input name -> link, the lazy links not resolved yet; null when none
    Ref blocker;     // the first blocker among the resolved inputs the node gets (add_input)
    bool schema_class = false;
    bool list_inputs = false;    // INPUT_IS_LIST: every input handed over as a list
    bool lazy_entry = false;     // a lazy link among the entry's inputs
    bool checks_inputs = false;  // a schema class or a lazy declared input: inputs tested before resolving
};

// BlackBoxRuntime._resolve_value(raw_val, execute_node, external_inputs). Inline: a link runs
// its source node inside this call, so it adds no frame of its own per nesting level.
inline Ref resolve_input(PyObject* globals, int64_t interpreter, PyObject* raw_val, PyObject* execute_node,
                         PyObject* external_inputs) {
    Ref resolve = runtime_method(globals, names._resolve_value, interpreter);
    return call_function(resolve.get(), resolve_value_decl, {raw_val, execute_node, external_inputs});
}

bool is_link(PyObject* value) { return isinstance(value, &PyList_Type) && length(value) == 2; }

bool is_marker(PyObject* value) {
    return isinstance(value, &PyDict_Type) && contains(value, names.external_input_marker);
}

// str(link[0]): the node id _resolve_value runs for a link.
Ref link_source(PyObject* link) {
    Ref ref_id = item_at(link, 0);
    return str(ref_id.get());
}

// Whether a declared_inputs() map marks an input lazy (a dict of the module's own: no code runs).
bool declares_lazy_input(PyObject* declared) {
    if (declared == nullptr) return false;
    Py_ssize_t position = 0;
    PyObject *key, *lazy;
    while (PyDict_Next(declared, &position, &key, &lazy)) {
        if (lazy == Py_True) return true;
    }
    return false;
}

bool in_dict(PyObject* dict, PyObject* key) { return dict != nullptr && contains(dict, key); }

// The steps between the node's preparation and its inputs. Kept out of execute_node's frame,
// which stays on the C stack while the node's links run their source nodes.
[[gnu::noinline]] NodeRun begin_node_run(PyObject* globals, int64_t interpreter, const runtime::CallState& state,
                                         const runtime::PreparedNode& node, PyObject* node_id) {
    NodeRun run;
    Ref extract = runtime_method(globals, names._extract_expected_input_types, interpreter);
    run.expected_input_types = ExpectedTypes(extract.get(), node.cls.get());
    run.raw_inputs = runtime::read_node_inputs(node.data.get());
    run.schema_class = is_schema_class(node.cls.get());
    // The declaration is read here only: not kept alive (and tracked) while the inputs' source nodes run.
    Ref declaration;
    run.hidden = make_hidden_values(
        globals, interpreter, node.cls.get(), state.slot(kHiddenContext), node_id, run.schema_class, declaration);
    run.declared = declared_inputs(declaration.get(), run.schema_class);
    declaration = Ref();
    run.list_inputs = input_is_list(node.object.get());
    run.checks_inputs = run.schema_class || declares_lazy_input(run.declared.get());
    return run;
}

// [value]: an input as a class that takes every input as a list receives it.
Ref as_list(PyObject* value) {
    Ref list = Ref::own(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(value));
    return list;
}

// Whether link `raw_val`, resolved to `resolved`, read an output its source flags in
// OUTPUT_IS_LIST (as a list): the output index under the single-output rule, against the
// source's cached outputs.
bool reads_flagged_output(const runtime::CallState& state, PyObject* raw_val, PyObject* resolved) {
    if (PyDict_GET_SIZE(state.slot(kOutputListFlags)) == 0 || !is_link(raw_val)) return false;
    Ref source = link_source(raw_val);
    Ref flags = mapping_get(state.slot(kOutputListFlags), source.get());
    if (flags.get() == Py_None || !isinstance(resolved, &PyList_Type)) return false;
    Ref outputs = mapping_get(state.cache(), source.get());
    Ref ref_output = item_at(raw_val, 1);
    if (!PyTuple_CheckExact(outputs.get()) || !PyLong_CheckExact(ref_output.get())) return false;
    // A negative index reaches here only past a replaced _resolve_value: no output is read so.
    Ref zero = from_size(0);
    if (compare(ref_output.get(), zero.get(), Py_LT)) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(outputs.get());
    Py_ssize_t index = 0;
    Ref count_int = from_size(count);
    if (compare(ref_output.get(), count_int.get(), Py_LT)) {
        index = PyLong_AsSsize_t(ref_output.get());
    } else if (count != 1) {
        return false;
    }
    return index < PyTuple_GET_SIZE(flags.get()) && PyTuple_GET_ITEM(flags.get(), index) == Py_True;
}

// The first element of `values` that is a blocker, or null.
Ref first_blocker_in(PyObject* values) {
    Ref found;
    for_each(values, [&](const Ref& value) {
        if (!found && runtime::is_blocker(value.get())) found = value;
    });
    return found;
}

// call_kwargs[key] = the resolved value as the node receives it: a flagged list whole for a
// class that takes lists, else its one element (a list of another length: refused, the host
// would map the node over it); _normalize_input_value(expected_input_types.get(key, "*"),
// value); wrapped in a list for a class that takes lists. The first blocker is kept (in a
// flagged list, its first element that is one), but for an input that a classic class's hidden
// input of the same name replaces: the host looks for blockers (and maps over lists) after.
[[gnu::noinline]] void add_input(PyObject* globals, int64_t interpreter, const runtime::CallState& state,
                                 const runtime::PreparedNode& node, NodeRun& run, PyObject* node_id, PyObject* key,
                                 PyObject* raw_val, PyObject* resolved) {
    Ref value = Ref::borrow(resolved);
    const bool replaced = !run.schema_class && in_dict(run.hidden.by_name.get(), key);
    if (!replaced && reads_flagged_output(state, raw_val, resolved)) {
        if (run.list_inputs) {
            if (!run.blocker) run.blocker = first_blocker_in(resolved);
            run.call_kwargs.set(key, resolved);
            return;
        }
        if (length(resolved) != 1)
            raise(PyExc_ValueError, runtime::messages::node_mapped_over_list(node_id, node.class_type.get()));
        value = item_at(resolved, 0);
    }
    if (!run.blocker && !replaced && runtime::is_blocker(value.get())) run.blocker = value;
    Ref expected_type = run.expected_input_types.get(key);
    Ref normalize = runtime_method(globals, names._normalize_input_value, interpreter);
    value = call_function(normalize.get(), normalize_input_value_decl, {expected_type.get(), value.get()});
    if (run.list_inputs) value = as_list(value.get());
    run.call_kwargs.set(key, value.get());
}

// Whether the input loop resolves input `key` now. A schema class's literal under a name it
// does not declare is dropped, as the host drops it. A lazy link whose source has not run is
// left unresolved: None for now ((None,) for a class that takes lists).
[[gnu::noinline]] bool resolves_now(const runtime::CallState& state, NodeRun& run, PyObject* key, PyObject* raw_val) {
    Ref declared = mapping_get(run.declared.get(), key);
    if (run.schema_class && declared.get() == Py_None && !in_dict(run.hidden.by_name.get(), key) &&
        !is_marker(raw_val) && !is_link(raw_val))
        return false;
    if (declared.get() != Py_True || !is_link(raw_val)) return true;
    run.lazy_entry = true;
    Ref source = link_source(raw_val);
    if (contains(state.cache(), source.get())) return true;
    if (!run.lazy_links) run.lazy_links = new_dict();
    setitem(run.lazy_links.get(), key, raw_val);
    Ref none = run.list_inputs ? Ref::own(PyTuple_Pack(1, Py_None)) : Ref::borrow(Py_None);
    run.call_kwargs.set(key, none.get());
    return false;
}

// A classic class's declared hidden inputs, as keyword arguments after the entry's inputs (one
// of the same name replaced, and no longer a lazy link to resolve); a schema class gets none.
[[gnu::noinline]] void add_hidden_inputs(NodeRun& run) {
    if (run.schema_class || !run.hidden.by_name) return;
    for_each_item(run.hidden.by_name.get(), [&](PyObject* name, PyObject* value) {
        Ref argument = run.list_inputs ? as_list(value) : Ref::borrow(value);
        run.call_kwargs.set(name, argument.get());
        if (in_dict(run.lazy_links.get(), name)) check(PyDict_DelItem(run.lazy_links.get(), name));
    });
}

// Resolves the lazy link under `key` now.
void resolve_lazy_link(PyObject* globals, int64_t interpreter, const runtime::CallState& state,
                       const runtime::PreparedNode& node, NodeRun& run, PyObject* node_id, PyObject* execute_node,
                       PyObject* key) {
    Ref raw_val = mapping_get(run.lazy_links.get(), key);
    check(PyDict_DelItem(run.lazy_links.get(), key));
    Ref resolved = resolve_input(globals, interpreter, raw_val.get(), execute_node, state.external_inputs());
    add_input(globals, interpreter, state, node, run, node_id, key, raw_val.get(), resolved.get());
}

// The lazy links whose source has run meanwhile count as resolved: their values taken now.
void take_lazy_links_run_meanwhile(PyObject* globals, int64_t interpreter, const runtime::CallState& state,
                                   const runtime::PreparedNode& node, NodeRun& run, PyObject* node_id,
                                   PyObject* execute_node) {
    Ref keys = Ref::own(PyDict_Keys(run.lazy_links.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref raw_val = mapping_get(run.lazy_links.get(), key);
        Ref source = link_source(raw_val.get());
        if (contains(state.cache(), source.get()))
            resolve_lazy_link(globals, interpreter, state, node, run, node_id, execute_node, key);
    }
}

// f(**call_kwargs) through f's own signature filter, after the host's interrupt check, with
// the class's `hidden` set for its length.
Ref call_with_hidden(PyObject* globals, int64_t interpreter, const runtime::CallState& state,
                     const runtime::PreparedNode& node, const NodeRun& run, PyObject* function) {
    KeywordArguments arguments = filter_by_signature(globals, function, run.call_kwargs, interpreter);
    before_node_execution(state.nodes(), interpreter);
    return with_hidden_attribute(node.cls.get(), run.hidden.runtime.get(), [&] { return arguments.call(function); });
}

// The lazy links check_lazy_status asks for, resolved in its order, until it names none still
// unresolved. Names already among the inputs are ignored; any other name is refused. Stops at
// a blocker.
[[gnu::noinline]] void resolve_lazy_inputs(PyObject* globals, int64_t interpreter, const runtime::CallState& state,
                                           const runtime::PreparedNode& node, NodeRun& run, PyObject* node_id,
                                           PyObject* execute_node) {
    if (run.lazy_links) take_lazy_links_run_meanwhile(globals, interpreter, state, node, run, node_id, execute_node);
    if (run.blocker || !has_check_lazy_status(node.cls.get(), run.schema_class)) return;
    for (;;) {
        Ref check_lazy_status = getattr(node.object.get(), names.check_lazy_status);
        Ref result = call_with_hidden(globals, interpreter, state, node, run, check_lazy_status.get());
        // An awaitable result is refused as a node's awaitable result is.
        runtime::refuse_awaitable(result.get(), node_id, node.class_type.get());
        if (!isinstance(result.get(), &PyList_Type)) return;
        Ref wanted = new_dict();  // the names to resolve, in the order first named
        Ref iterator = iter(result.get());
        while (Ref name = next(iterator.get())) {
            if (in_dict(run.lazy_links.get(), name.get())) {
                setitem(wanted.get(), name.get(), Py_None);
            } else if (!run.call_kwargs.contains(name.get())) {
                raise(PyExc_ValueError,
                      runtime::messages::lazy_input_invalid(node_id, name.get(), node.class_type.get()));
            }
        }
        if (PyDict_GET_SIZE(wanted.get()) == 0) return;
        for_each_item(wanted.get(), [&](PyObject* name, PyObject*) {
            resolve_lazy_link(globals, interpreter, state, node, run, node_id, execute_node, name);
        });
        if (run.lazy_links)
            take_lazy_links_run_meanwhile(globals, interpreter, state, node, run, node_id, execute_node);
        if (run.blocker) return;
    }
}

// A node whose input is a blocker is not called: after the host's interrupt check, its outputs
// are that blocker once per declared output, len(node_cls.RETURN_TYPES).
[[gnu::noinline]] Ref blocked_run_outputs(const runtime::CallState& state, const runtime::PreparedNode& node,
                                          const NodeRun& run) {
    before_node_execution(state.nodes());
    return blocked_outputs(node.cls.get(), run.blocker.get());
}

// The steps after the inputs: lazy inputs, then the node function's call with the class's
// `hidden` set around it, and the outputs with the list flags the class gives them.
[[gnu::noinline]] Ref finish_node_run(PyObject* globals, int64_t interpreter, const runtime::CallState& state,
                                      const runtime::PreparedNode& node, NodeRun& run, PyObject* node_id,
                                      PyObject* execute_node) {
    add_hidden_inputs(run);
    if (!run.blocker && run.lazy_entry)
        resolve_lazy_inputs(globals, interpreter, state, node, run, node_id, execute_node);
    if (run.blocker) return blocked_run_outputs(state, node, run);
    Ref result = call_with_hidden(globals, interpreter, state, node, run, node.function.get());
    Ref outputs = node_outputs(globals, node.cls.get(), node_id, node.class_type.get(), result.get());
    if (Ref flags = output_list_flags(node.cls.get(), outputs.get()))
        setitem(state.slot(kOutputListFlags), node_id, flags.get());
    return outputs;
}

// Slot idx of the black box's outputs: output out_index of the node its "source" names. The
// node runs before a negative index is refused, so that message can name its output count.
Ref exposed_output(PyObject* globals, PyObject* execute_node, PyObject* source, Py_ssize_t idx) {
    auto [node_id, out_index] = read_output_source(source, idx, [](PyObject* id) { return truthy(id); });
    Ref node_outputs = call(execute_node, {node_id.get()});
    // An int made by int(): its sign read without a comparison of Python's.
    if (is_negative(out_index.get())) {
        Ref count = from_size(length(node_outputs.get()));
        raise(PyExc_ValueError, runtime::messages::output_index_negative(node_id.get(), out_index.get(), count.get()));
    }
    Ref normalize = runtime_method(globals, names._normalize_output_index);
    Ref index = call_function(normalize.get(), normalize_output_index_decl, {node_outputs.get(), out_index.get()});
    return getitem(node_outputs.get(), index.get());
}

}  // namespace

static Ref execute_node_body(const CallContext& ctx, PyObject* node_id) {
    // The function object, and with it its call state, lives for the length of its call.
    const runtime::CallState state(ctx.closure());
    return runtime::run_node_once(state, node_id, [&](runtime::PreparedNode&& node) {
        PyObject* globals = ctx.globals();
        NodeRun run = begin_node_run(globals, ctx.interpreter(), state, node, node_id);
        for_each_item(run.raw_inputs.get(), [&](PyObject* key, PyObject* raw_val) {
            if (run.checks_inputs && !resolves_now(state, run, key, raw_val)) return;
            Ref resolved = resolve_input(globals, ctx.interpreter(), raw_val, ctx.self(), state.external_inputs());
            add_input(globals, ctx.interpreter(), state, node, run, node_id, key, raw_val, resolved.get());
        });
        return finish_node_run(globals, ctx.interpreter(), state, node, run, node_id, ctx.self());
    });
}

constinit const FunctionDecl execute_node_decl = declare<execute_node_body>(
    runtime::kExecuteSubpromptLocals, "execute_node", {{"node_id", ParamType::Str}}, ResultType::Tuple);

static Ref execute_subprompt_body(const CallContext& ctx, PyObject* payload, PyObject* kwargs, PyObject* max_exposed_io,
                                  PyObject* hidden_context) {
    PyObject* globals = ctx.globals();
    runtime::refuse_negative_output_count(max_exposed_io);

    Ref nodes = host::import_nodes(globals);
    Ref sub_prompt = runtime::read_sub_prompt(payload);
    Ref external_inputs = checked_external_inputs(globals, payload, kwargs);

    // An empty or absent hidden context is a new dict of this call's own.
    Ref context = truthy(hidden_context) ? Ref::borrow(hidden_context) : new_dict();
    Ref output_list_flags = new_dict();
    Ref state = runtime::make_call_state(
        sub_prompt.get(), external_inputs.get(), nodes.get(), {context.get(), output_list_flags.get()});
    Ref execute_node = make_function(execute_node_decl, globals, state.get());

    Ref exposed_outputs = runtime::read_exposed_outputs(payload);
    Ref slots =
        runtime::fill_output_slots(exposed_outputs.get(), max_exposed_io, [&](PyObject* source, Py_ssize_t idx) {
            return exposed_output(globals, execute_node.get(), source, idx);
        });
    // Then the output nodes, as the host runs every one of them; with no slots nothing runs.
    if (truthy(max_exposed_io)) run_output_nodes(runtime::CallState(state.get()), execute_node.get());
    return slots;
}

constinit const FunctionDecl execute_subprompt_decl =
    declare<execute_subprompt_body>(kRuntimeScope, "execute_subprompt",
                                    {{"payload", ParamType::Dict},
                                     {"kwargs", ParamType::Dict},
                                     {"max_exposed_io", ParamType::Int},
                                     {"hidden_context", ParamType::DictOrNone, DefaultKind::NoneValue}},
                                    ResultType::Tuple);

}  // namespace quorvel::full
