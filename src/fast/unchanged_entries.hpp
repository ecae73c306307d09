// A namespace's entry answered from an earlier read of it while the namespace has not changed:
// the interpreter gives a dict a new version, unique among all dicts, at each change.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// dict[name] (borrowed) for an exact dict keyed only by exact strs (a lookup in it runs no
// code) and an exact str name. Where the dict has the version it had at an earlier read of the
// name, that read's object is taken without a lookup. Empty when the shortcut cannot answer:
// no such entry, another kind of dict or name, or a key that is no exact str.
std::optional<PyObject*> unchanged_entry(PyObject* dict, PyObject* name);
// The same, where the caller knows the running interpreter's id.
std::optional<PyObject*> unchanged_entry(PyObject* dict, PyObject* name, int64_t interpreter);

// module.<name> for an object whose type is exactly the module type, when its namespace holds
// the name (and the module type, which nothing can change, has no attribute of that name: the
// namespace's entry is then what getattr returns). Empty otherwise, and getattr decides.
std::optional<Ref> module_attribute(PyObject* module, PyObject* name);
// The same, where the caller knows the running interpreter's id.
std::optional<Ref> module_attribute(PyObject* module, PyObject* name, int64_t interpreter);

// dict.get(name) for each of the `count` `names` (exact strs, at most eight) in turn, borrowed
// into `found` (None for an absent name), for an exact dict keyed only by exact strs: then no get
// runs code. Where the dict has the version it had at the last such read of the same names,
// that read's objects are taken without a lookup. False when the shortcut cannot answer,
// nothing found, and the gets decide.
bool unchanged_gets(PyObject* dict, PyObject* const* names, std::size_t count, PyObject** found);
// The same, where the caller knows the running interpreter's id.
bool unchanged_gets(PyObject* dict, PyObject* const* names, std::size_t count, PyObject** found, int64_t interpreter);

}  // namespace quorvel::fast
