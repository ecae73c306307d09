/*
 * Sorts whatever an inner node returned into a blocked result, a set of elements or one single
 * value, and raises ValueError for expansions and awaitables. read_node_result tries the forms in
 * a fixed order: dict, output wrapper, blocker, awaitable, then tuple or list. Wrappers and
 * blockers are recognised by class name along the type's MRO, so their classes need not be
 * imported for the test. That walk reads type structures directly where it can and falls back to
 * ordinary attribute access where it cannot.
 */
#include "runtime/node_results.hpp"

#include <cstring>

#include "host/host.hpp"
#include "module/errors.hpp"
#include "module/fast_paths.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"

namespace quorvel::runtime {
namespace {

// The names the type's MRO was searched for, found or not.
struct OutputClassNames {
    // Once this is set the walk stops, so node_output says nothing reliable beside it.
    bool node_output_internal = false;
    bool node_output = false;
};

// One walk of type(value).__mro__, comparing each class's `__name__` with both names.
OutputClassNames output_class_names(PyObject* value) {
    OutputClassNames found;
    if (is_plain_builtin(value)) return found;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    std::optional<bool> internal = plain_mro_has_class_named(type, names._NodeOutputInternal);
    if (internal) {
        found.node_output_internal = *internal;
        // Reading the optional unchecked relies on the first search: its false means the whole MRO
        // was walked without a nullopt, and the second search walks the same classes.
        if (!*internal) found.node_output = *plain_mro_has_class_named(type, names.NodeOutput);
        return found;
    }
    Ref mro = getattr(reinterpret_cast<PyObject*>(Py_TYPE(value)), names.dunder_mro);
    Ref iterator = iter(mro.get());
    while (Ref cls = next(iterator.get())) {
        Ref class_name = getattr(cls.get(), names.dunder_name);
        if (compare(class_name.get(), names._NodeOutputInternal, Py_EQ)) {
            found.node_output_internal = true;
            return found;
        }
        // The walk goes on after this match, because a _NodeOutputInternal further along takes
        // precedence.
        if (!found.node_output && compare(class_name.get(), names.NodeOutput, Py_EQ)) found.node_output = true;
    }
    return found;
}

// The `args` of a node output object, or null when `value` is none.
Ref node_output_args(PyObject* value) {
    // The internal class is trusted to have args, and a missing one raises. A class merely named
    // NodeOutput counts only if its args is an exact tuple; otherwise null sends the object on as
    // an ordinary value.
    const OutputClassNames found = output_class_names(value);
    if (found.node_output_internal) return getattr(value, names.args);
    if (!found.node_output) return Ref();
    // Any other "NodeOutput" is an output wrapper, unwrapped as one.
    Ref args = getattr_or_null(value, names.args);
    if (args && PyTuple_CheckExact(args.get())) return args;
    return Ref();
}

[[noreturn]] void refuse(Ref (*message)(PyObject*, PyObject*), PyObject* node_id, PyObject* class_type) {
    raise(PyExc_ValueError, message(node_id, class_type));
}

NodeResult read_result_dict(PyObject* result, PyObject* node_id, PyObject* class_type) {
    // The key alone is enough to refuse, even with None as its value. A dict without a result,
    // such as one holding only "ui", yields zero elements.
    if (contains(result, names.expand)) refuse(messages::node_result_expansion, node_id, class_type);
    if (!contains(result, names.result)) return {ResultShape::Elements, Ref::own(PyTuple_New(0))};
    Ref value = getitem(result, names.result);
    if (is_blocker(value.get())) return {ResultShape::Blocked, std::move(value)};
    if (isinstance(value.get(), &PyTuple_Type) || isinstance(value.get(), &PyList_Type))
        return {ResultShape::Elements, std::move(value)};
    return {ResultShape::One, std::move(value)};
}

NodeResult read_node_output(PyObject* globals, PyObject* output, Ref args, PyObject* node_id, PyObject* class_type) {
    Ref expand = getattr(output, names.expand);
    // Here None means no expansion, unlike in a dict, where the key's presence decides. This comes
    // before the empty-args exit, so an expansion without args is still refused.
    if (expand.get() != Py_None) refuse(messages::node_result_expansion, node_id, class_type);
    // Empty args are no outputs, whatever block_execution says.
    if (length(args.get()) == 0) return {ResultShape::Elements, std::move(args)};
    Ref message = getattr(output, names.block_execution);
    if (message.get() == Py_None) return {ResultShape::Elements, std::move(args)};
    Ref execution_blocker = host::import_execution_blocker(globals);
    // The wrapper carries only the message, so a blocker object is built from it to give Blocked
    // results one form.
    return {ResultShape::Blocked, call(execution_blocker.get(), {message.get()})};
}

bool is_awaitable(PyObject* result) {
    if (PyCoro_CheckExact(result)) return true;
    return !is_plain_builtin(result) && hasattr(result, names.dunder_await);
}

}  // namespace

// Answers true or false only when the names can be read without running Python code; nullopt asks
// the caller to take the slow walk. A metaclass other than type could supply its own __mro__ or
// __name__, hence the exact checks on the class and on each base.
std::optional<bool> plain_mro_has_class_named(PyObject* cls, PyObject* name) {
    if (!kFastPaths || !Py_IS_TYPE(cls, &PyType_Type)) return std::nullopt;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return std::nullopt;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!Py_IS_TYPE(base, &PyType_Type)) return std::nullopt;
        auto* type = reinterpret_cast<PyTypeObject*>(base);
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
            PyObject* heap_name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
            if (!PyUnicode_CheckExact(heap_name)) return std::nullopt;
            if (PyUnicode_Compare(heap_name, name) == 0) return true;
        } else {
            // A static type's tp_name may include its module: "collections.OrderedDict" is
            // compared as "OrderedDict".
            const char* dot = std::strrchr(type->tp_name, '.');
            if (PyUnicode_CompareWithASCIIString(name, dot ? dot + 1 : type->tp_name) == 0) return true;
        }
    }
    return false;
}

