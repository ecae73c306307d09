#include "runtime/subprompt.hpp"

#include <functional>
#include <unordered_set>

#include "host/host.hpp"
#include "module/errors.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"

namespace quorvel::runtime {
namespace {

[[noreturn]] void raise_section_type_error(const char* section, const char* expected, PyObject* found) {
    Ref shown = type_name(found);
    raise_format(PyExc_TypeError, "%s must be %s or None, not %S", section, expected, shown.get());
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

namespace {

struct Mark {
    const void* call;
    PyObject* node_id;  // exact str: hashing and comparing it run no Python code
    Py_hash_t hash;
};

struct MarkHash {
    std::size_t operator()(const Mark& mark) const {
        return std::hash<const void*>()(mark.call) ^ static_cast<std::size_t>(mark.hash);
    }
};

struct SameMark {
    bool operator()(const Mark& a, const Mark& b) const {
        return a.call == b.call && (a.node_id == b.node_id || PyUnicode_Compare(a.node_id, b.node_id) == 0);
    }
};

thread_local std::unordered_set<Mark, MarkHash, SameMark> running_marks;

}  // namespace

RunningMark::RunningMark(const void* call, PyObject* node_id)
    : call_(call), node_id_(node_id), hash_(PyObject_Hash(node_id)) {
    if (!running_marks.insert(Mark{call, node_id, hash_}).second)
        raise(PyExc_ValueError, messages::link_cycle(node_id));
}

RunningMark::~RunningMark() { running_marks.erase(Mark{call_, node_id_, hash_}); }

}  // namespace quorvel::runtime
