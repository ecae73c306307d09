#include "fast/signature_from_code.hpp"

#include <algorithm>

#include "fast/signature_machinery.hpp"
#include "module/errors.hpp"
#include "module/pyops.hpp"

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

bool without_attributes(PyFunctionObject* function) {
    return function->func_dict == nullptr || PyDict_GET_SIZE(function->func_dict) == 0;
}

// A code whose parameters inspect turns into the same names and kinds as it reads them, and
// could not fail on: at least one positional parameter (the bound one), every name an
// identifier, unique, and no keyword but where positional-only. Its names, or null.
Ref plain_parameters(PyCodeObject* code) {
    const Py_ssize_t count = code->co_argcount + code->co_kwonlyargcount + ((code->co_flags & CO_VARARGS) != 0) +
                             ((code->co_flags & CO_VARKEYWORDS) != 0);
    if (code->co_argcount < 1) return Ref();
    Ref varnames = Ref::own(PyCode_GetVarnames(code));
    if (!PyTuple_CheckExact(varnames.get()) || PyTuple_GET_SIZE(varnames.get()) < count) return Ref();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(varnames.get(), i);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_IsIdentifier(name)) return Ref();
        if (i >= code->co_posonlyargcount && is_keyword(name)) return Ref();
        for (Py_ssize_t j = 0; j < i; ++j) {
            if (PyUnicode_Compare(name, PyTuple_GET_ITEM(varnames.get(), j)) == 0) return Ref();
        }
    }
    return varnames;
}

PyCodeObject* code_of(PyObject* function) { return reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function)); }

// __defaults__ exact, or inspect asks a tuple subclass for its length and items.
bool plain_defaults(PyObject* function) {
    PyObject* defaults = PyFunction_GET_DEFAULTS(function);
    return defaults == nullptr || PyTuple_CheckExact(defaults);
}

// Keyword defaults inspect looks keyword-only names up in.
bool plain_keyword_defaults(PyObject* function) {
    return code_of(function)->co_kwonlyargcount == 0 || keyed_by_exact_strs(PyFunction_GET_KW_DEFAULTS(function));
}

// Building the signature of `function` would read nothing but its code and run no Python code
// of the host's: no attributes of its own, plain parameters, defaults an exact tuple, no
// annotation or keyword-default keys but exact strs. The code's names, or null.
Ref reads_only_code(PyObject* function) {
    if (!without_attributes(reinterpret_cast<PyFunctionObject*>(function)) ||
        !keyed_by_exact_strs(PyFunction_GET_ANNOTATIONS(function)) || !plain_defaults(function) ||
        !plain_keyword_defaults(function))
        return Ref();
    return plain_parameters(code_of(function));
}

void audit(const char* event, const char* format, PyObject* first, const char* second = nullptr) {
    const int result =
        second == nullptr ? PySys_Audit(event, format, first) : PySys_Audit(event, format, first, second);
    if (result < 0) throw_pending();
}

void audit_attribute_read(PyObject* function, const char* attribute) {
    audit("object.__getattr__", "Os", function, attribute);
}

// After the id() event, the function has attributes of its own: what inspect does next with
// it, where its attributes leave unwrap with the function itself (no __wrapped__) and read no
// further function from it (no __partialmethod__), and a lookup in them runs no Python code.
// inspect's next step is then the one it takes without following wrappers: that signature,
// its bound parameter dropped. Empty anywhere else.
std::optional<KeywordsFromCode> built_from_attributes(PyObject* function) {
    PyObject* attributes = reinterpret_cast<PyFunctionObject*>(function)->func_dict;
    if (!keyed_by_exact_strs(attributes)) return std::nullopt;
    for (const char* name : {"__wrapped__", "__partialmethod__"}) {
        Ref key = Ref::own(PyUnicode_FromString(name));
        if (check(PyDict_Contains(attributes, key.get())) == 1) return std::nullopt;
    }
    const SignatureBuilders& builders = signature_builders();
    // _signature_from_callable(function, follow_wrapper_chains=False, skip_bound_arg=True,
    //                          globals=None, locals=None, eval_str=False, sigcls=Signature)
    Ref keywords = Ref::own(Py_BuildValue("{sOsOsOsOsOsO}",
                                          "follow_wrapper_chains",
                                          Py_False,
                                          "skip_bound_arg",
                                          Py_True,
                                          "globals",
                                          Py_None,
                                          "locals",
                                          Py_None,
                                          "eval_str",
                                          Py_False,
                                          "sigcls",
                                          builders.signature_class));
    Ref arguments = Ref::own(PyTuple_Pack(1, function));
    Ref unbound = Ref::own(PyObject_Call(builders.signature_from_callable, arguments.get(), keywords.get()));
    KeywordsFromCode admitted;
    admitted.built = call(builders.signature_bound_method, {unbound.get()});
    return admitted;
}

// The names and kinds inspect.signature gives a bound plain function, read from its code: the
// bound first parameter dropped, positional-only ones not taken by keyword, a **kwargs taking
// every keyword. Taken only where the function reads only its code (empty otherwise, and the
// real call decides). inspect takes the function's id() (unwrap's memo) and reads its
// __code__, __defaults__ and __kwdefaults__, each raising an audit event an audit hook sees and
// may answer by changing the function: each is raised before what inspect then reads is read,
// and the function is read again after it.
std::optional<KeywordsFromCode> read_from_code(PyObject* node_fn) {
    if (!PyMethod_Check(node_fn)) return std::nullopt;
    PyObject* function = PyMethod_GET_FUNCTION(node_fn);
    if (!PyFunction_Check(function)) return std::nullopt;
    Ref checked_code = Ref::borrow(PyFunction_GET_CODE(function));
    Ref names = reads_only_code(function);
    if (!names) return std::nullopt;
    Ref function_id = Ref::own(PyLong_FromVoidPtr(function));
    audit("builtins.id", "O", function_id.get());
    if (!without_attributes(reinterpret_cast<PyFunctionObject*>(function))) return built_from_attributes(function);
    audit_attribute_read(function, "__code__");
    Ref code = Ref::borrow(PyFunction_GET_CODE(function));
    auto* read = reinterpret_cast<PyCodeObject*>(code.get());
    if (code.get() != checked_code.get()) names = plain_parameters(read);  // a hook gave it another
    if (!names || !keyed_by_exact_strs(PyFunction_GET_ANNOTATIONS(function))) return std::nullopt;
    audit_attribute_read(function, "__defaults__");
    if (!plain_defaults(function)) return std::nullopt;
    audit_attribute_read(function, "__kwdefaults__");
    if (read->co_kwonlyargcount > 0 && !keyed_by_exact_strs(PyFunction_GET_KW_DEFAULTS(function))) return std::nullopt;
    KeywordsFromCode admitted;
    admitted.every_keyword = (read->co_flags & CO_VARKEYWORDS) != 0;
    admitted.begin = std::max(read->co_posonlyargcount, 1);
    admitted.end = read->co_argcount + read->co_kwonlyargcount;
    admitted.names = std::move(names);
    return admitted;
}

}  // namespace

std::optional<KeywordsFromCode> keywords_from_code(PyObject* inspect, PyObject* signature, PyObject* node_fn) {
    if (!signature_machinery_unchanged(inspect, signature)) return std::nullopt;
    return read_from_code(node_fn);
}

}  // namespace quorvel::fast
