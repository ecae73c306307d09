// A new namespace's attributes stored as the generic attribute store stores them, without the
// type lookup before each store where no class can take the names.
#pragma once
#include <Python.h>

#include <initializer_list>

namespace quorvel::fast {

// setattr(obj, names[i], values[i]) for each i in turn, stored in obj's own __dict__ as
// PyObject_GenericSetAttr stores them, for an object whose type sets attributes that way and
// whose metaclass is exactly `type`, when no class of its MRO has any of the names (exact strs
// that `type` lacks: no descriptor can take them) and every key of its __dict__ (an exact
// dict) is an exact str (the stores compare no key by running code). What the type's classes
// hold is checked once per version of the type: the interpreter gives a type a new version tag
// whenever it or a base changes. False when the shortcut cannot answer, nothing set, and
// setattr decides; raises what a store raises (no memory).
bool set_new_attributes(PyObject* obj, std::initializer_list<PyObject*> names, std::initializer_list<PyObject*> values);

}  // namespace quorvel::fast
