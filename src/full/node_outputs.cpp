// _unwrap_node_output, _normalize_output_index and _normalize_declared_output_index: the value
// behind a host's output wrapper, and an output index checked against a node's output count;
// and the node outputs tuple made of a node's result.
#include "full/node_outputs.hpp"

#include <vector>

#include "full/runtime.hpp"
#include "full/runtime_method.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"
#include "runtime/node_results.hpp"

namespace quorvel::full {
namespace {

// Wrappers nested deeper than this come back still wrapped.
constexpr int kMaxUnwrapLevels = 6;

// The attributes an output wrapper may carry its value in, tried in this order.
PyObject* Names::* const kWrapperAttributes[] = {
    &Names::value,
    &Names::data,
    &Names::output,
    &Names::result,
    &Names::item,
};

// The value a wrapper carries: the first wrapper attribute that exists and is not callable
// (read twice, once to test and once to take it), or null when there is none.
Ref wrapped_value(PyObject* wrapper) {
    for (PyObject* Names::* attribute : kWrapperAttributes) {
        PyObject* name = names.*attribute;
        if (!hasattr(wrapper, name)) continue;
        Ref candidate = getattr(wrapper, name);
        if (!PyCallable_Check(candidate.get())) return candidate;
    }
    return Ref();
}

bool is_output_wrapper(PyObject* value) {
    // Reading `__class__.__name__` of a plain built-in value runs no code and gives no wrapper's name.
    if (is_plain_builtin(value)) return false;
    Ref cls = getattr(value, names.dunder_class);
    Ref class_name = getattr(cls.get(), names.dunder_name);
    return compare(class_name.get(), names.NodeOutput, Py_EQ);
}

// An index below the count is used as it is; past the end of a single output it reads that
// output; anything else is out of range. Both are exact ints, compared without narrowing.
Ref normalize_index(PyObject* out_index, PyObject* count, Ref (*out_of_range)(PyObject*, PyObject*)) {
    if (less_than(out_index, count)) return Ref::borrow(out_index);
    Ref zero = from_size(0);
    Ref one = from_size(1);
    if (compare(out_index, zero.get(), Py_GT) && compare(count, one.get(), Py_EQ)) return zero;
    raise(PyExc_ValueError, out_of_range(out_index, count));
}

// BlackBoxRuntime._unwrap_node_output(value), the method looked up for each value.
Ref unwrapped(PyObject* globals, PyObject* value) {
    Ref unwrap = runtime_method(globals, names._unwrap_node_output);
    return call_function(unwrap.get(), unwrap_node_output_decl, {value});
}

// Each element of `elements` unwrapped, in order.
Ref unwrapped_elements(PyObject* globals, PyObject* elements) {
    if (PyTuple_CheckExact(elements)) {
        // An exact tuple cannot change while its elements are unwrapped.
        // The tuple is made only once every element is, so host code never meets a part-made one.
        const Py_ssize_t count = PyTuple_GET_SIZE(elements);
        // A few outputs are held on the stack, more in a vector.
        constexpr Py_ssize_t kInline = 4;
        Ref inline_values[kInline];
        std::vector<Ref> more_values;
        Ref* unwrapped_values = inline_values;
        if (count > kInline) {
            more_values.resize(static_cast<std::size_t>(count));
            unwrapped_values = more_values.data();
        }
        for (Py_ssize_t i = 0; i < count; ++i) unwrapped_values[i] = unwrapped(globals, PyTuple_GET_ITEM(elements, i));
        Ref outputs = Ref::own(PyTuple_New(count));
        for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(outputs.get(), i, unwrapped_values[i].release());
        return outputs;
    }
    Ref outputs = Ref::own(PyList_New(0));
    for_each(elements, [&](const Ref& element) {
        Ref output = unwrapped(globals, element.get());
        check(PyList_Append(outputs.get(), output.get()));
    });
    return Ref::own(PyList_AsTuple(outputs.get()));
}

}  // namespace

Ref blocked_outputs(PyObject* node_cls, PyObject* blocker) {
    Ref return_types = getattr(node_cls, names.RETURN_TYPES);
    const Py_ssize_t count = length(return_types.get());
    Ref outputs = Ref::own(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(outputs.get(), i, Py_NewRef(blocker));
    return outputs;
}

Ref node_outputs(PyObject* globals, PyObject* node_cls, PyObject* node_id, PyObject* class_type, PyObject* result) {
    runtime::NodeResult read = runtime::read_node_result(globals, result, node_id, class_type);
    switch (read.shape) {
        case runtime::ResultShape::Elements: return unwrapped_elements(globals, read.value.get());
        case runtime::ResultShape::Blocked: return blocked_outputs(node_cls, read.value.get());
        case runtime::ResultShape::One: break;
    }
    Ref output = unwrapped(globals, read.value.get());
    return Ref::own(PyTuple_Pack(1, output.get()));
}

static Ref unwrap_node_output_body(PyObject* value) {
    Ref current = Ref::borrow(value);
    for (int level = 0; level < kMaxUnwrapLevels; ++level) {
        if (current.get() == Py_None) return current;
        if (!is_output_wrapper(current.get())) return current;
        Ref taken = wrapped_value(current.get());
        // A wrapper that holds nothing usable (or holds None) stands for itself.
        if (!taken || taken.get() == Py_None) return current;
        current = std::move(taken);
    }
    return current;
}

constinit const FunctionDecl unwrap_node_output_decl = declare<unwrap_node_output_body>(
    kRuntimeScope, "_unwrap_node_output", {{"value", ParamType::Any}}, ResultType::Any);

static Ref normalize_output_index_body(PyObject* node_outputs, PyObject* out_index) {
    Ref count = from_size(PyTuple_GET_SIZE(node_outputs));
    return normalize_index(out_index, count.get(), runtime::messages::output_index_out_of_range);
}

constinit const FunctionDecl normalize_output_index_decl = declare<normalize_output_index_body>(
    kRuntimeScope, "_normalize_output_index", {{"node_outputs", ParamType::Tuple}, {"out_index", ParamType::Int}},
    ResultType::Int);

static Ref normalize_declared_output_index_body(PyObject* out_index, PyObject* declared_count) {
    return normalize_index(out_index, declared_count, runtime::messages::output_index_out_of_declared_range);
}

constinit const FunctionDecl normalize_declared_output_index_decl = declare<normalize_declared_output_index_body>(
    kRuntimeScope, "_normalize_declared_output_index",
    {{"out_index", ParamType::Int}, {"declared_count", ParamType::Int}}, ResultType::Int);

}  // namespace quorvel::full
