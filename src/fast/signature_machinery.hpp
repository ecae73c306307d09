// What inspect.signature is made of, remembered at start-up: while all of it is unchanged and
// nothing watches the interpreter run, a plain function's signature can be read from its code
// instead of being built, with the same names and kinds.
#pragma once
#include <Python.h>

namespace quorvel::fast {

// At start-up: remembers the namespaces building a plain function's signature reads (inspect's,
// its Signature and Parameter classes', the built-ins, functools, types, sys) as they are then,
// and the names it reads in them (nothing, on an interpreter the module is not tested with, or
// if an object inspect.signature builds the signature with is not inspect's own).
void remember_signature_machinery(PyObject* globals);

// True while `inspect` (the module's global now) and `signature` (its attribute now) are the
// start-up objects, those namespaces hold the same objects (or none) under those names as then,
// and no trace or profile function (on this thread) or monitoring tool is set.
bool signature_machinery_unchanged(PyObject* inspect, PyObject* signature);

// iskeyword(name) as inspect tests it, for an exact str; only while the machinery is unchanged.
bool is_keyword(PyObject* name);

// inspect's own objects, as remembered (borrowed); only while the machinery is unchanged.
struct SignatureBuilders {
    PyObject* signature_class;          // inspect.Signature
    PyObject* parameter_class;          // inspect.Parameter, Signature._parameter_cls
    PyObject* signature_from_callable;  // inspect._signature_from_callable
    PyObject* signature_bound_method;   // inspect._signature_bound_method
    PyObject* get_annotations;          // inspect.get_annotations
    PyObject* empty;                    // inspect._empty
    // inspect._POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD, _VAR_POSITIONAL, _KEYWORD_ONLY, _VAR_KEYWORD
    PyObject* kinds[5];
};
const SignatureBuilders& signature_builders();

}  // namespace quorvel::fast
