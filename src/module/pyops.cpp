#include "module/pyops.hpp"

#include "module/errors.hpp"

#include <vector>

#include "module/compat.hpp"
#include "module/names.hpp"

namespace quorvel {

Ref getattr(PyObject* o, PyObject* name) { return Ref::own(PyObject_GetAttr(o, name)); }

Ref getattr_or_null(PyObject* o, PyObject* name) {
    PyObject* value = nullptr;
    if (compat::get_optional_attr(o, name, &value) < 0) throw_pending();
    return Ref::steal(value);
}

bool hasattr(PyObject* o, PyObject* name) { return static_cast<bool>(getattr_or_null(o, name)); }

void setattr(PyObject* o, PyObject* name, PyObject* value) { check(PyObject_SetAttr(o, name, value)); }

void delattr(PyObject* o, PyObject* name) { check(PyObject_DelAttr(o, name)); }

Ref call_vector(PyObject* f, PyObject* const* values, size_t npositional, PyObject* kwnames) {
    return Ref::own(PyObject_Vectorcall(f, values, npositional, kwnames));
}

Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
    PyObject* stack[8];
    // The receiver counts as an argument, so seven arguments fill the stack array and an eighth
    // moves the frame to the heap.
    const size_t n = args.size() + 1;
    std::vector<PyObject*> heap;
    PyObject** frame = stack;
    if (n > 8) {
        heap.resize(n);
        frame = heap.data();
    }
    frame[0] = o;
    size_t i = 1;
    for (PyObject* a : args) frame[i++] = a;
    return Ref::own(PyObject_VectorcallMethod(name, frame, n, nullptr));
}

namespace {
// dict.get on an exact dict; a borrowed result is owned before anything else runs.
Ref exact_dict_get(PyObject* d, PyObject* key, PyObject* default_value) {
    // Null means either a missing key or a failed hash or comparison; only the pending error tells
    // them apart.
    PyObject* found = PyDict_GetItemWithError(d, key);
    if (found != nullptr) return Ref::borrow(found);
    if (PyErr_Occurred()) throw_pending();
    return Ref::borrow(default_value);
}
}  // namespace

Ref mapping_get(PyObject* m, PyObject* key) {
    if (PyDict_CheckExact(m)) return exact_dict_get(m, key, Py_None);
    return call_method(m, names.get, {key});
}

Ref mapping_get(PyObject* m, PyObject* key, PyObject* default_value) {
    if (PyDict_CheckExact(m)) return exact_dict_get(m, key, default_value);
    return call_method(m, names.get, {key, default_value});
}

Ref section_get(PyObject* m, PyObject* key) {
    // The null default passes through Ref::borrow, which accepts null, so a missing key gives a
    // null Ref with no error set.
    if (PyDict_CheckExact(m)) return exact_dict_get(m, key, nullptr);
    Ref empty = new_dict();
    return call_method(m, names.get, {key, empty.get()});
}

Ref getitem(PyObject* o, PyObject* key) { return Ref::own(PyObject_GetItem(o, key)); }

void setitem(PyObject* o, PyObject* key, PyObject* value) {
    // An exact dict's item store is PyDict_SetItem itself.
    check(PyDict_CheckExact(o) ? PyDict_SetItem(o, key, value) : PyObject_SetItem(o, key, value));
}

Py_ssize_t length(PyObject* o) {
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw_pending();
    return n;
}

bool contains(PyObject* container, PyObject* value) { return check(PySequence_Contains(container, value)) == 1; }

bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }

bool detail::isinstance_of_another_type(PyObject* o, PyTypeObject* t) {
    // Their __class__ is their type, read without running code, and a class of metaclass type
    // checks instances by type and __class__ alone: the type answers.
    if (is_plain_builtin(o) && Py_IS_TYPE(t, &PyType_Type)) return PyObject_TypeCheck(o, t);
    return check(PyObject_IsInstance(o, reinterpret_cast<PyObject*>(t))) == 1;
}

