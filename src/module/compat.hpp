// What differs between the interpreters the module is built for, in one place: the raised
// exception (one object from 3.12 on, a type/value/traceback triple before), the exception
// being handled, the type lookup each exports, and the module slots an interpreter understands.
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

// Whether the main interpreter is finalising (the runtime is being ended). Callable without
// the GIL.
inline bool runtime_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread can run the interpreter now: always, unless the interpreter is
// finalising and the thread does not hold the GIL (a daemon thread the interpreter is ending).
// Callable without the GIL.
inline bool thread_can_run_interpreter() { return !runtime_finalizing() || PyGILState_Check() != 0; }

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

// The value `name` has on the first class of `type`'s MRO whose namespace holds it, found by
// the interpreter's own type lookup (its method cache included): a new reference, or null when
// no class of the MRO has the name. The lookup keeps the MRO it walks alive while a namespace
// key's comparison runs. Called with no exception pending. 3.13 exports a lookup that returns a
// new reference; before it, the value is borrowed from a namespace and taken here, before any
// Python code can run.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
    return _PyType_LookupRef(type, name);
#else
    return Py_XNewRef(_PyType_Lookup(type, name));
#endif
}

// Whether type_lookup may return with an exception pending. 3.11, 3.12 and 3.13 absorb an error
// raised while they compare a namespace key (they stop there and find nothing, as getattr then
// does, on the same lookup) and never leave one set; a later interpreter is asked at run time.
inline constexpr bool type_lookup_may_leave_error = PY_VERSION_HEX >= 0x030E0000;

// The dict's version: every change to its entries gives it a new one, unique in the process,
// so an equal version means the same keys holding the same objects. A field of the dict's
// public struct, marked deprecated from 3.12 on (to be removed after 3.13) for want of a
// function that gives it; only the interpreters the module is tested with read it.
inline uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

// A type's version tag, or 0 when it has none: a tag that its next change (or a base's)
// clears. From 3.13 a tag other than 0 is valid; before, the type's flag says so too.
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

// The running interpreter's id: dict versions are unique only among one interpreter's dicts.
inline int64_t running_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// Whether a str's characters can be read in place (always from 3.12 on; on 3.11 a str made by
// the interpreter is, a legacy one made by the deprecated wide-character functions may not be).
inline bool unicode_ready(PyObject* text) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)text;
    return true;
#else
    return PyUnicode_IS_READY(text) != 0;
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
