// How the host treats a node class around its function: schema classes, the inputs a
// declaration names (lazy ones marked), a check_lazy_status that counts, the list flags, and
// the interrupt check before each call.
#pragma once
#include <Python.h>

#include <cstdint>

#include "module/ref.hpp"

namespace quorvel::full {

// A schema class: a class named "_ComfyNodeInternal" in node_cls.__mro__ (a node class
// without `__mro__` is none).
bool is_schema_class(PyObject* node_cls);

// Whether node_cls has a check_lazy_status the host would call: for a schema class, one in
// the namespace (`__dict__`) of a class of its MRO before the one named "ComfyNode" (the
// placeholder every schema class inherits does not count); for any other class,
// hasattr(node_cls, "check_lazy_status").
bool has_check_lazy_status(PyObject* node_cls, bool schema_class);

// The inputs a declaration (an INPUT_TYPES() result) names in its "required" and then its
// "optional" section, each taken with get and walked when it is a dict (a subclass included),
// as _extract_expected_input_types walks them: an exact dict from str(name) to True where the
// input's options (the second element of a list or tuple spec, when a dict) hold a true
// "lazy", False otherwise; an input in both sections keeps its "optional" entry. Empty when
// `declaration` is null or reading it raises an Exception (nothing outside that class is
// absorbed). Unless `whole`, the map holds the inputs from the first lazy one on (an input
// it lacks is not lazy), and is null where none is lazy.
Ref declared_inputs(PyObject* declaration, bool whole);

// nodes.before_node_execution(), looked up at each call, when the module has it and it is
// callable: the host's interrupt check, whose exception propagates.
void before_node_execution(PyObject* nodes);
// The same, where the caller knows the running interpreter's id.
void before_node_execution(PyObject* nodes, int64_t interpreter);

// bool(getattr(node_obj, "INPUT_IS_LIST", False))
bool input_is_list(PyObject* node_obj);

// tuple(bool(flag) for flag, _ in zip(node_cls.OUTPUT_IS_LIST, outputs)) (`outputs` an exact
// tuple), or null when the class has no OUTPUT_IS_LIST, it is None, or no flag is true.
Ref output_list_flags(PyObject* node_cls, PyObject* outputs);

}  // namespace quorvel::full
