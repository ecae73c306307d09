/*
 * Keeps one lookup's result with its dict, name and dict version, and gives it back only while
 * both are the same objects and the version matches.
 */
#include "fast/remembered_global.hpp"

#include "module/compat.hpp"

namespace quorvel::fast {
namespace {

bool keys_all_exact_str(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

}  // namespace

std::optional<Ref> RememberedGlobal::recall(PyObject* globals, PyObject* name) const {
    if (!value_ || globals_.get() != globals || name_.get() != name) return std::nullopt;
    if (compat::dict_version(globals) != version_) return std::nullopt;
    return value_;
}

bool RememberedGlobal::remember(PyObject* globals, PyObject* name, const Ref& value) {
    // An empty value_ alone makes recall miss, though the earlier globals_ and name_ may stay
    // held.
    value_ = Ref();
    if (!PyDict_CheckExact(globals) || !keys_all_exact_str(globals)) return false;
    // Holding both objects keeps their addresses from being reused, which recall's pointer
    // comparisons rely on.
    globals_ = Ref::borrow(globals);
    name_ = Ref::borrow(name);
    version_ = compat::dict_version(globals);
    value_ = value;
    return true;
}

}  // namespace quorvel::fast
