// A node class's attribute as type's own lookup finds it, without asking the class where
// the answer cannot differ.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// node_cls.<name> by the interpreter's own type lookup, for a name that `type` itself lacks and
// a class whose metaclass is exactly `type`: getattr then gives the value the lookup finds when
// it is no descriptor, and "no such attribute" when it finds none. Three answers:
//   a value       what getattr returns;
//   null inside   no such attribute (hasattr would say False);
//   empty         the shortcut cannot answer, and hasattr and getattr decide: a metaclass of
//                 its own, a descriptor found (its __get__ decides), or an error the lookup left
//                 pending (none that the module is built for does: compat.hpp).
// The lookup runs no Python code but the comparison of a namespace key that hashes as the name
// does, which it makes once per read (where the slow path of `hidden`, hasattr then getattr,
// makes it twice).
std::optional<Ref> class_attribute(PyObject* node_cls, PyObject* name);

}  // namespace quorvel::fast
