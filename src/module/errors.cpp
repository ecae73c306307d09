#include "module/errors.hpp"

#include "module/compat.hpp"

#include <cstdarg>
#include <exception>
#include <new>

namespace quorvel {

void raise(PyObject* type, const Ref& message) {
    PyErr_SetObject(type, message.get());
    throw_pending();
}

void raise(PyObject* type, const char* message) {
    PyObject* text = PyUnicode_FromString(message);
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw_pending();
}

namespace {
void set_error_formatted(PyObject* type, const char* format, va_list arguments) {
    PyObject* text = PyUnicode_FromFormatV(format, arguments);
    if (text == nullptr) return;  // its MemoryError is the pending one
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}
}  // namespace

void raise_format(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    set_error_formatted(type, format, arguments);
    va_end(arguments);
    throw_pending();
}

void set_error_format(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    set_error_formatted(type, format, arguments);
    va_end(arguments);
}

Ref fetch_exception() { return Ref::steal(compat::take_raised_exception()); }

void restore_exception(Ref exception) {
    if (exception) compat::set_raised_exception(exception.release());
}

bool pending_matches(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

void raise_from(PyObject* type, const Ref& message, Ref cause) {
    Ref exception = Ref::own(PyObject_CallOneArg(type, message.get()));
    if (!PyExceptionInstance_Check(exception.get())) {
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // SetCause also sets __suppress_context__; both setters steal their argument.
    PyException_SetCause(exception.get(), Py_XNewRef(cause.get()));
    PyException_SetContext(exception.get(), cause.release());
    restore_exception(std::move(exception));
    throw_pending();
}

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) set_error_format(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_error_format(PyExc_SystemError, "%s", e.what());
    } catch (...) {
        // A forced unwind (abi::__forced_unwind: the thread is ending, as the interpreter ends
        // a daemon thread when it finalises) is a foreign exception, the only one that reaches
        // the module, and has no C++ object for a handler to bind or std::current_exception()
        // to hold. It must go on; the owners it destroys leave their references alone (see
        // release_reference), as this thread no longer holds the GIL.
        if (!std::current_exception()) throw;
        set_error_format(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace detail {

Ref callers_handled_exception() { return Ref::steal(compat::handled_exception()); }

namespace {

// Walks the __context__ chain from `start`: `stop(context)` ends the walk before that link is
// taken; a cycle of the chain's own ends it too. Returns the last exception reached.
template <class Stop>
Ref walk_context_chain(PyObject* start, Stop&& stop) {
    Ref current = Ref::borrow(start);
    Ref slow = Ref::borrow(start);
    for (bool advance_slow = false;;) {
        Ref context = Ref::steal(PyException_GetContext(current.get()));
        if (!context || stop(current.get(), context.get())) return current;
        current = std::move(context);
        if (current.get() == slow.get()) return current;
        if (advance_slow) slow = Ref::steal(PyException_GetContext(slow.get()));
        advance_slow = !advance_slow;
    }
}

}  // namespace

void chain_as_handled(PyObject* raised, PyObject* handled, PyObject* outer) {
    if (raised == handled) return;
    // The link to replace: the last exception of `raised`'s chain before `outer` (or its end).
    Ref link = walk_context_chain(raised,
                                  [&](PyObject*, PyObject* context) { return context == outer || context == handled; });
    // Python's own rule when it sets a context: a chain that would lead back to the exception
    // that takes it is cut there, so no cycle forms.
    walk_context_chain(handled, [&](PyObject* exception, PyObject* context) {
        if (context != link.get()) return false;
        PyException_SetContext(exception, nullptr);
        return true;
    });
    PyException_SetContext(link.get(), Py_NewRef(handled));
}

}  // namespace detail

}  // namespace quorvel
