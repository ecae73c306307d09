#include "runtime/subprompt.hpp"

#include "host/host.hpp"
#include "module/errors.hpp"
#include "runtime/messages.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::runtime {
namespace {

[[noreturn]] void raise_section_type_error(const char* section, const char* expected, PyObject* found) {
    Ref shown = type_name(found);
    PyErr_Format(PyExc_TypeError, "%s must be %s or None, not %S", section, expected, shown.get());
    throw_pending();
}

}  // namespace

Ref read_sub_prompt(PyObject* payload) {
    Ref empty = new_dict();
    Ref sub_prompt = mapping_get(payload, names.sub_prompt, empty.get());
    if (sub_prompt.get() != Py_None && !PyDict_CheckExact(sub_prompt.get()))
        raise_section_type_error("sub_prompt", "dict", sub_prompt.get());
    return sub_prompt;
}

Ref read_exposed_outputs(PyObject* payload) {
    Ref empty = Ref::own(PyList_New(0));
    Ref exposed_outputs = mapping_get(payload, names.exposed_outputs, empty.get());
    if (exposed_outputs.get() != Py_None && !PyList_CheckExact(exposed_outputs.get()))
        raise_section_type_error("exposed_outputs", "list", exposed_outputs.get());
    return exposed_outputs;
}

Ref read_node_inputs(PyObject* node_data) {
    Ref empty = new_dict();
    Ref inputs = mapping_get(node_data, names.inputs, empty.get());
    if (inputs.get() != Py_None && !PyDict_CheckExact(inputs.get()))
        raise_section_type_error("inputs", "dict", inputs.get());
    return inputs;
}

void refuse_negative_output_count(PyObject* max_exposed_io) {
    Ref zero = from_size(0);
    if (compare(max_exposed_io, zero.get(), Py_LT))
        raise(PyExc_ValueError, messages::output_count_negative(max_exposed_io));
}

Ref find_node_entry(PyObject* sub_prompt, PyObject* node_id) {
    Ref node_data = mapping_get(sub_prompt, node_id);
    if (node_data.get() == Py_None) raise(PyExc_ValueError, messages::node_not_found(node_id));
    return node_data;
}

Ref find_node_class(PyObject* nodes, PyObject* class_type) {
    Ref mappings = host::node_class_mappings(nodes);
    Ref node_cls = mapping_get(mappings.get(), class_type);
    if (node_cls.get() == Py_None) raise(PyExc_ValueError, messages::class_type_not_found(class_type));
    return node_cls;
}

RunningMark::RunningMark(PyObject* running, PyObject* node_id) : running_(running), node_id_(node_id) {
    if (check(PySet_Contains(running, node_id))) raise(PyExc_ValueError, messages::link_cycle(node_id));
    check(PySet_Add(running, node_id));
}

// Discarding an exact str from a set cannot fail, so no error can arise during unwinding.
RunningMark::~RunningMark() { PySet_Discard(running_, node_id_); }

}  // namespace quorvel::runtime
