#include "full/node_arguments.hpp"

namespace quorvel::full {

bool NodeArguments::single_entry_named(PyObject* name) const {
    PyObject* held = name_.get();
    // An exact str's hash is computed once and kept by the str; two strs that differ in it differ.
    return held == name || (PyObject_Hash(held) == PyObject_Hash(name) && PyUnicode_Compare(held, name) == 0);
}

Ref NodeArguments::as_dict() const {
    Ref dict = new_dict();
    if (name_) setitem(dict.get(), name_.get(), value_.get());
    return dict;
}

void NodeArguments::set(PyObject* name, PyObject* value) {
    if (!dict_ && PyUnicode_CheckExact(name)) {
        if (!name_) {
            name_ = Ref::borrow(name);
            value_ = Ref::borrow(value);
            return;
        }
        if (single_entry_named(name)) {
            value_ = Ref::borrow(value);
            return;
        }
    }
    if (!dict_) {
        dict_ = as_dict();
        name_ = Ref();
        value_ = Ref();
    }
    setitem(dict_.get(), name, value);
}

bool NodeArguments::contains(PyObject* name) const {
    if (dict_) return quorvel::contains(dict_.get(), name);
    if (PyUnicode_CheckExact(name)) return name_ && single_entry_named(name);
    // A name whose hash or comparison may run code (or fail, even against no entry) asks a dict
    // of the same entries.
    Ref dict = as_dict();
    return quorvel::contains(dict.get(), name);
}

}  // namespace quorvel::full
