// What the sub-prompt runners of both builds do the same way: the call state an
// execute_node owns, one node's run from the cache test to its bound node function, the
// input loop, the call with keyword arguments, and the loop over the exposed-output slots.
// Each build's runner supplies only the steps in between that differ.
//
// Every level of nested node runs passes through execute_node and _resolve_value, so what
// lies on that path is kept small and inline: C stack per level bounds how deep a graph can go.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "module/function.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/nesting.hpp"
#include "module/pyops.hpp"
#include "module/ref.hpp"
#include "runtime/subprompt.hpp"

namespace quorvel::runtime {

// Where each execute_subprompt call defines its execute_node.
inline constexpr Scope kExecuteSubpromptLocals{"BlackBoxRuntime.execute_subprompt.<locals>."};

// The call state of one execute_subprompt call: a tuple owned by that call's execute_node, so
// a kept execute_node still works after the call has returned. The shared slots come first;
// a runner may append slots of its own (from kSharedSlots on).
enum CallStateSlot : Py_ssize_t {
    kSubPrompt,       // the document's "sub_prompt": exactly a dict, or None
    kExternalInputs,  // the external-input map
    kCache,           // dict: node id -> node outputs of every node that has finished
    kNodes,           // the host module `nodes`
    kSharedSlots,
};

// (sub_prompt, external_inputs, {}, nodes, *extra)
Ref make_call_state(PyObject* sub_prompt, PyObject* external_inputs, PyObject* nodes,
                    std::initializer_list<PyObject*> extra = {});

// The slots of a call-state tuple, borrowed from it: the tuple never changes, so they stay
// valid for as long as the caller holds the tuple.
struct CallState {
    explicit CallState(PyObject* tuple) : tuple(tuple) {}
    PyObject* slot(Py_ssize_t index) const { return PyTuple_GET_ITEM(tuple, index); }
    PyObject* sub_prompt() const { return slot(kSubPrompt); }
    PyObject* external_inputs() const { return slot(kExternalInputs); }
    PyObject* cache() const { return slot(kCache); }
    PyObject* nodes() const { return slot(kNodes); }
    PyObject* tuple;
};

// One node made ready to run: its entry, its "class_type" as read, its class, a new node
// object and the method named by the class's FUNCTION.
struct PreparedNode {
    Ref data;
    Ref class_type;
    Ref cls;
    Ref object;
    Ref function;
};

// sub_prompt.get(node_id) (refused when None), its "class_type", the class from
// NODE_CLASS_MAPPINGS (refused when None), node_cls() and getattr(node_obj, node_cls.FUNCTION).
PreparedNode prepare_node(const CallState& state, PyObject* node_id);

// cache[node_id] when the node has finished before (borrowed), else null.
PyObject* cached_outputs(const CallState& state, PyObject* node_id);

// The frame of every execute_node: the cached outputs when there are any; otherwise the node is marked
// as running (a node reached again while it runs is a link cycle), counted as one nesting
// level, prepared, and `run(PreparedNode&&)` turns it into its outputs, which are cached.
// Nothing is cached for a run that raised. `node_id` is an exact str.
template <class Run>
Ref run_node_once(const CallState& state, PyObject* node_id, Run&& run) {
    if (PyObject* cached = cached_outputs(state, node_id)) return Ref::borrow(cached);
    RunningMark running(state.tuple, node_id);
    NestingLevel level;
    Ref outputs = run(prepare_node(state, node_id));
    check(PyDict_SetItem(state.cache(), node_id, outputs.get()));
    return outputs;
}

// BlackBoxRuntime._resolve_value(raw_val, execute_node, external_inputs). Inline: a link
// runs its source node inside this call, so it adds no frame of its own per nesting level.
// `resolve_value_decl` is the build's own _resolve_value.
inline Ref resolve_input(PyObject* globals, const FunctionDecl& resolve_value_decl, PyObject* raw_val,
                         PyObject* execute_node, PyObject* external_inputs) {
    return call_runtime_method(
        globals, names._resolve_value, resolve_value_decl, {raw_val, execute_node, external_inputs});
}

// node_fn(**call_kwargs): keyword arguments only, the function given a copy of the dict.
Ref call_node_function(PyObject* node_fn, PyObject* call_kwargs);

// resolved_outputs = [None] * max_exposed_io; for idx, entry in
// enumerate(exposed_outputs[:max_exposed_io]): slot idx takes fill(entry.get("source"), idx)
// unless that is null; then tuple(resolved_outputs).
template <class Fill>
Ref fill_output_slots(PyObject* exposed_outputs, PyObject* max_exposed_io, Fill&& fill);

// --- templates ---------------------------------------------------------------------------

namespace detail {
// exposed_outputs[:max_exposed_io], a new sequence that a node run cannot change.
Ref first_entries(PyObject* exposed_outputs, PyObject* max_exposed_io);
// entry.get("source")
Ref entry_source(PyObject* entry);
}  // namespace detail

template <class Fill>
Ref fill_output_slots(PyObject* exposed_outputs, PyObject* max_exposed_io, Fill&& fill) {
    Ref resolved_outputs = list_of_none(max_exposed_io);
    Ref entries = detail::first_entries(exposed_outputs, max_exposed_io);
    Py_ssize_t idx = 0;
    for_each(entries.get(), [&](const Ref& entry) {
        Ref source = detail::entry_source(entry.get());
        // resolved_outputs[idx] = value: the module's own list of max_exposed_io slots.
        if (Ref value = fill(source.get(), idx)) check(PyList_SetItem(resolved_outputs.get(), idx, value.release()));
        ++idx;
    });
    return Ref::own(PyList_AsTuple(resolved_outputs.get()));
}

}  // namespace quorvel::runtime
