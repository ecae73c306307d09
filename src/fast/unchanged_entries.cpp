#include "fast/unchanged_entries.hpp"

#include <array>
#include <cstdint>

#include "fast/exact_str_keys.hpp"
#include "module/compat.hpp"

namespace quorvel::fast {
namespace {

// One earlier read: the dict at its version then, the name, and the object found (borrowed:
// the dict holds it for as long as it keeps that version).
struct Read {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    PyObject* name = nullptr;
    PyObject* found = nullptr;
    bool no_module_type_attribute = false;  // the module type has no attribute of that name
    // The interpreter that made the read: a dict's version is unique only among its own dicts.
    int64_t interpreter = -1;
};

// The last reads of a few names (the runner reads six pairs of namespace and name for every
// node), each pair in one place, the oldest replaced first; interpreter facts, not call state:
// the GIL orders every use.
constexpr std::size_t kReads = 16;
std::array<Read, kReads> reads;
std::size_t next_replaced = 0;

Read& slot_for(PyObject* dict, PyObject* name, int64_t interpreter) {
    for (Read& read : reads) {
        if (read.name == name && read.dict == dict && read.interpreter == interpreter) return read;
    }
    Read& replaced = reads[next_replaced];
    next_replaced = (next_replaced + 1) % kReads;
    replaced = Read{};
    return replaced;
}

// unchanged_entry, with the place that holds the read (null when there is none).
std::optional<PyObject*> entry(PyObject* dict, PyObject* name, Read*& held) {
    held = nullptr;
    if (!PyDict_CheckExact(dict) || !PyUnicode_CheckExact(name)) return std::nullopt;
    const uint64_t version = compat::dict_version(dict);
    const int64_t interpreter = compat::running_interpreter();
    Read& read = slot_for(dict, name, interpreter);
    if (read.dict == dict && read.name == name && read.interpreter == interpreter && read.version == version) {
        held = &read;
        return read.found;
    }
    read = Read{};
    if (!keyed_by_exact_strs(dict)) return std::nullopt;
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found == nullptr) {
        // With only exact str keys the lookup raises nothing; a pending error is getattr's to meet.
        PyErr_Clear();
        return std::nullopt;
    }
    read = Read{dict, version, name, found, false, interpreter};
    held = &read;
    return found;
}

}  // namespace

std::optional<PyObject*> unchanged_entry(PyObject* dict, PyObject* name) {
    Read* held;
    return entry(dict, name, held);
}

std::optional<Ref> module_attribute(PyObject* module, PyObject* name) {
    if (!Py_IS_TYPE(module, &PyModule_Type) || !PyUnicode_CheckExact(name)) return std::nullopt;
    PyObject* namespace_ = PyModule_GetDict(module);
    if (namespace_ == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    Read* held;
    std::optional<PyObject*> found = entry(namespace_, name, held);
    if (!found) return std::nullopt;
    // The module type's attribute of that name would come first. Built-in types cannot be
    // changed: once the name is known to be none of theirs (a lookup of an exact str in their
    // namespaces runs no code), it stays so for as long as the read is remembered.
    if (held->no_module_type_attribute) return Ref::borrow(*found);
    Ref on_type = Ref::steal(compat::type_lookup(&PyModule_Type, name));
    if (on_type || PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    held->no_module_type_attribute = true;
    return Ref::borrow(*found);
}

}  // namespace quorvel::fast
