// Which keyword arguments a node function is given: those its signature admits by keyword.
#pragma once
#include <Python.h>

#include <cstdint>
#include <vector>

#include "full/node_arguments.hpp"
#include "module/ref.hpp"

namespace quorvel::full {

// The keyword arguments of one call, in order: the dict of a node run's arguments itself when
// the node function takes every keyword, otherwise the entries its signature admits (or every
// entry of a run's short list), each name and value owned.
class KeywordArguments {
public:
    explicit KeywordArguments(PyObject* every_keyword) : every_keyword_(Ref::borrow(every_keyword)) {}
    KeywordArguments() = default;
    void add(PyObject* name, PyObject* value);
    // `names` (a tuple of exact strs) holds the added names' texts, in order: the call's names
    // may be taken from it (a function without **kwargs sees only the texts).
    void same_texts_as(PyObject* names) { same_texts_ = Ref::borrow(names); }

    // node_fn(**arguments): keyword arguments only. A callable with the vectorcall protocol is
    // handed the names and values as the interpreter hands it a dict's (the names as a tuple,
    // the values after a free slot), where every name is a str; anything else receives a dict
    // of its own, as PyObject_Call gives it, and a name that is no str is refused there.
    Ref call(PyObject* node_fn) const;

private:
    // The admitted entries as a new dict, in order.
    Ref as_dict() const;

    // Room for this many names and values without a vector of their own.
    static constexpr size_t kInline = 8;
    size_t size() const { return count_; }
    PyObject* name(size_t i) const { return i < kInline ? names_[i].get() : more_[2 * (i - kInline)].get(); }
    PyObject* value(size_t i) const { return i < kInline ? values_[i].get() : more_[2 * (i - kInline) + 1].get(); }

    Ref every_keyword_;
    Ref same_texts_;
    size_t count_ = 0;
    Ref names_[kInline];
    Ref values_[kInline];
    std::vector<Ref> more_;  // name, value, name, value, ... past the first kInline
};

// What `node_fn`'s signature, read by the module's `inspect.signature`, admits of
// `arguments`: every entry when it takes every keyword (a **kwargs
// parameter, or a signature that cannot be read); otherwise the entries, in order, whose
// name is a positional-or-keyword or keyword-only parameter. Positional-only parameters and
// unknown names are dropped.
// `interpreter` is the running interpreter's id (CallContext::interpreter).
KeywordArguments filter_by_signature(PyObject* globals, PyObject* node_fn, const NodeArguments& arguments,
                                     int64_t interpreter);

}  // namespace quorvel::full
