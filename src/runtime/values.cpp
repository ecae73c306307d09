// _unwrap_node_output, _resolve_value, _normalize_output_index and
// _normalize_declared_output_index.
#include "runtime/values.hpp"

#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/messages.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::runtime {
namespace {

// Wrappers nested deeper than this come back still wrapped.
constexpr int kMaxUnwrapLevels = 6;

// The attributes an output wrapper may carry its value in, tried in this order.
PyObject* Names::* const kWrapperAttributes[] = {
    &Names::value, &Names::data, &Names::output, &Names::result, &Names::item,
};

// The value a wrapper carries: the first wrapper attribute that exists and is not callable
// (read twice, once to test and once to take it), or null when there is none.
Ref wrapped_value(PyObject* wrapper) {
    for (PyObject* Names::*attribute : kWrapperAttributes) {
        PyObject* name = names.*attribute;
        if (!hasattr(wrapper, name)) continue;
        Ref candidate = getattr(wrapper, name);
        if (!PyCallable_Check(candidate.get())) return candidate;
    }
    return Ref();
}

bool is_output_wrapper(PyObject* value) {
    Ref cls = getattr(value, names.dunder_class);
    Ref class_name = getattr(cls.get(), names.dunder_name);
    return compare(class_name.get(), names.NodeOutput, Py_EQ);
}

Ref unwrap_node_output_body(const Call& call) {
    Ref current = Ref::borrow(call.arg(0));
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

// An external-input marker: the wired value it names, unwrapped (None when nothing is wired).
[[gnu::noinline]] Ref marker_value(PyObject* globals, PyObject* value, PyObject* external_inputs) {
    Ref unwrap = lookup_runtime_method(globals, names._unwrap_node_output);
    Ref input_name = getitem(value, names.external_input_marker);
    Ref wired = mapping_get(external_inputs, input_name.get());
    return quorvel::call(unwrap.get(), {wired.get()});
}

// A link's source node id (str of its first element), after its output index (the second,
// into `ref_output`) has passed the checks made before the source node runs.
[[gnu::noinline]] Ref checked_link(PyObject* value, Ref& ref_output) {
    Ref ref_id = getitem(value, Py_ssize_t{0});
    ref_output = getitem(value, Py_ssize_t{1});
    ref_id = str(ref_id.get());
    if (!isinstance(ref_output.get(), &PyLong_Type))
        raise(PyExc_ValueError, messages::link_index_invalid(ref_id.get(), ref_output.get()));
    Ref zero = from_size(0);
    if (compare(ref_output.get(), zero.get(), Py_LT))
        raise(PyExc_ValueError, messages::link_index_negative(ref_id.get(), ref_output.get()));
    return ref_id;
}

// Output `ref_output` of a source node's outputs, under the single-output rule, unwrapped.
[[gnu::noinline]] Ref link_output(PyObject* globals, PyObject* node_outputs, PyObject* ref_output) {
    Ref normalize = lookup_runtime_method(globals, names._normalize_output_index);
    Ref out_index = quorvel::call(normalize.get(), {node_outputs, ref_output});
    Ref unwrap = lookup_runtime_method(globals, names._unwrap_node_output);
    Ref output = getitem(node_outputs, out_index.get());
    return quorvel::call(unwrap.get(), {output.get()});
}

// A link runs its source node from this frame, which so stays on the C stack for every level
// of nested node runs: the work before and after that call has frames of its own.
Ref resolve_value_body(const Call& call) {
    PyObject* value = call.arg(0);
    if (isinstance(value, &PyDict_Type) && contains(value, names.external_input_marker))
        return marker_value(call.globals(), value, call.arg(2));

    // Only a list of exactly two is a link; everything else is a literal.
    if (!isinstance(value, &PyList_Type) || length(value) != 2) return Ref::borrow(value);
    Ref ref_output;
    Ref ref_id = checked_link(value, ref_output);
    Ref node_outputs = quorvel::call(call.arg(1), {ref_id.get()});
    return link_output(call.globals(), node_outputs.get(), ref_output.get());
}

// An index below the count is used as it is; past the end of a single output it reads that
// output; anything else is out of range. Both are exact ints, compared without narrowing.
Ref normalize_index(PyObject* out_index, PyObject* count, Ref (*out_of_range)(PyObject*, PyObject*)) {
    if (compare(out_index, count, Py_LT)) return Ref::borrow(out_index);
    Ref zero = from_size(0);
    Ref one = from_size(1);
    if (compare(out_index, zero.get(), Py_GT) && compare(count, one.get(), Py_EQ)) return zero;
    raise(PyExc_ValueError, out_of_range(out_index, count));
}

Ref normalize_output_index_body(const Call& call) {
    Ref count = from_size(PyTuple_GET_SIZE(call.arg(0)));
    return normalize_index(call.arg(1), count.get(), messages::output_index_out_of_range);
}

Ref normalize_declared_output_index_body(const Call& call) {
    return normalize_index(call.arg(0), call.arg(1), messages::output_index_out_of_declared_range);
}

}  // namespace

const FunctionDecl unwrap_node_output_decl{"_unwrap_node_output", "BlackBoxRuntime._unwrap_node_output",
                                           {{"value", ParamType::Any}}, ResultType::Any, unwrap_node_output_body};

const FunctionDecl resolve_value_decl{
    "_resolve_value",
    "BlackBoxRuntime._resolve_value",
    {{"value", ParamType::Any}, {"execute_node", ParamType::Unannotated}, {"external_inputs", ParamType::Dict}},
    ResultType::Any,
    resolve_value_body};

const FunctionDecl normalize_output_index_decl{"_normalize_output_index",
                                               "BlackBoxRuntime._normalize_output_index",
                                               {{"node_outputs", ParamType::Tuple}, {"out_index", ParamType::Int}},
                                               ResultType::Int,
                                               normalize_output_index_body};

const FunctionDecl normalize_declared_output_index_decl{
    "_normalize_declared_output_index",
    "BlackBoxRuntime._normalize_declared_output_index",
    {{"out_index", ParamType::Int}, {"declared_count", ParamType::Int}},
    ResultType::Int,
    normalize_declared_output_index_body};

}  // namespace quorvel::runtime
