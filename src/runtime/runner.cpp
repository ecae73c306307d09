#include "runtime/runner.hpp"

namespace quorvel::runtime {

Ref make_call_state(PyObject* sub_prompt, PyObject* external_inputs, PyObject* nodes,
                    std::initializer_list<PyObject*> extra) {
    Ref cache = new_dict();
    Ref state = Ref::own(PyTuple_New(kSharedSlots + static_cast<Py_ssize_t>(extra.size())));
    PyObject* shared[kSharedSlots] = {sub_prompt, external_inputs, cache.get(), nodes};
    Py_ssize_t index = 0;
    for (PyObject* value : shared) PyTuple_SET_ITEM(state.get(), index++, Py_NewRef(value));
    for (PyObject* value : extra) PyTuple_SET_ITEM(state.get(), index++, Py_NewRef(value));
    return state;
}

PreparedNode prepare_node(const CallState& state, PyObject* node_id) {
    PreparedNode node;
    node.data = find_node_entry(state.sub_prompt(), node_id);
    node.class_type = mapping_get(node.data.get(), names.class_type);
    node.cls = find_node_class(state.nodes(), node.class_type.get());
    node.object = call(node.cls.get());
    Ref function_name = getattr(node.cls.get(), names.FUNCTION);
    node.function = getattr(node.object.get(), function_name.get());
    return node;
}

PyObject* cached_outputs(const CallState& state, PyObject* node_id) {
    // An exact dict and an exact str key: the lookup runs no Python code.
    PyObject* cached = PyDict_GetItemWithError(state.cache(), node_id);
    if (cached == nullptr && PyErr_Occurred()) throw_pending();
    return cached;
}

Ref call_node_function(PyObject* node_fn, PyObject* call_kwargs) {
    Ref no_arguments = Ref::own(PyTuple_New(0));
    // A callable with the vectorcall protocol is handed the values one by one, never the dict
    // (its own **kwargs, if any, is a new dict): the copy only matters for any other callable.
    if (PyVectorcall_Function(node_fn) != nullptr)
        return Ref::own(PyObject_Call(node_fn, no_arguments.get(), call_kwargs));
    Ref own_copy = Ref::own(PyDict_Copy(call_kwargs));
    return Ref::own(PyObject_Call(node_fn, no_arguments.get(), own_copy.get()));
}

namespace detail {

Ref first_entries(PyObject* exposed_outputs, PyObject* max_exposed_io) {
    Ref slice = Ref::own(PySlice_New(nullptr, max_exposed_io, nullptr));
    return getitem(exposed_outputs, slice.get());
}

Ref entry_source(PyObject* entry) { return mapping_get(entry, names.source); }

}  // namespace detail

}  // namespace quorvel::runtime
