#include "module/errors.hpp"

#include <exception>
#include <new>

namespace quorvel {

void raise(PyObject* type, const Ref& message) {
    PyErr_SetObject(type, message.get());
    throw_pending();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_pending();
}

Ref fetch_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Ref();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
}

void restore_exception(Ref exception) {
    if (!exception) return;
    PyObject* value = exception.release();
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyObject* traceback = PyException_GetTraceback(value);  // new reference or null
    PyErr_Restore(type, value, traceback);
}

bool pending_matches(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

void raise_from(PyObject* type, const Ref& message, Ref cause) {
    Ref exception = Ref::own(PyObject_CallOneArg(type, message.get()));
    if (!PyExceptionInstance_Check(exception.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw_pending();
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
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace detail {

HandledException swap_handled_exception(PyObject* exception) {
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    HandledException previous{Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), Py_NewRef(exception),
                     PyException_GetTraceback(exception));
    return previous;
}

void restore_handled_exception(HandledException previous) {
    PyErr_SetExcInfo(previous.type.release(), previous.value.release(), previous.traceback.release());
}

}  // namespace detail

}  // namespace quorvel
