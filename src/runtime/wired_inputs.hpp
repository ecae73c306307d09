// The external-input map as both builds make it: the values wired into the black box, keyed
// by the exposed inputs that name them, in the order of "exposed_inputs".
#pragma once
#include <Python.h>

#include "module/names.hpp"
#include "module/pyops.hpp"
#include "module/ref.hpp"

namespace quorvel::runtime {

// payload.get("exposed_inputs", []): any iterable of entries.
inline Ref read_exposed_inputs(PyObject* payload) {
    Ref empty = Ref::own(PyList_New(0));
    return mapping_get(payload, names.exposed_inputs, empty.get());
}

// For each entry whose get("name") is a str (a subclass included) and a key of `kwargs`:
// map[name] = value_for(name). Entries of any other name are skipped.
template <class ValueFor>
Ref wired_input_map(PyObject* payload, PyObject* kwargs, ValueFor&& value_for) {
    Ref map = new_dict();
    Ref entries = read_exposed_inputs(payload);
    for_each(entries.get(), [&](const Ref& entry) {
        Ref name = mapping_get(entry.get(), names.name);
        if (!isinstance(name.get(), &PyUnicode_Type) || !contains(kwargs, name.get())) return;
        Ref value = value_for(name.get());
        setitem(map.get(), name.get(), value.get());
    });
    return map;
}

}  // namespace quorvel::runtime
