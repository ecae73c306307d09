// What differs between the interpreters the module is built for, in one place: the raised
// exception (one object from 3.12 on, a type/value/traceback triple before), the exception
// being handled, and the module slots an interpreter understands.
#pragma once
#include <Python.h>

namespace quorvel::compat {

// Takes the pending exception off the interpreter: a new reference to the normalised
// exception with its traceback attached, or null when none is pending.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Makes `exception` (stolen; an exception instance) the pending one.
inline void set_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    PyObject* traceback = PyException_GetTraceback(exception);  // new reference or null
    PyErr_Restore(type, exception, traceback);
#endif
}

// The exception being handled (sys.exc_info()[1]), which a newly raised exception takes as
// its __context__: a new reference, or null when none is.
inline PyObject* handled_exception() {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* handled = PyErr_GetHandledException();
#else
    PyObject *type, *handled, *traceback;
    PyErr_GetExcInfo(&type, &handled, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    if (handled == Py_None) Py_CLEAR(handled);
    return handled;
}

// Whether this thread can run the interpreter now: always, unless the interpreter is
// finalising and the thread does not hold the GIL (a daemon thread the interpreter is ending).
// Callable without the GIL.
inline bool thread_can_run_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    return !finalizing || PyGILState_Check() != 0;
}

// getattr(o, name) with AttributeError as "missing", as getattr(o, name, default) asks it:
// 1 and a new reference in *result, 0 and null (nothing pending), or -1 with an error pending.
// From 3.13 the interpreter's own call, which skips raising that AttributeError where it can.
inline int get_optional_attr(PyObject* o, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, result);
#else
    *result = PyObject_GetAttr(o, name);
    if (*result != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// A new reference to a heap type's own namespace.
inline PyObject* type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_NewRef(type->tp_dict);
#endif
}

}  // namespace quorvel::compat

// Module slots declaring what the module supports, where the interpreter has them: sub-
// interpreters sharing the main GIL only (isolated ones are refused by the interpreter before
// start-up runs), and, on a free-threaded build, that the GIL is needed.
#if PY_VERSION_HEX >= 0x030D0000
#define QUORVEL_SUPPORT_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED}, {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define QUORVEL_SUPPORT_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#else
#define QUORVEL_SUPPORT_SLOTS
#endif
