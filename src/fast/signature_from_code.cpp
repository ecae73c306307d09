#include "fast/signature_from_code.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "fast/exact_str_keys.hpp"
#include "fast/signature_machinery.hpp"
#include "module/compat.hpp"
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
    return PyDict_CheckExact(mapping) && fast::keyed_by_exact_strs(mapping);
}

bool without_attributes(PyFunctionObject* function) {
    return function->func_dict == nullptr || PyDict_GET_SIZE(function->func_dict) == 0;
}

// name.isidentifier(), an ASCII name read in place.
bool is_identifier(PyObject* name) {
    if (!compat::unicode_ready(name) || !PyUnicode_IS_ASCII(name)) return PyUnicode_IsIdentifier(name) == 1;
    const Py_UCS1* text = PyUnicode_1BYTE_DATA(name);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    auto letter = [](Py_UCS1 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (length == 0 || !letter(text[0])) return false;
    for (Py_ssize_t i = 1; i < length; ++i) {
        if (!letter(text[i]) && !(text[i] >= '0' && text[i] <= '9')) return false;
    }
    return true;
}

// The same text: the lengths first, which tell most names apart.
bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (compat::unicode_ready(a) && compat::unicode_ready(b) && PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b))
        return false;
    return PyUnicode_Compare(a, b) == 0;
}

// A code whose parameters inspect turns into the same names and kinds as it reads them, and
// could not fail on: at least one positional parameter (the bound one), every name an
// identifier, unique, and no keyword but where positional-only. Its names, or null.
Ref read_plain_parameters(PyCodeObject* code) {
    const Py_ssize_t count = code->co_argcount + code->co_kwonlyargcount + ((code->co_flags & CO_VARARGS) != 0) +
                             ((code->co_flags & CO_VARKEYWORDS) != 0);
    if (code->co_argcount < 1) return Ref();
    Ref varnames = Ref::own(PyCode_GetVarnames(code));
    if (!PyTuple_CheckExact(varnames.get()) || PyTuple_GET_SIZE(varnames.get()) < count) return Ref();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(varnames.get(), i);
        if (!PyUnicode_CheckExact(name) || !is_identifier(name)) return Ref();
        if (i >= code->co_posonlyargcount && is_keyword(name)) return Ref();
        for (Py_ssize_t j = 0; j < i; ++j) {
            if (same_name(name, PyTuple_GET_ITEM(varnames.get(), j))) return Ref();
        }
    }
    return varnames;
}

// The last code found plain, with its names, held: a code object never changes, nor does the
// keyword set its names are tested against. Kept per interpreter, since objects are: another
// interpreter's reads are neither taken nor remembered. The GIL orders every use.
struct PlainCode {
    PyObject* code = nullptr;
    PyObject* names = nullptr;
    PyObject* keyword_names = nullptr;  // names[begin:end] once asked for
    int64_t interpreter = -1;
};
PlainCode last_plain;

Ref plain_parameters(PyCodeObject* code, int64_t interpreter) {
    PyObject* as_object = reinterpret_cast<PyObject*>(code);
    if (as_object == last_plain.code && interpreter == last_plain.interpreter) return Ref::borrow(last_plain.names);
    Ref names = read_plain_parameters(code);
    if (names && (last_plain.code == nullptr || interpreter == last_plain.interpreter)) {
        PyObject* old_code = std::exchange(last_plain.code, Py_NewRef(as_object));
        PyObject* old_names = std::exchange(last_plain.names, Py_NewRef(names.get()));
        PyObject* old_keyword_names = std::exchange(last_plain.keyword_names, nullptr);
        last_plain.interpreter = interpreter;
        Py_XDECREF(old_code);
        Py_XDECREF(old_names);
        Py_XDECREF(old_keyword_names);
    }
    return names;
}

