// build_expand_plan: one host node per sub-prompt node, every input wired (wired values,
// output references, literals), the exposed outputs mapped to output references, and the
// graph the builder finalised handed back with them. No node runs here. What the host would
// misread is refused: a wired value shaped as a link, and an exposed output that may hold
// other than one value.
#include "full/runtime.hpp"

#include <optional>
#include <utility>

#include "full/class_attribute.hpp"
#include "full/host_imports.hpp"
#include "full/list_outputs.hpp"
#include "full/output_source.hpp"
#include "full/runtime_method.hpp"
#include "full/unchanged_lookups.hpp"
#include "module/errors.hpp"
#include "module/fast_paths.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"
#include "runtime/runner.hpp"
#include "runtime/subprompt.hpp"

namespace quorvel::full {
namespace {

// The state of one call, all of it local: the builder and the nodes the node pass made.
struct Plan {
    PyObject* globals;
    Ref builder;
    PlanNodes nodes;
};

// What the host reads as a link wherever it meets it: a list (a subclass included) of two, a
// str and then an int or a float (bools included).
bool host_reads_as_link(PyObject* value) {
    if (!isinstance(value, &PyList_Type) || length(value) != 2) return false;
    Ref first = item_at(value, 0);
    if (!isinstance(first.get(), &PyUnicode_Type)) return false;
    Ref second = item_at(value, 1);
    return isinstance(second.get(), &PyLong_Type) || isinstance(second.get(), &PyFloat_Type);
}

// A wired value placed in the graph as it is would be read by the host as a link (and fail on
// this node as a link to a node that does not exist): refused, naming the first such input.
void refuse_link_shaped_inputs(PyObject* external_inputs) {
    for_each_item(external_inputs, [&](PyObject* name, PyObject* value) {
        if (host_reads_as_link(value)) raise(PyExc_ValueError, runtime::messages::input_value_link_shaped(name));
    });
}

// BlackBoxRuntime._normalize_declared_output_index(out_index, declared_output_count.get(node_id, 1)),
// for the node at `position`.
Ref declared_index(Plan& plan, Py_ssize_t position, PyObject* out_index) {
    Ref normalize = runtime_method(plan.globals, names._normalize_declared_output_index);
    // Held by the plan's node: no host code reaches the plan's own containers.
    PyObject* count = plan.nodes.at(position).declared_count.get();
    return call_function(normalize.get(), normalize_declared_output_index_decl, {out_index, count});
}

// created[node_id].out(out_index), for the node at `position`.
Ref output_reference(Plan& plan, Py_ssize_t position, PyObject* out_index) {
    // Held by the plan's node, which only the node pass replaces.
    PyObject* handle = plan.nodes.at(position).handle.get();
    return call_method(handle, names.out, {out_index});
}

// max(1, len(getattr(node_cls, "RETURN_TYPES", ()) or ())): an absent or false declaration
// declares no output, and a node counts as having at least one.
Ref declared_output_count(PyObject* node_cls) {
    Ref return_types = class_attribute_or_null(node_cls, names.RETURN_TYPES);
    Py_ssize_t count = 0;
    if (return_types && PyTuple_CheckExact(return_types.get())) {
        count = PyTuple_GET_SIZE(return_types.get());  // an exact tuple is false only when empty
    } else if (return_types && truthy(return_types.get())) {
        count = length(return_types.get());
    }
    return from_size(count < 1 ? 1 : count);
}

// builder.node(class_type, id=node_id), called as a method: no argument evaluation separates
// the lookup from the call.
Ref create_node(PyObject* builder, PyObject* class_type, PyObject* node_id) {
    static PyObject* const id_keyword = Ref::own(PyTuple_Pack(1, names.id)).release();  // kept, as names are
    PyObject* args[] = {builder, class_type, node_id};
    return Ref::own(PyObject_VectorcallMethod(names.node, args, 2, id_keyword));
}

// nodes.NODE_CLASS_MAPPINGS, read for each node (host code runs between reads).
Ref node_class_mappings(PyObject* nodes) { return module_attribute(nodes, names.NODE_CLASS_MAPPINGS); }

void node_pass(Plan& plan, PyObject* nodes, PyObject* sub_prompt, PyObject* display_id) {
    const bool show_display_id = PyUnicode_GET_LENGTH(display_id) > 0;
    for_each_item(sub_prompt, [&](PyObject* node_id_raw, PyObject* node_data) {
        Ref node_id = str(node_id_raw);
        Ref class_type_raw = mapping_get(node_data, names.class_type, names.empty);
        Ref class_type = str(class_type_raw.get());
        Ref mappings = node_class_mappings(nodes);
        Ref node_cls = runtime::find_registered_class(mappings.get(), class_type.get());
        Ref count = declared_output_count(node_cls.get());
        Ref gnode = create_node(plan.builder.get(), class_type.get(), node_id.get());
        if (show_display_id) call_method(gnode.get(), names.set_override_display_id, {display_id});
        plan.nodes.add(node_id.get(), std::move(gnode), std::move(node_cls), std::move(count));
    });
}

// One link among a node's inputs, checked: the source node's position and the output index
// to use.
std::pair<Py_ssize_t, Ref> checked_link(Plan& plan, PyObject* raw_val) {
    Ref ref_id_raw = item_at(raw_val, 0);
    Ref ref_id = str(ref_id_raw.get());
    const Py_ssize_t source = plan.nodes.find(ref_id.get());
    if (source < 0) raise(PyExc_ValueError, runtime::messages::node_not_found(ref_id.get()));
    Ref raw_index = item_at(raw_val, 1);
    Ref out_index = runtime::index_or_value_error(
        raw_index.get(), [&] { return runtime::messages::link_index_invalid(ref_id.get(), raw_index.get()); });
    if (is_negative(out_index.get()))
        raise(PyExc_ValueError, runtime::messages::link_index_negative(ref_id.get(), out_index.get()));
    out_index = declared_index(plan, source, out_index.get());
    return {source, std::move(out_index)};
}

// set_input(key, value) through the bound method looked up before the value was made, called
// with a free slot before its arguments: the method puts its instance there instead of
// copying them.
Ref call_set_input(PyObject* set_input, PyObject* key, PyObject* value) {
    PyObject* slots[] = {nullptr, key, value};
    return Ref::own(PyObject_Vectorcall(set_input, slots + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Each input as the host will receive it: a wired value, an output reference or the literal.
// As in Python, gnode.set_input is looked up before its value argument is made.
void wire_input(Plan& plan, Py_ssize_t position, PyObject* gnode, PyObject* key, PyObject* raw_val,
                PyObject* external_inputs) {
    if (isinstance(raw_val, &PyDict_Type) && contains(raw_val, names.external_input_marker)) {
        Ref set_input = getattr(gnode, names.set_input);
        Ref input_name = getitem(raw_val, names.external_input_marker);
        Ref value = mapping_get(external_inputs, input_name.get());
        call_set_input(set_input.get(), key, value.get());
    } else if (isinstance(raw_val, &PyList_Type) && length(raw_val) == 2) {
        auto [source, out_index] = checked_link(plan, raw_val);
        Ref set_input = getattr(gnode, names.set_input);
        Ref reference = output_reference(plan, source, out_index.get());
        call_set_input(set_input.get(), key, reference.get());
        plan.nodes.add_link(position, source, std::move(out_index));
    } else {
        call_method(gnode, names.set_input, {key, raw_val});
    }
}

void input_pass(Plan& plan, PyObject* sub_prompt, PyObject* external_inputs) {
    Py_ssize_t walked = 0;
    for_each_item(sub_prompt, [&](PyObject* node_id_raw, PyObject* node_data) {
        Ref node_id = str(node_id_raw);
        const Py_ssize_t position = plan.nodes.find_in_order(node_id.get(), walked++);
        if (position < 0) raise(PyExc_KeyError, node_id);  // as created[node_id] raises
        // Held by the plan's node, which only the node pass replaces.
        PyObject* gnode = plan.nodes.at(position).handle.get();
        Ref raw_inputs = runtime::read_node_inputs(node_data);
        for_each_item(raw_inputs.get(), [&](PyObject* key, PyObject* raw_val) {
            wire_input(plan, position, gnode, key, raw_val, external_inputs);
        });
    });
}

// The slots: for each of the first max_exposed_io exposed outputs, the output reference its
// source names; slots without an entry stay None. Each output is checked once its index is
// known and before its reference is asked for: one that may hold other than one value for the
// host would fill that many slots of the black box and shift the later ones.
Ref output_pass(Plan& plan, PyObject* payload, PyObject* max_exposed_io) {
    Ref exposed_outputs = runtime::read_exposed_outputs(payload);
    return runtime::fill_output_slots(exposed_outputs.get(), max_exposed_io, [&](PyObject* source, Py_ssize_t i) {
        Py_ssize_t position = -1;
        auto [node_id, out_index] = read_output_source(source, i, [&](PyObject* id) {
            position = plan.nodes.find(id);
            return position >= 0;
        });
        if (is_negative(out_index.get())) {
            Ref count = plan.nodes.at(position).declared_count;
            raise(PyExc_ValueError,
                  runtime::messages::output_index_negative_declared(node_id.get(), out_index.get(), count.get()));
        }
        out_index = declared_index(plan, position, out_index.get());
        if (may_hold_many(plan.nodes, position, out_index.get()))
            raise(PyExc_ValueError, runtime::messages::output_not_single_value(from_size(i).get(), node_id.get()));
        return output_reference(plan, position, out_index.get());
    });
}

}  // namespace

static Ref build_expand_plan_body(const CallContext& ctx, PyObject* payload, PyObject* kwargs, PyObject* max_exposed_io,
                                  PyObject* display_id) {
    PyObject* globals = ctx.globals();

    runtime::refuse_negative_output_count(max_exposed_io);
    auto [nodes, graph_builder] = import_nodes_and_graph_builder(globals);

    Ref sub_prompt = runtime::read_sub_prompt(payload);
    Ref external_inputs = checked_external_inputs(globals, payload, kwargs);
    refuse_link_shaped_inputs(external_inputs.get());

    const Py_ssize_t expected = PyDict_CheckExact(sub_prompt.get()) ? PyDict_GET_SIZE(sub_prompt.get()) : 0;
    Plan plan{globals, call(graph_builder.get()), PlanNodes(expected)};
    node_pass(plan, nodes.get(), sub_prompt.get(), display_id);
    input_pass(plan, sub_prompt.get(), external_inputs.get());
    Ref slots = output_pass(plan, payload, max_exposed_io);

    // Only a graph that passed every check is finalised.
    Ref expand = call_method(plan.builder.get(), names.finalize);
    Ref expansion_plan = new_dict();
    setitem(expansion_plan.get(), names.result, slots.get());
    setitem(expansion_plan.get(), names.expand, expand.get());
    return expansion_plan;
}

constinit const FunctionDecl build_expand_plan_decl =
    declare<build_expand_plan_body>(kRuntimeScope, "build_expand_plan",
                                    {{"payload", ParamType::Dict},
                                     {"kwargs", ParamType::Dict},
                                     {"max_exposed_io", ParamType::Int},
                                     {"display_id", ParamType::Str, DefaultKind::EmptyString}},
                                    ResultType::Dict);

}  // namespace quorvel::full
