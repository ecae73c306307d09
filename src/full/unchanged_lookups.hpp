// A global and a module's attribute, read as Python reads them at each use.
#pragma once
#include <Python.h>

#include <cstdint>

#include "module/ref.hpp"

namespace quorvel::full {

// The global `name` as a function of the module finds it: its namespace, then the built-ins;
// NameError when neither has it.
Ref global_value(PyObject* globals, PyObject* name);
Ref global_value(PyObject* globals, PyObject* name, int64_t interpreter);

// getattr(o, name), for a module or any other object.
Ref module_attribute(PyObject* o, PyObject* name);
Ref module_attribute(PyObject* o, PyObject* name, int64_t interpreter);

// getattr(o, name) with AttributeError as null.
Ref module_attribute_or_null(PyObject* o, PyObject* name);
// Each also where the caller knows the running interpreter's id (CallContext::interpreter).
Ref module_attribute_or_null(PyObject* o, PyObject* name, int64_t interpreter);

}  // namespace quorvel::full
