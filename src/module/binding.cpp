// Binding a vectorcall to a declaration's parameters, with the texts CPython gives for a def.
#include "module/errors.hpp"
#include "module/function_object.hpp"
#include "module/pyops.hpp"

namespace quorvel {
namespace {

// Sets the error and returns without throwing; if building the count text fails, that failure
// stays pending instead. With three parameters, one of them defaulted, and four arguments the text
// reads "f() takes from 2 to 3 positional arguments but 4 were given".
void raise_too_many_positional(FunctionObject* f, Py_ssize_t given) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(f->decl->nparams);
    const Py_ssize_t with_defaults = defaults_count(f);
    Ref signature;
    bool plural;
    if (with_defaults > 0) {
        plural = true;
        signature = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", count - with_defaults, count));
    } else {
        plural = count != 1;
        signature = Ref::steal(PyUnicode_FromFormat("%zd", count));
    }
    if (!signature) return;
    set_error_format(PyExc_TypeError,
                     "%U() takes %U positional argument%s but %zd %s given",
                     f->qualname,
                     signature.get(),
                     plural ? "s" : "",
                     given,
                     given == 1 ? "was" : "were");
}

// Names every empty slot in the range from `from` up to but not including `to`, in declaration
// order. At least one must be empty: the last branch below assumes three or more names once one
// and two are ruled out.
void raise_missing(FunctionObject* f, PyObject* const* bound, Py_ssize_t from, Py_ssize_t to) {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return;
    for (Py_ssize_t i = from; i < to; ++i) {
        if (bound[i] != nullptr) continue;
        Ref shown = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->param_names, i)));
        if (!shown || PyList_Append(missing.get(), shown.get()) < 0) return;
    }
    const Py_ssize_t n = PyList_GET_SIZE(missing.get());
    Ref listed;
    if (n == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
    } else if (n == 2) {
        listed = Ref::steal(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(missing.get(), 0), PyList_GET_ITEM(missing.get(), 1)));
    } else {
        // The tail is built before the slice is deleted, because it reads the two names being
        // removed. For a, b and c it is ", 'b', and 'c'"; the list shrinks to 'a', and joining the
        // two gives "'a', 'b', and 'c'".
        Ref tail = Ref::steal(PyUnicode_FromFormat(
            ", %U, and %U", PyList_GET_ITEM(missing.get(), n - 2), PyList_GET_ITEM(missing.get(), n - 1)));
        if (!tail || PyList_SetSlice(missing.get(), n - 2, n, nullptr) < 0) return;
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) return;
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), missing.get()));
        if (!head) return;
        listed = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (!listed) return;
    set_error_format(PyExc_TypeError,
                     "%U() missing %i required positional argument%s: %U",
                     f->qualname,
                     static_cast<int>(n),
                     n == 1 ? "" : "s",
                     listed.get());
}

}  // namespace

// The order CPython binds a def's arguments in: positionals, then keywords (unknown or
// repeated names), then too many positionals, then the missing required ones, then defaults.
bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    // `bound` must come in with one null slot per parameter, since null is what marks a parameter
    // as not yet given. The slots receive borrowed pointers from the arguments or the defaults, so
    // the caller must not release them.
    const Py_ssize_t count = static_cast<Py_ssize_t>(f->decl->nparams);
    // Surplus positionals are left out here to stay within `bound`; they are reported only after
    // the keywords have been looked at.
    for (Py_ssize_t i = 0; i < nargs && i < count; ++i) bound[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // In a vectorcall the keyword values follow the positionals in the same array, in the
        // order of kwnames.
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(keyword)) {
            set_error_format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return false;
        }
        Py_ssize_t index = -1;
        // Identity is tried over all names first, as it needs no comparison and cannot fail;
        // interned names normally match here.
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyTuple_GET_ITEM(f->param_names, i) == keyword) {
                index = i;
                break;
            }
        }
        // Falls back to equality for an equal string that is another object. The comparison can
        // raise, for instance from a str subclass, and that error is passed on.
        for (Py_ssize_t i = 0; index < 0 && i < count; ++i) {
            int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->param_names, i), Py_EQ);
            if (equal < 0) return false;
            if (equal) index = i;
        }
        if (index < 0) {
            set_error_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
            return false;
        }
        // The slot was filled by a positional or by an earlier keyword, as in f(1, a=2) where a is
        // the first parameter.
        if (bound[index] != nullptr) {
            set_error_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
            return false;
        }
        bound[index] = value;
    }

    if (nargs > count) {
        raise_too_many_positional(f, nargs);
        return false;
    }

    // Defaults belong to the last parameters: with three parameters and one default, required is 2
    // and defaults[0] goes to slot 2.
    const Py_ssize_t required = count - defaults_count(f);
    // Slots before nargs are already filled. The first gap found is enough to stop, because
    // raise_missing walks the same range and lists them all.
    for (Py_ssize_t i = nargs; i < required; ++i) {
        if (bound[i] == nullptr) {
            raise_missing(f, bound, nargs, required);
            return false;
        }
    }
    // Only slots still empty take their default, so a value given by position or keyword is kept.
    for (Py_ssize_t i = required; i < count; ++i) {
        if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    }
    return true;
}

}  // namespace quorvel
