// A node's result as the host reads it, the same way in both builds: node output objects,
// blockers and awaitables, all known by the names of their classes, as the host knows them.
#pragma once
#include <Python.h>

namespace quorvel::runtime {

// Whether a class whose `__name__` equals `name` is in `type(value).__mro__`.
bool type_has_class_named(PyObject* value, PyObject* name);

// A blocker: a class named "ExecutionBlocker" in its type's `__mro__`.
bool is_blocker(PyObject* value);

}  // namespace quorvel::runtime