// names[begin:end] of a code's plain parameters `names`: remembered with them for the last
// code, made anew for any other.
Ref keyword_names(PyCodeObject* code, PyObject* names, Py_ssize_t begin, Py_ssize_t end, int64_t interpreter) {
    if (reinterpret_cast<PyObject*>(code) != last_plain.code || names != last_plain.names ||
        interpreter != last_plain.interpreter)
        return Ref::own(PyTuple_GetSlice(names, begin, end));
    if (last_plain.keyword_names == nullptr)
        last_plain.keyword_names = Ref::own(PyTuple_GetSlice(names, begin, end)).release();
    return Ref::borrow(last_plain.keyword_names);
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
Ref reads_only_code(PyObject* function, int64_t interpreter) {
    if (!without_attributes(reinterpret_cast<PyFunctionObject*>(function)) ||
        !keyed_by_exact_strs(PyFunction_GET_ANNOTATIONS(function)) || !plain_defaults(function) ||
        !plain_keyword_defaults(function))
        return Ref();
    return plain_parameters(code_of(function), interpreter);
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

// Parameter(name, annotation=annotation, kind=kind[, default=default]), as inspect makes one.
Ref parameter(PyObject* name, PyObject* annotation, PyObject* kind, PyObject* default_value = nullptr) {
    Ref keywords = new_dict();
    setitem(keywords.get(), Ref::own(PyUnicode_FromString("annotation")).get(), annotation);
    setitem(keywords.get(), Ref::own(PyUnicode_FromString("kind")).get(), kind);
    if (default_value != nullptr)
        setitem(keywords.get(), Ref::own(PyUnicode_FromString("default")).get(), default_value);
    Ref arguments = Ref::own(PyTuple_Pack(1, name));
    return Ref::own(PyObject_Call(signature_builders().parameter_class, arguments.get(), keywords.get()));
}

// The rest of what inspect does with the function once it has read its parts, where one of them
// is not what the fast path reads: the parameters _signature_from_function makes of the code,
// the annotations (get_annotations' dict; null where they were plain, whose values only end up
// in the parameters' annotations, which nothing reads), the defaults and keyword defaults (as
// __defaults__ and __kwdefaults__ gave them), in its order, then the bound method's signature
// of them: the signature itself, its parameters to be read as the call's.
Ref built_from_parts(PyCodeObject* code, PyObject* annotations, PyObject* defaults, PyObject* keyword_defaults) {
    const SignatureBuilders& builders = signature_builders();
    PyObject* const* kinds = builders.kinds;
    enum { kPositionalOnly, kPositionalOrKeyword, kVarPositional, kKeywordOnly, kVarKeyword };
    auto annotation_of = [&](PyObject* name) {
        return annotations == nullptr ? Ref::borrow(builders.empty) : mapping_get(annotations, name, builders.empty);
    };
    Ref names = Ref::own(PyCode_GetVarnames(code));
    const Py_ssize_t positional_count = code->co_argcount;
    const Py_ssize_t keyword_only_count = code->co_kwonlyargcount;
    Ref positional = Ref::own(PyTuple_GetSlice(names.get(), 0, positional_count));
    const Py_ssize_t default_count = truthy(defaults) ? length(defaults) : 0;
    const Py_ssize_t non_default_count = positional_count - default_count;
    Py_ssize_t positional_only_left = code->co_posonlyargcount;
    Ref parameters = Ref::own(PyList_New(0));
    auto append = [&](const Ref& made) { check(PyList_Append(parameters.get(), made.get())); };
    auto positional_kind = [&] { return kinds[positional_only_left > 0 ? kPositionalOnly : kPositionalOrKeyword]; };
    // positional[:non_default_count], then positional[non_default_count:] with defaults[offset]
    Ref without_defaults = Ref::own(PySequence_GetSlice(positional.get(), 0, non_default_count));
    for_each(without_defaults.get(), [&](const Ref& name) {
        Ref annotation = annotation_of(name.get());
        append(parameter(name.get(), annotation.get(), positional_kind()));
        if (positional_only_left > 0) --positional_only_left;
    });
    Ref with_defaults = Ref::own(PySequence_GetSlice(positional.get(), non_default_count, PY_SSIZE_T_MAX));
    Py_ssize_t offset = 0;
    for_each(with_defaults.get(), [&](const Ref& name) {
        Ref annotation = annotation_of(name.get());
        Ref index = from_size(offset++);
        Ref default_value = getitem(defaults, index.get());
        append(parameter(name.get(), annotation.get(), positional_kind(), default_value.get()));
        if (positional_only_left > 0) --positional_only_left;
    });
    // arg_names[index] for *args and **kwargs, arg_names[pos_count:pos_count + keyword_only_count]
    // for the keyword-only ones, as inspect takes them
    Py_ssize_t next = positional_count + keyword_only_count;
    if (code->co_flags & CO_VARARGS) {
        Ref name = item_at(names.get(), next++);
        Ref annotation = annotation_of(name.get());
        append(parameter(name.get(), annotation.get(), kinds[kVarPositional]));
    }
    Ref keyword_only =
        Ref::own(PySequence_GetSlice(names.get(), positional_count, positional_count + keyword_only_count));
    for_each(keyword_only.get(), [&](const Ref& name) {
        Ref default_value = keyword_defaults == Py_None ? Ref::borrow(builders.empty)
                                                        : mapping_get(keyword_defaults, name.get(), builders.empty);
        Ref annotation = annotation_of(name.get());
        append(parameter(name.get(), annotation.get(), kinds[kKeywordOnly], default_value.get()));
    });
    if (code->co_flags & CO_VARKEYWORDS) {
        Ref name = item_at(names.get(), next);
        Ref annotation = annotation_of(name.get());
        append(parameter(name.get(), annotation.get(), kinds[kVarKeyword]));
    }
    // Signature(parameters, return_annotation=..., __validate_parameters__=False)
    Ref return_key = Ref::own(PyUnicode_FromString("return"));
    Ref return_annotation = annotation_of(return_key.get());
    Ref keywords = new_dict();
    setitem(keywords.get(), Ref::own(PyUnicode_FromString("return_annotation")).get(), return_annotation.get());
    setitem(keywords.get(), Ref::own(PyUnicode_FromString("__validate_parameters__")).get(), Py_False);
    Ref arguments = Ref::own(PyTuple_Pack(1, parameters.get()));
    Ref unbound = Ref::own(PyObject_Call(builders.signature_class, arguments.get(), keywords.get()));
    return call(builders.signature_bound_method, {unbound.get()});
}

// get_annotations(function, globals=None, locals=None, eval_str=False)
Ref annotations_of(PyObject* function) {
    Ref keywords = Ref::own(Py_BuildValue("{sOsOsO}", "globals", Py_None, "locals", Py_None, "eval_str", Py_False));
    Ref arguments = Ref::own(PyTuple_Pack(1, function));
    return Ref::own(PyObject_Call(signature_builders().get_annotations, arguments.get(), keywords.get()));
}

// What a function attribute reads as: None for none.
Ref read_or_none(PyObject* value) { return Ref::borrow(value == nullptr ? Py_None : value); }

// The names and kinds inspect.signature gives a bound plain function, read from its code: the
// bound first parameter dropped, positional-only ones not taken by keyword, a **kwargs taking
// every keyword. Taken only where the function reads only its code (empty otherwise, and the
// real call decides). inspect takes the function's id() (unwrap's memo) and reads its
// __code__, __defaults__ and __kwdefaults__, each raising an audit event an audit hook sees and
// may answer by changing the function: each is raised before what inspect then reads is read.
// Where a hook's change leaves something inspect reads other than the fast path reads it,
// inspect's own steps are taken from there on.
std::optional<KeywordsFromCode> read_from_code(PyObject* node_fn, int64_t interpreter) {
    if (!PyMethod_Check(node_fn)) return std::nullopt;
    PyObject* function = PyMethod_GET_FUNCTION(node_fn);
    if (!PyFunction_Check(function)) return std::nullopt;
    Ref checked_code = Ref::borrow(PyFunction_GET_CODE(function));
    Ref names = reads_only_code(function, interpreter);
    if (!names) return std::nullopt;
    // id(function), the int PyLong_FromVoidPtr gives, made by the audit only for a hook that sees it.
    static_assert(sizeof(void*) <= sizeof(unsigned long long));
    if (PySys_Audit("builtins.id", "K", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(function))) <
        0)
        throw_pending();
    if (!without_attributes(reinterpret_cast<PyFunctionObject*>(function))) return built_from_attributes(function);
    audit_attribute_read(function, "__code__");
    Ref code = Ref::borrow(PyFunction_GET_CODE(function));
    auto* read = reinterpret_cast<PyCodeObject*>(code.get());
    if (code.get() != checked_code.get()) names = plain_parameters(read, interpreter);
    Ref annotations;  // get_annotations' dict, where they are not plain
    if (!keyed_by_exact_strs(PyFunction_GET_ANNOTATIONS(function))) annotations = annotations_of(function);
    audit_attribute_read(function, "__defaults__");
    Ref defaults = read_or_none(PyFunction_GET_DEFAULTS(function));
    audit_attribute_read(function, "__kwdefaults__");
    Ref keyword_defaults = read_or_none(PyFunction_GET_KW_DEFAULTS(function));
    const bool plain = names && !annotations && (defaults.get() == Py_None || PyTuple_CheckExact(defaults.get())) &&
                       (read->co_kwonlyargcount == 0 || keyed_by_exact_strs(keyword_defaults.get()));
    KeywordsFromCode admitted;
    if (!plain) {
        admitted.built = built_from_parts(read, annotations.get(), defaults.get(), keyword_defaults.get());
        return admitted;
    }
    admitted.every_keyword = (read->co_flags & CO_VARKEYWORDS) != 0;
    admitted.begin = std::max(read->co_posonlyargcount, 1);
    admitted.end = read->co_argcount + read->co_kwonlyargcount;
    admitted.keyword_names = keyword_names(read, names.get(), admitted.begin, admitted.end, interpreter);
    admitted.names = std::move(names);
    return admitted;
}

}  // namespace

std::optional<KeywordsFromCode> keywords_from_code(PyObject* inspect, PyObject* signature, PyObject* node_fn,
                                                   int64_t interpreter) {
    if (!signature_machinery_unchanged(inspect, signature)) return std::nullopt;
    return read_from_code(node_fn, interpreter);
}

}  // namespace quorvel::fast
