// Python operations with Python's own semantics, each one helper used everywhere:
// attribute tests that absorb only AttributeError, protocol calls instead of concrete-type
// shortcuts, isinstance that honours __class__, int() without narrowing, str() for messages.
// Every helper throws PythonError when the interpreter reports an error.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <utility>

#include "module/names.hpp"
#include "module/ref.hpp"

namespace quorvel {

// getattr(o, name); raises what the lookup raises.
Ref getattr(PyObject* o, PyObject* name);
// getattr(o, name) with AttributeError turned into a null Ref; every other error propagates.
Ref getattr_or_null(PyObject* o, PyObject* name);
// hasattr(o, name): only AttributeError means "no".
bool hasattr(PyObject* o, PyObject* name);
void setattr(PyObject* o, PyObject* name, PyObject* value);
void delattr(PyObject* o, PyObject* name);

// f(*args), through vectorcall. Inline, so that a call adds no frame of its own to deep
// nested runs.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args = {}) {
    return Ref::own(PyObject_Vectorcall(f, args.begin(), args.size(), nullptr));
}
// f(*args, **dict(zip(kwnames, kwvalues))): `values` holds the positional values, then one
// value per name of `kwnames` (a tuple of str).
Ref call_vector(PyObject* f, PyObject* const* values, size_t npositional, PyObject* kwnames);
// o.name(*args)
Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args = {});

// m.get(key) and m.get(key, default): the object's own get, or dict.get for an exact dict.
Ref mapping_get(PyObject* m, PyObject* key);
Ref mapping_get(PyObject* m, PyObject* key, PyObject* default_value);
// m.get(key, {}) for a section that is then walked if it is a dict: null where `m` is an exact
// dict without the key, since the new empty dict would have nothing to walk and no code to see it.
Ref section_get(PyObject* m, PyObject* key);
// o[key]
Ref getitem(PyObject* o, PyObject* key);
// o[index] for an index the module counts itself; an exact list's or tuple's item is taken
// directly (that runs no code), anything else is subscribed.
inline Ref item_at(PyObject* o, Py_ssize_t index) {
    if (PyList_CheckExact(o) && index < PyList_GET_SIZE(o)) return Ref::borrow(PyList_GET_ITEM(o, index));
    if (PyTuple_CheckExact(o) && index < PyTuple_GET_SIZE(o)) return Ref::borrow(PyTuple_GET_ITEM(o, index));
    Ref key = Ref::own(PyLong_FromSsize_t(index));
    return Ref::own(PyObject_GetItem(o, key.get()));
}
void setitem(PyObject* o, PyObject* key, PyObject* value);
// len(o)
Py_ssize_t length(PyObject* o);
// value in container
bool contains(PyObject* container, PyObject* value);
// bool(o)
bool truthy(PyObject* o);
// isinstance(o, t) for a built-in type t (one whose metaclass is exactly `type`): honours an
// overridden __class__, so it may run Python code and raise.
inline bool isinstance(PyObject* o, PyTypeObject* t);
// a == b, a < b, ... as Python compares them.
bool compare(PyObject* a, PyObject* b, int op);
// n < 0, as Python compares them; an exact int is answered from its value.
bool is_negative(PyObject* n);
// a < b, as Python compares them; two exact ints are answered from their values.
bool less_than(PyObject* a, PyObject* b);
// iter(o) and next(it); next gives a null Ref when the iterator is exhausted.
Ref iter(PyObject* o);
Ref next(PyObject* iterator);
// The items of an exact dict, in order, as its items iterator yields them: raises
// RuntimeError "dictionary changed size during iteration" when its size differs from the
// start at any step, and "dictionary keys changed during iteration" when it yields more items
// than it had.
class DictWalk {
public:
    explicit DictWalk(PyObject* dict) : dict_(dict), size_(PyDict_GET_SIZE(dict)), remaining_(size_) {}
    // The next (key, value), owned; empty at the end.
    std::optional<std::pair<Ref, Ref>> next();

private:
    PyObject* dict_;
    Py_ssize_t size_;
    Py_ssize_t remaining_;
    Py_ssize_t position_ = 0;
};

// `a, b = item`: an item that is not a pair raises TypeError or ValueError, as unpacking does.
std::pair<Ref, Ref> unpack_pair(PyObject* item);

// The walks below let go of their items in the order a Python loop does, which a finaliser
// (a __del__, a weakref callback) of an item can observe: the loop's variable keeps an item
// until the next one has been fetched, so an item is released only after that (and after the
// temporaries of fetching it); the last one is kept when the iterator is exhausted and is
// released when the walk returns, after its iterator, as a Python loop of a function (or a
// comprehension) of its own would release it when that returns. A walk that raises lets go of
// everything as it unwinds.

// for item in iterable: body(item), the item owned while the body runs.
template <class Body>
void for_each(PyObject* iterable, Body&& body) {
    Ref iterator = iter(iterable);
    Ref held;
    while (Ref item = next(iterator.get())) {
        held = std::move(item);
        body(held);
    }
    iterator = Ref();
}

// for key, value in mapping.items(): body(key, value), each pair owned while the body runs.
// An exact dict is walked directly, with the RuntimeErrors Python's loop raises when the body
// changes the dict's size or its keys; anything else through its own items() and iterator
// (the items object let go once its iterator is made, as Python's loop lets it go).
template <class Body>
void for_each_item(PyObject* mapping, Body&& body) {
    std::optional<std::pair<Ref, Ref>> held;
    if (PyDict_CheckExact(mapping)) {
        DictWalk walk(mapping);
        while (auto item = walk.next()) {
            held = std::move(item);
            body(held->first.get(), held->second.get());
        }
        return;
    }
    Ref iterator = iter(call_method(mapping, names.items).get());
    while (Ref item = next(iterator.get())) {
        auto pair = unpack_pair(item.get());
        item = Ref();
        held = std::move(pair);
        body(held->first.get(), held->second.get());
    }
    iterator = Ref();
}

// Whether `o` is of one of the exact built-in types int, bool, float, str, bytes, tuple, list,
// dict or NoneType: built-in types whose attributes cannot be set, so reading `__class__` or
// any attribute they lack (an AttributeError) runs no code and can be answered without asking.
inline bool is_plain_builtin(PyObject* o) {
    return PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || o == Py_None || PyFloat_CheckExact(o) ||
           PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o) || PyBytes_CheckExact(o) ||
           PyBool_Check(o);
}

namespace detail {
// isinstance past its first test.
bool isinstance_of_another_type(PyObject* o, PyTypeObject* t);
}  // namespace detail

inline bool isinstance(PyObject* o, PyTypeObject* t) {
    // An object of type t itself: the interpreter's own first test, which reads no __class__.
    if (Py_IS_TYPE(o, t)) return true;
    return detail::isinstance_of_another_type(o, t);
}

// str(o); an exact str is itself.
inline Ref str(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return Ref::borrow(o);
    return Ref::own(PyObject_Str(o));
}
// type(o).__name__, read from the type as Python reads it.
Ref type_name(PyObject* o);
// int(o): the interpreter's integer conversion; the result stays a Python int.
Ref to_int(PyObject* o);
// A Python int from a count the module made itself.
Ref from_size(Py_ssize_t n);
// A str from UTF-8 text.
Ref from_utf8(const char* text);

Ref new_dict();
// [None] * count, with Python's errors for a count too large to allocate or to index.
Ref list_of_none(PyObject* count);

}  // namespace quorvel
