// A node's result as the host reads it, the same way in both builds: result dicts, node output
// objects, blockers and awaitables, the classes known by their names, as the host knows them.
// What each build then makes of the outputs (unwrapped or as returned, a blocker per declared
// output or for every index) is its own.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::runtime {

// Whether a class of cls.__mro__ is named `name` (an exact str), answered without asking
// where no code could run: a class whose metaclass is exactly `type` has bases whose metaclass
// is `type` too, and their `__name__` is type's own (a heap type's name when an exact str, a
// static type's C name after its last dot). Empty where the classes must be asked.
std::optional<bool> plain_mro_has_class_named(PyObject* cls, PyObject* name);

// Whether a class whose `__name__` equals `name` is in `type(value).__mro__`.
bool type_has_class_named(PyObject* value, PyObject* name);

// A blocker: a class named "ExecutionBlocker" in its type's `__mro__`.
bool is_blocker(PyObject* value);

// What a result gives the node's outputs.
enum class ResultShape {
    Elements,  // each element of `value` (a tuple, list or other iterable) is one output
    One,       // `value` is the one output
    Blocked,   // every declared output is the blocker `value`
};

struct NodeResult {
    ResultShape shape;
    Ref value;
};

// An awaitable (a coroutine, or an object with `__await__`) refused as an inner node's result
// is, naming `node_id` and `class_type`, a coroutine closed first so that it leaves no "never
// awaited" warning behind; anything else passes.
void refuse_awaitable(PyObject* result, PyObject* node_id, PyObject* class_type);

// The host's reading of a node function's result, in the host's order:
// - a dict (a subclass included): with "expand", refused; with "result", its value (a blocker
//   there: Blocked; a tuple or list: its elements; anything else: one output); with neither,
//   no outputs;
// - a node output object (a class named "_NodeOutputInternal" in its type's `__mro__`, or one
//   named "NodeOutput" with an `args` that is an exact tuple): `args` read, then `expand` (not
//   None: refused), then, for non-empty `args`, `block_execution` (not None: Blocked, by a new
//   comfy_execution.graph_utils.ExecutionBlocker of that message); else the elements of `args`;
// - a blocker: Blocked;
// - an awaitable: refused (refuse_awaitable);
// - a tuple or list (subclasses included): its elements; any other value: one output.
// Refusals are the ValueErrors that name `node_id` and `class_type`.
NodeResult read_node_result(PyObject* globals, PyObject* result, PyObject* node_id, PyObject* class_type);

}  // namespace quorvel::runtime
