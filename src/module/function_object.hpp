// The layout of a function object, shared by the files that make up the function type.
#pragma once
#include <Python.h>

#include "module/function.hpp"

namespace quorvel {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDecl* decl;
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* doc;          // None
    PyObject* param_names;  // tuple of interned str, one per parameter
    PyObject* defaults;     // tuple of the trailing parameters' defaults, or null
    PyObject* globals;      // module dict
    PyObject* closure;      // call state of an inner function, or null
    PyObject* annotations;  // made on first access, then the same dict each time
    PyObject* signature;    // made on first access
    PyObject* dict;
    PyObject* weakrefs;
    int64_t interpreter;  // the id of the interpreter that made it, and so the one it runs in
};

inline Py_ssize_t defaults_count(const FunctionObject* f) { return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0; }

// Fills bound[0..nparams) from a vectorcall as CPython binds a def's arguments, with its
// TypeError texts; false with the error set. Every entry is borrowed from the caller or from
// the function's defaults.
bool bind_arguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);

// __annotations__ and __signature__, built on first access.
Ref build_annotations(FunctionObject* f);
Ref build_signature(FunctionObject* f);

}  // namespace quorvel
