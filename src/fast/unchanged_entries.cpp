#include "fast/unchanged_entries.hpp"

#include <algorithm>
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
std::optional<PyObject*> entry(PyObject* dict, PyObject* name, Read*& held, int64_t interpreter) {
    held = nullptr;
    if (!PyDict_CheckExact(dict) || !PyUnicode_CheckExact(name)) return std::nullopt;
    const uint64_t version = compat::dict_version(dict);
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

// The last gets of a few names in one dict at its version then, and what they found (borrowed:
// the dict holds each for as long as it keeps that version). A runner reads two such lists per
// node (the hidden context's unique id, then its other four values), each in a place of its own.
constexpr std::size_t kMaxGets = 8;
struct Gets {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    int64_t interpreter = -1;
    std::size_t count = 0;
    std::array<PyObject*, kMaxGets> names{};
    std::array<PyObject*, kMaxGets> found{};
};
std::array<Gets, 4> gets;
std::size_t next_gets_replaced = 0;

bool same_names(const Gets& kept, PyObject* const* names, std::size_t count) {
    return kept.count == count && std::equal(names, names + count, kept.names.begin());
}

}  // namespace

bool unchanged_gets(PyObject* dict, PyObject* const* names, std::size_t count, PyObject** found) {
    return unchanged_gets(dict, names, count, found, compat::running_interpreter());
}

bool unchanged_gets(PyObject* dict, PyObject* const* names, std::size_t count, PyObject** found, int64_t interpreter) {
    if (!PyDict_CheckExact(dict) || count > kMaxGets) return false;
    const uint64_t version = compat::dict_version(dict);
    Gets* slot = nullptr;
    for (Gets& kept : gets) {
        if (kept.dict != dict || kept.interpreter != interpreter || !same_names(kept, names, count)) continue;
        if (kept.version == version) {
            std::copy_n(kept.found.begin(), kept.count, found);
            return true;
        }
        slot = &kept;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!PyUnicode_CheckExact(names[i])) return false;
    }
    if (!keyed_by_exact_strs(dict)) return false;
    Gets read{dict, version, interpreter, count};
    for (std::size_t index = 0; index < count; ++index) {
        PyObject* name = names[index];
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value == nullptr) {
            // With only exact str keys the lookup raises nothing; a pending error is the gets' to meet.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            value = Py_None;
        }
        read.names[index] = name;
        read.found[index] = value;
    }
    if (slot == nullptr) {
        slot = &gets[next_gets_replaced];
        next_gets_replaced = (next_gets_replaced + 1) % gets.size();
    }
    *slot = read;
    std::copy_n(read.found.begin(), read.count, found);
    return true;
}

std::optional<PyObject*> unchanged_entry(PyObject* dict, PyObject* name) {
    return unchanged_entry(dict, name, compat::running_interpreter());
}

std::optional<PyObject*> unchanged_entry(PyObject* dict, PyObject* name, int64_t interpreter) {
    Read* held;
    return entry(dict, name, held, interpreter);
}

std::optional<Ref> module_attribute(PyObject* module, PyObject* name) {
    return module_attribute(module, name, compat::running_interpreter());
}

std::optional<Ref> module_attribute(PyObject* module, PyObject* name, int64_t interpreter) {
    if (!Py_IS_TYPE(module, &PyModule_Type) || !PyUnicode_CheckExact(name)) return std::nullopt;
    PyObject* namespace_ = PyModule_GetDict(module);
    if (namespace_ == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    Read* held;
    std::optional<PyObject*> found = entry(namespace_, name, held, interpreter);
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
