// A node class's attribute as type's own lookup finds it, without asking the class where
// the answer cannot differ.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// node_cls.<name> as type's own attribute lookup finds it, running no Python code but what that
// lookup runs (the comparison of a namespace key that hashes as the name does), for a name
// that `type` itself lacks: for a class whose metaclass is exactly `type`, the first class of
// its MRO whose namespace has the name gives the value, and a value that is no descriptor is
// what getattr returns. Null inside for "no such attribute"; empty when the shortcut cannot
// answer (a metaclass of its own, a descriptor found, or a namespace key that raised when
// compared), and hasattr and getattr decide.
std::optional<Ref> class_attribute(PyObject* node_cls, PyObject* name);

}  // namespace quorvel::fast