bool compare(PyObject* a, PyObject* b, int op) {
    // Two exact ints that fit a long compare as their values (their comparison runs no code).
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int a_overflow = 0, b_overflow = 0;
        const long x = PyLong_AsLongAndOverflow(a, &a_overflow);
        const long y = PyLong_AsLongAndOverflow(b, &b_overflow);
        if (a_overflow == 0 && b_overflow == 0) {
            switch (op) {
                case Py_LT: return x < y;
                case Py_LE: return x <= y;
                case Py_EQ: return x == y;
                case Py_NE: return x != y;
                case Py_GT: return x > y;
                case Py_GE: return x >= y;
                default: break;
            }
        }
    }
    return check(PyObject_RichCompareBool(a, b, op)) == 1;
}

bool is_negative(PyObject* n) {
    if (PyLong_CheckExact(n)) {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(n, &overflow);
        if (overflow != 0) return overflow < 0;
        if (value == -1 && PyErr_Occurred()) throw_pending();
        return value < 0;
    }
    Ref zero = from_size(0);
    return compare(n, zero.get(), Py_LT);
}

bool less_than(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int a_overflow = 0, b_overflow = 0;
        const long a_value = PyLong_AsLongAndOverflow(a, &a_overflow);
        const long b_value = PyLong_AsLongAndOverflow(b, &b_overflow);
        // An exact int converts without error; one past a long is compared by the interpreter.
        if (a_overflow == 0 && b_overflow == 0) return a_value < b_value;
    }
    return compare(a, b, Py_LT);
}

Ref iter(PyObject* o) { return Ref::own(PyObject_GetIter(o)); }

Ref next(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr && PyErr_Occurred()) throw_pending();
    // steal rather than own, because null is a valid result here: the iterator is exhausted.
    return Ref::steal(item);
}

std::optional<std::pair<Ref, Ref>> DictWalk::next() {
    // Checked before each step, including the one that would find the end, so a change made while
    // handling the last item is reported too.
    if (PyDict_GET_SIZE(dict_) != size_) {
        size_ = -1;  // as the dict's iterator does, every later step fails too
        raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    PyObject *key, *value;
    if (!PyDict_Next(dict_, &position_, &key, &value)) return std::nullopt;
    // Catches a body that swaps keys without changing the size: a dict that began with 2 items
    // raises when a third is found. The end test comes first, so a walk of exactly 2 finishes
    // normally.
    if (remaining_ == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    --remaining_;
    // PyDict_Next lends its pointers; owning both here keeps the pair alive if the caller then
    // changes the dict.
    return std::pair{Ref::borrow(key), Ref::borrow(value)};
}

std::pair<Ref, Ref> unpack_pair(PyObject* item) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(item, 0)), Ref::borrow(PyTuple_GET_ITEM(item, 1))};
    Ref it = iter(item);
    Ref first = next(it.get());
    // An iterator that gave no first item is not asked again.
    Ref second = first ? next(it.get()) : Ref();
    if (!second) {
        // An empty list reports "got 0" and a list of one item "got 1".
        raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", first ? 1 : 0);
    }
    // A third fetch is the only way to see that the item is too long; an error raised by that
    // fetch propagates instead.
    if (Ref extra = next(it.get())) {
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    return {std::move(first), std::move(second)};
}

Ref type_name(PyObject* o) { return getattr(reinterpret_cast<PyObject*>(Py_TYPE(o)), names.dunder_name); }

Ref to_int(PyObject* o) { return Ref::own(PyNumber_Long(o)); }

Ref from_size(Py_ssize_t n) { return Ref::own(PyLong_FromSsize_t(n)); }

Ref from_utf8(const char* text) { return Ref::own(PyUnicode_FromString(text)); }

Ref new_dict() { return Ref::own(PyDict_New()); }

Ref list_of_none(PyObject* count) {
    Ref single = Ref::own(PyList_New(1));
    // PyList_SET_ITEM takes over a reference, hence the new one to None.
    PyList_SET_ITEM(single.get(), 0, Py_NewRef(Py_None));
    // Multiplying by the Python object leaves the count's range to the interpreter: a negative
    // count gives an empty list.
    return Ref::own(PyNumber_Multiply(single.get(), count));
}

}  // namespace quorvel
