// An instance's attribute as the generic attribute lookup finds it, without the AttributeError
// that lookup raises and clears for a missing name where the answer cannot differ.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// obj.<name> (an exact str that `type` itself lacks) as PyObject_GenericGetAttr finds it, for
// an object whose type looks attributes up that way and whose metaclass is exactly `type`,
// when no class of its MRO has the name (no descriptor can answer) and every key of its own
// __dict__ is an exact str (the lookup there compares no key by running code): the value its
// __dict__ holds under the name, or null inside for "no such attribute". Empty when the
// shortcut cannot answer, and getattr decides. The instance's __dict__ may be made from its
// inline values on the way, as reading obj.__dict__ makes it. Before 3.13 only: from then on
// the interpreter's own getattr with a default answers a missing name without raising.
std::optional<Ref> instance_attribute(PyObject* obj, PyObject* name);

}  // namespace quorvel::fast
