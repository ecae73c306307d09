// The keyword arguments a node run gathers for its node function, by name, in the order first
// given: a single entry held as its name and value while that name is an exact str, else a
// dict. Exact strs compare by their texts, as a dict compares them, with no code run on the
// way, so the entry stands for the one-entry dict until a second name, or a name that is no
// exact str (whose hash and comparison may run code), turns it into that dict. One entry, not
// more: the run's arguments stay on the C stack while its links run their source nodes.
#pragma once
#include <Python.h>

#include "module/pyops.hpp"
#include "module/ref.hpp"

namespace quorvel::full {

class NodeArguments {
public:
    // arguments[name] = value: an entry under an equal name keeps its place and takes the value.
    void set(PyObject* name, PyObject* value);
    // name in arguments, as the dict answers it.
    bool contains(PyObject* name) const;
    // The entries in order: body(name, value), as a dict's items are walked.
    template <typename Body>
    void for_each(Body&& body) const;
    // The dict that holds the entries, or null while they are at most the single entry.
    PyObject* dict() const { return dict_.get(); }

private:
    // Whether the single entry's name has the text of exact str `name`.
    bool single_entry_named(PyObject* name) const;
    // The entries as a new dict, in order.
    Ref as_dict() const;

    Ref name_;   // the single entry's name, an exact str; null when there is none or dict_ holds the entries
    Ref value_;  // the single entry's value
    Ref dict_;   // every entry, once the single entry no longer holds them
};

template <typename Body>
void NodeArguments::for_each(Body&& body) const {
    if (dict_) {
        for_each_item(dict_.get(), body);
    } else if (name_) {
        body(name_.get(), value_.get());
    }
}

}  // namespace quorvel::full
