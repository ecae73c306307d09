// A node class's attribute, read as getattr reads it.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::full {

// getattr(node_cls, name) with AttributeError as null.
Ref class_attribute_or_null(PyObject* node_cls, PyObject* name);

}  // namespace quorvel::full
