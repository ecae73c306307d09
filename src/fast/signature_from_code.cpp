#include "fast/signature_from_code.hpp"

#include <algorithm>

#include "fast/signature_machinery.hpp"
#include "module/errors.hpp"

namespace quorvel::fast {
namespace {

// A mapping whose lookups by an exact str run no Python code: absent, or an exact dict (or the
// tuple of pairs a def's annotations start as) keyed by exact strs only.
bool keyed_by_exact_strs(PyObject* mapping) {
    if (mapping == nullptr || mapping == Py_None) return true;
    if (PyTuple_CheckExact(mapping)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mapping); i += 2) {
            if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(mapping, i))) return false;
        }
        return true;
    }
    if (!PyDict_CheckExact(mapping)) return false;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// The names and kinds inspect.signature gives a bound plain function, read from its code: the
// bound first parameter dropped, positional-only ones not taken by keyword, a **kwargs taking
// every keyword. Taken only where building the signature would read nothing but the code and
// run no Python code of the host's (no attributes of its own, defaults an exact tuple, no
// annotation or keyword-default keys but exact strs) and could not fail (at least one
// positional parameter, every name an identifier, unique, and no keyword but where
// positional-only); null otherwise, and the real call decides. The audit events of what
// inspect does with the function are raised as it raises them.
std::optional<KeywordsFromCode> read_from_code(PyObject* node_fn) {
    if (!PyMethod_Check(node_fn)) return std::nullopt;
    PyObject* function = PyMethod_GET_FUNCTION(node_fn);
    if (!PyFunction_Check(function)) return std::nullopt;
    auto* plain = reinterpret_cast<PyFunctionObject*>(function);
    if (plain->func_dict != nullptr && PyDict_GET_SIZE(plain->func_dict) != 0) return std::nullopt;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    const int positional = code->co_argcount;
    const int positional_only = code->co_posonlyargcount;
    const int keyword_only = code->co_kwonlyargcount;
    const bool var_positional = (code->co_flags & CO_VARARGS) != 0;
    const bool var_keyword = (code->co_flags & CO_VARKEYWORDS) != 0;
    if (positional < 1 || !keyed_by_exact_strs(PyFunction_GET_ANNOTATIONS(function))) return std::nullopt;
    // __defaults__ may be a tuple subclass, whose length and items inspect asks for.
    PyObject* defaults = PyFunction_GET_DEFAULTS(function);
    if (defaults != nullptr && !PyTuple_CheckExact(defaults)) return std::nullopt;
    if (keyword_only > 0 && !keyed_by_exact_strs(PyFunction_GET_KW_DEFAULTS(function))) return std::nullopt;

    Ref varnames = Ref::own(PyCode_GetVarnames(code));
    const Py_ssize_t count = positional + keyword_only + var_positional + var_keyword;
    if (!PyTuple_CheckExact(varnames.get()) || PyTuple_GET_SIZE(varnames.get()) < count) return std::nullopt;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(varnames.get(), i);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_IsIdentifier(name)) return std::nullopt;
        if (i >= positional_only && is_keyword(name)) return std::nullopt;
        for (Py_ssize_t j = 0; j < i; ++j) {
            if (PyUnicode_Compare(name, PyTuple_GET_ITEM(varnames.get(), j)) == 0) return std::nullopt;
        }
    }
    // inspect takes the function's id() (unwrap's memo), then reads these three attributes:
    // each raises an audit event an audit hook sees (and may refuse, as an error inside the
    // signature's guard).
    Ref id = Ref::own(PyLong_FromVoidPtr(function));
    if (PySys_Audit("builtins.id", "O", id.get()) < 0) throw_pending();
    for (const char* attribute : {"__code__", "__defaults__", "__kwdefaults__"}) {
        if (PySys_Audit("object.__getattr__", "Os", function, attribute) < 0) throw_pending();
    }
    KeywordsFromCode admitted;
    admitted.every_keyword = var_keyword;
    admitted.begin = std::max(positional_only, 1);
    admitted.end = positional + keyword_only;
    admitted.names = std::move(varnames);
    return admitted;
}

}  // namespace

std::optional<KeywordsFromCode> keywords_from_code(PyObject* inspect, PyObject* signature, PyObject* node_fn) {
    if (!signature_machinery_unchanged(inspect, signature)) return std::nullopt;
    return read_from_code(node_fn);
}

}  // namespace quorvel::fast