bool type_has_class_named(PyObject* value, PyObject* name) {
    // The plain built-in types' MROs hold only built-in classes, none of the names asked for.
    if (is_plain_builtin(value)) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    if (std::optional<bool> named = plain_mro_has_class_named(type, name)) return *named;
    Ref mro = getattr(reinterpret_cast<PyObject*>(Py_TYPE(value)), names.dunder_mro);
    Ref iterator = iter(mro.get());
    while (Ref cls = next(iterator.get())) {
        Ref class_name = getattr(cls.get(), names.dunder_name);
        if (compare(class_name.get(), name, Py_EQ)) return true;
    }
    return false;
}

bool is_blocker(PyObject* value) { return type_has_class_named(value, names.ExecutionBlocker); }

void refuse_awaitable(PyObject* result, PyObject* node_id, PyObject* class_type) {
    if (!is_awaitable(result)) return;
    // Closing a coroutine that will not run keeps Python from warning that it was never awaited.
    if (PyCoro_CheckExact(result)) call_method(result, names.close);
    refuse(messages::node_result_awaitable, node_id, class_type);
}

NodeResult read_node_result(PyObject* globals, PyObject* result, PyObject* node_id, PyObject* class_type) {
    if (isinstance(result, &PyDict_Type)) return read_result_dict(result, node_id, class_type);
    // A null here is not an error: the object falls through to the tests below, and may end as
    // One.
    if (Ref args = node_output_args(result))
        return read_node_output(globals, result, std::move(args), node_id, class_type);
    if (is_blocker(result)) return {ResultShape::Blocked, Ref::borrow(result)};
    // Has to precede the shape tests, or a coroutine would be passed on as a single value.
    refuse_awaitable(result, node_id, class_type);
    if (isinstance(result, &PyTuple_Type) || isinstance(result, &PyList_Type))
        return {ResultShape::Elements, Ref::borrow(result)};
    return {ResultShape::One, Ref::borrow(result)};
}

}  // namespace quorvel::runtime
