// An attribute of a class that has not changed since it was last read, answered from what that
// read found: the interpreter gives a class a new version whenever it or a base changes.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// cls.<name> as type's attribute lookup gives it, for a class whose metaclass is exactly `type`
// and a name (an exact str) that no class of `type`'s own MRO has: the first class of cls's MRO
// whose namespace has the name gives the object, asked for its value as type's lookup asks a
// descriptor (or the object itself when it is none). Where the class and `type` have the
// versions they had at an earlier read of the name, the object that read found is taken
// without walking the MRO again. Empty when the shortcut cannot answer (a metaclass of its
// own, no version, the name on `type`, not found, or a namespace key that raised when
// compared), and getattr decides. Raises what the descriptor raises.
std::optional<Ref> unchanged_class_attribute(PyObject* cls, PyObject* name);

// <class_name>.<name>, the class a global of `globals` (an exact dict), as
// unchanged_class_attribute(globals[class_name], name) gives it; where the globals, the class
// and `type` have the versions they had at an earlier read, the object that read found is taken
// at once. Empty where either shortcut cannot answer (the global missing from `globals`
// included), and the lookups decide.
std::optional<Ref> unchanged_global_class_attribute(PyObject* globals, PyObject* class_name, PyObject* name);
// The same, where the caller knows the running interpreter's id.
std::optional<Ref> unchanged_global_class_attribute(PyObject* globals, PyObject* class_name, PyObject* name,
                                                    int64_t interpreter);

}  // namespace quorvel::fast
