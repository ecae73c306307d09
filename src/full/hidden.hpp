// Hidden values: what an inner node finds on its class's `hidden` attribute while its function
// runs, and that attribute's scope, which ends on every exit of the call.
#pragma once
#include <Python.h>

#include <cstdint>
#include <utility>

#include "module/errors.hpp"
#include "module/ref.hpp"

namespace quorvel::full {

// A node's hidden values for one run of node `node_id`.
struct HiddenValues {
    // The namespace set as the class's `hidden`: prompt, unique_id, extra_pnginfo, dynprompt
    // and extra_data, in that order, then one attribute per hidden input that the class's
    // INPUT_TYPES() declares (a value the black box's own hidden context holds under that name
    // wins over the one its hidden type gives). Made by the module's `types.SimpleNamespace`,
    // or for a schema class by a subclass of it that answers None for names it was not given.
    Ref runtime;
    // str(hidden key) -> the value set under that name, in declaration order (an exact dict),
    // or null when the class declares no hidden input: the keyword arguments a classic class's
    // function receives besides its inputs.
    Ref by_name;
};

// `hidden_context` is an exact dict; `node_id` an exact str. For a schema class, a hidden type
// given as a one-element tuple is read by its element. `declaration` receives the INPUT_TYPES()
// result the hidden section was read from, null when reading it or its hidden section raised
// an Exception. `interpreter` is the running interpreter's id (CallContext::interpreter).
HiddenValues make_hidden_values(PyObject* globals, int64_t interpreter, PyObject* node_cls, PyObject* hidden_context,
                                PyObject* node_id, bool schema_class, Ref& declaration);

// What node_cls.hidden was before a call: whether the class had it (its own or inherited), and
// its value then.
struct SavedHiddenAttribute {
    bool had = false;
    Ref old;
};

// Saves node_cls.hidden, then sets it to `hidden_runtime`.
SavedHiddenAttribute set_hidden_attribute(PyObject* node_cls, PyObject* hidden_runtime);
// Puts the saved value back as the class's own attribute, or deletes the attribute when the
// class had none.
void restore_hidden_attribute(PyObject* node_cls, const SavedHiddenAttribute& saved);

// call() with node_cls.hidden set to `hidden_runtime` for its length, restored as a `finally`
// block restores: after a return or any exception (KeyboardInterrupt included), with that
// exception set aside meanwhile; an error of the restore replaces it and carries it as
// __context__.
template <class Call>
Ref with_hidden_attribute(PyObject* node_cls, PyObject* hidden_runtime, Call&& call) {
    SavedHiddenAttribute saved = set_hidden_attribute(node_cls, hidden_runtime);
    return with_finally(std::forward<Call>(call), [&] { restore_hidden_attribute(node_cls, saved); });
}

}  // namespace quorvel::full
