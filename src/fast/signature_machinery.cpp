#include "fast/signature_machinery.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "fast/exact_str_keys.hpp"
#include "module/compat.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::fast {
namespace {

// The interpreters whose inspect the module is tested with (what inspect.signature does with
// a plain function, the dict version, the monitoring tools): anywhere else nothing is
// remembered, and inspect.signature itself is called every time.
constexpr bool kTestedInterpreter = PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000;

// A namespace inspect.signature reads, and a copy of its entries when it was remembered. Its
// dict version tells at once that nothing changed since the names the signature of a plain
// function is built with last held those entries; after a change, the entries under those
// names are compared with the copy, and while they are the same the new version is taken.
struct Namespace {
    PyObject* dict = nullptr;  // the namespace itself; both kept for the life of the process
    PyObject* copy = nullptr;
    uint64_t version = 0;
};

struct Machinery {
    bool remembered = false;
    PyObject* inspect = nullptr;    // the inspect module
    PyObject* signature = nullptr;  // inspect.signature
    // inspect's, Signature's and Parameter's, and those of the modules inspect's code reads:
    // the built-ins its functions run with, functools, types and sys
    std::array<Namespace, 7> namespaces;
    PyObject* read_names = nullptr;  // a tuple of the names, exact strs
    PyObject* keywords = nullptr;    // the frozenset iskeyword tests
    SignatureBuilders builders{};
#if PY_VERSION_HEX >= 0x030C0000
    // sys.monitoring.get_tool, called as the C function it is, with the tool ids 0 to 5.
    PyCFunction get_tool = nullptr;
    PyObject* get_tool_module = nullptr;
    std::array<PyObject*, 6> tool_ids{};
#endif
};
Machinery machinery;

// The keywords of the interpreter's grammar, as the keyword module lists them.
constexpr const char* kKeywords[] = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

// dict[name] (borrowed) or null: an exact str key in a dict runs no Python code.
PyObject* entry(PyObject* dict, const char* name) {
    Ref key = Ref::own(PyUnicode_InternFromString(name));
    PyObject* found = PyDict_GetItemWithError(dict, key.get());
    if (found == nullptr && PyErr_Occurred()) throw_pending();
    return found;
}

// o.<name>, read at start-up only.
Ref attribute(PyObject* o, const char* name) { return Ref::own(PyObject_GetAttrString(o, name)); }

// The same objects (or none) under every name inspect's path reads; where `dict` holds a key
// that is no exact str, a lookup in it could run Python code, and it counts as changed.
bool same_read_entries(PyObject* dict, PyObject* copy) {
    if (!keyed_by_exact_strs(dict)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(machinery.read_names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(machinery.read_names, i);
        PyObject* now = PyDict_GetItemWithError(dict, name);
        if (now == nullptr && PyErr_Occurred()) throw_pending();
        PyObject* was = PyDict_GetItemWithError(copy, name);
        if (was == nullptr && PyErr_Occurred()) throw_pending();
        if (now != was) return false;
    }
    return true;
}

bool unchanged(Namespace& space) {
    const uint64_t version = compat::dict_version(space.dict);
    if (version == space.version) return true;
    if (!same_read_entries(space.dict, space.copy)) return false;
    space.version = version;
    return true;
}

Namespace remember_namespace(Ref dict) {
    Namespace space;
    space.version = compat::dict_version(dict.get());
    space.copy = Ref::own(PyDict_Copy(dict.get())).release();
    space.dict = dict.release();
    return space;
}

// A function defined by inspect itself: its globals are inspect's namespace.
bool inspects_function(PyObject* function, PyObject* inspect_dict) {
    return function != nullptr && PyFunction_Check(function) && PyFunction_GetGlobals(function) == inspect_dict;
}

// A class defined by inspect itself.
bool inspects_class(PyObject* cls) {
    if (cls == nullptr || !PyType_Check(cls)) return false;
    Ref dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(cls)));
    PyObject* module = entry(dict.get(), "__module__");
    return module != nullptr && PyUnicode_CheckExact(module) &&
           PyUnicode_CompareWithASCIIString(module, "inspect") == 0;
}

// iskeyword is `frozenset(keyword.kwlist).__contains__`: the fast path tests membership in
// that very set, and only where it is a frozenset's own __contains__ and the set holds exactly
// the grammar's keywords.
PyObject* keyword_set(PyObject* iskeyword) {
    if (iskeyword == nullptr || !PyCFunction_Check(iskeyword)) return nullptr;
    PyObject* owner = PyCFunction_GetSelf(iskeyword);  // borrowed
    if (owner == nullptr || !PyFrozenSet_CheckExact(owner)) return nullptr;
    Ref contains = attribute(owner, "__contains__");
    if (!PyCFunction_Check(contains.get()) ||
        PyCFunction_GetFunction(contains.get()) != PyCFunction_GetFunction(iskeyword))
        return nullptr;
    if (PySet_GET_SIZE(owner) != static_cast<Py_ssize_t>(std::size(kKeywords))) return nullptr;
    for (const char* keyword : kKeywords) {
        Ref text = from_utf8(keyword);
        if (check(PySet_Contains(owner, text.get())) == 0) return nullptr;
    }
    return Py_NewRef(owner);
}

// inspect's names of the parameter kinds, in the kinds' order.
constexpr const char* kInspectKindNames[] = {
    "_POSITIONAL_ONLY", "_POSITIONAL_OR_KEYWORD", "_VAR_POSITIONAL", "_KEYWORD_ONLY", "_VAR_KEYWORD"};

// The kinds a plain function's parameters get: Parameter's, inspect's own names for them
// (what _signature_from_function gives), members of inspect's _ParameterKind in their order.
bool inspects_kinds(PyObject* inspect_dict, PyObject* parameter_dict) {
    PyObject* kind_class = entry(inspect_dict, "_ParameterKind");
    if (!inspects_class(kind_class)) return false;
    static constexpr const char* kKinds[] = {
        "POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
    for (long value = 0; value < static_cast<long>(std::size(kKinds)); ++value) {
        PyObject* kind = entry(parameter_dict, kKinds[value]);
        if (kind == nullptr || Py_TYPE(kind) != reinterpret_cast<PyTypeObject*>(kind_class) ||
            entry(inspect_dict, kInspectKindNames[value]) != kind)
            return false;
        // An int subclass's own value: no Python code runs.
        const long number = PyLong_AsLong(kind);
        if (number == -1 && PyErr_Occurred()) throw_pending();
        if (number != value) return false;
    }
    return true;
}

// The functions of inspect's namespace that building a bound plain function's signature runs.
constexpr const char* kPathFunctions[] = {"signature",
                                          "_signature_from_callable",
                                          "_signature_from_function",
                                          "_signature_bound_method",
                                          "unwrap",
                                          "get_annotations",
                                          "isfunction"};
// The properties of Signature's and Parameter's the signature is built and read with.
constexpr const char* kSignatureProperties[] = {"parameters"};
constexpr const char* kParameterProperties[] = {"kind", "name", "default"};

// The getter of an exact property of inspect's own (borrowed: the property holds it), or null.
PyObject* inspects_property_getter(PyObject* owner_dict, const char* name, PyObject* inspect_dict) {
    PyObject* found = entry(owner_dict, name);
    if (found == nullptr || !Py_IS_TYPE(found, &PyProperty_Type)) return nullptr;
    Ref getter = attribute(found, "fget");
    return inspects_function(getter.get(), inspect_dict) ? getter.get() : nullptr;
}

// Every object inspect.signature builds a bound plain function's signature with is inspect's
// own: not a stand-in installed before the module was imported.
bool all_inspects_own(PyObject* inspect_dict, PyObject* signature_dict, PyObject* parameter_dict) {
    for (const char* name : kPathFunctions) {
        if (!inspects_function(entry(inspect_dict, name), inspect_dict)) return false;
    }
    for (const char* name : kSignatureProperties) {
        if (inspects_property_getter(signature_dict, name, inspect_dict) == nullptr) return false;
    }
    for (const char* name : kParameterProperties) {
        if (inspects_property_getter(parameter_dict, name, inspect_dict) == nullptr) return false;
    }
    PyObject* parameter_class = entry(inspect_dict, "Parameter");
    if (entry(signature_dict, "_parameter_cls") != parameter_class) return false;
    PyObject* from_callable = entry(signature_dict, "from_callable");
    if (from_callable == nullptr || !Py_IS_TYPE(from_callable, &PyClassMethod_Type)) return false;
    Ref wrapped = attribute(from_callable, "__func__");
    if (!inspects_function(wrapped.get(), inspect_dict)) return false;
    for (const char* name : {"__init__", "replace"}) {
        if (!inspects_function(entry(signature_dict, name), inspect_dict)) return false;
    }
    return inspects_function(entry(parameter_dict, "__init__"), inspect_dict) &&
           inspects_kinds(inspect_dict, parameter_dict);
}

// Every name `code` (and the code of the functions and comprehensions it defines) looks up,
// as a global or an attribute.
void add_names_read(PyObject* code, PyObject* names_read) {
    Ref names = attribute(code, "co_names");
    for_each(names.get(), [&](const Ref& name) { check(PySet_Add(names_read, name.get())); });
    Ref constants = attribute(code, "co_consts");
    for_each(constants.get(), [&](const Ref& constant) {
        if (PyCode_Check(constant.get())) add_names_read(constant.get(), names_read);
    });
}

void add_name(PyObject* names_read, const char* name) {
    check(PySet_Add(names_read, Ref::own(PyUnicode_InternFromString(name)).get()));
}

// The names under which building a bound plain function's signature, and reading it as the
// runner's slow path does, finds anything in inspect's namespace or its two classes': those the
// code of the functions it runs looks up, those the type machinery looks up in a class it
// makes instances of and reads and sets their attributes through, and those the runner reads.
Ref names_read_by_the_path(PyObject* inspect_dict, PyObject* signature_dict, PyObject* parameter_dict) {
    Ref names_read = Ref::own(PySet_New(nullptr));
    auto add_code_of = [&](PyObject* function) { add_names_read(PyFunction_GET_CODE(function), names_read.get()); };
    for (const char* name : kPathFunctions) add_code_of(entry(inspect_dict, name));
    Ref from_callable = attribute(entry(signature_dict, "from_callable"), "__func__");
    add_code_of(from_callable.get());
    for (const char* name : {"__init__", "replace"}) add_code_of(entry(signature_dict, name));
    add_code_of(entry(parameter_dict, "__init__"));
    for (const char* name : kSignatureProperties)
        add_code_of(inspects_property_getter(signature_dict, name, inspect_dict));
    for (const char* name : kParameterProperties)
        add_code_of(inspects_property_getter(parameter_dict, name, inspect_dict));
    for (const char* name : {"__new__",
                             "__init__",
                             "__getattribute__",
                             "__getattr__",
                             "__setattr__",
                             "__delattr__",
                             "__del__",
                             "signature",
                             "Signature",
                             "Parameter",
                             "parameters",
                             "values",
                             "kind",
                             "name",
                             "from_callable",
                             "_parameter_cls",
                             "iskeyword",
                             "_empty",
                             "_ParameterKind",
                             "POSITIONAL_ONLY",
                             "POSITIONAL_OR_KEYWORD",
                             "VAR_POSITIONAL",
                             "KEYWORD_ONLY",
                             "VAR_KEYWORD"}) {
        add_name(names_read.get(), name);
    }
    for (const char* name : kInspectKindNames) add_name(names_read.get(), name);
    return Ref::own(PySequence_Tuple(names_read.get()));
}

#if PY_VERSION_HEX >= 0x030C0000
// sys.monitoring.get_tool, where it is the built-in taking one argument it is on the
// interpreters the module is tested with.
bool remember_get_tool() {
    Ref sys = Ref::own(PyImport_ImportModule("sys"));
    Ref monitoring = getattr(sys.get(), names.monitoring);
    Ref get_tool = getattr(monitoring.get(), names.get_tool);
    if (!PyCFunction_Check(get_tool.get()) || PyCFunction_GetFlags(get_tool.get()) != METH_O) return false;
    machinery.get_tool = PyCFunction_GetFunction(get_tool.get());
    machinery.get_tool_module = Py_XNewRef(PyCFunction_GetSelf(get_tool.get()));
    for (long tool = 0; tool < static_cast<long>(machinery.tool_ids.size()); ++tool) {
        machinery.tool_ids[tool] = Ref::own(PyLong_FromLong(tool)).release();
    }
    return true;
}
#endif

// No trace or profile function on this thread, and (from 3.12 on) no sys.monitoring tool in
// use: nothing that would see inspect's code run.
bool nothing_watches() {
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr) return false;
#if PY_VERSION_HEX >= 0x030C0000
    for (PyObject* tool : machinery.tool_ids) {
        Ref registered = Ref::own(machinery.get_tool(machinery.get_tool_module, tool));
        if (registered.get() != Py_None) return false;
    }
#endif
    return true;
}

bool tested_interpreter_running() {
    // The running interpreter's minor version is the one the module was built for.
    return kTestedInterpreter && (Py_Version >> 16) == (PY_VERSION_HEX >> 16);
}

}  // namespace

void remember_signature_machinery(PyObject* globals) {
    if (!tested_interpreter_running()) return;
    Ref inspect = lookup_global(globals, names.inspect);
    if (!PyModule_CheckExact(inspect.get())) return;
    Ref signature = getattr(inspect.get(), names.signature);
    PyObject* inspect_dict = PyModule_GetDict(inspect.get());  // borrowed
    if (entry(inspect_dict, "signature") != signature.get()) return;
    PyObject* signature_class = entry(inspect_dict, "Signature");
    PyObject* parameter_class = entry(inspect_dict, "Parameter");
    if (!inspects_class(signature_class) || !inspects_class(parameter_class)) return;
    Ref signature_dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(signature_class)));
    Ref parameter_dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(parameter_class)));
    for (PyObject* dict : {inspect_dict, signature_dict.get(), parameter_dict.get()}) {
        if (!keyed_by_exact_strs(dict)) return;
    }
    if (!all_inspects_own(inspect_dict, signature_dict.get(), parameter_dict.get())) return;
    Ref keywords = Ref::steal(keyword_set(entry(inspect_dict, "iskeyword")));
    if (!keywords) return;
#if PY_VERSION_HEX >= 0x030C0000
    if (!remember_get_tool()) return;
#endif
    PyObject* empty = entry(inspect_dict, "_empty");
    if (empty == nullptr) return;
    // The built-ins inspect's functions look names up in, and the modules its namespace holds.
    Ref builtins = attribute(signature.get(), "__builtins__");
    if (!PyDict_CheckExact(builtins.get()) || !keyed_by_exact_strs(builtins.get())) return;
    std::array<Ref, 3> module_dicts;
    const char* const module_names[] = {"functools", "types", "sys"};
    for (size_t i = 0; i < std::size(module_names); ++i) {
        PyObject* module = entry(inspect_dict, module_names[i]);
        if (module == nullptr || !PyModule_CheckExact(module)) return;
        module_dicts[i] = Ref::borrow(PyModule_GetDict(module));
        if (!keyed_by_exact_strs(module_dicts[i].get())) return;
    }
    Ref read_names = names_read_by_the_path(inspect_dict, signature_dict.get(), parameter_dict.get());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(read_names.get()); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(read_names.get(), i))) return;
    }
    machinery.read_names = read_names.release();
    machinery.keywords = keywords.release();
    SignatureBuilders& builders = machinery.builders;
    builders.signature_class = Py_NewRef(signature_class);
    builders.parameter_class = Py_NewRef(parameter_class);
    builders.signature_from_callable = Py_NewRef(entry(inspect_dict, "_signature_from_callable"));
    builders.signature_bound_method = Py_NewRef(entry(inspect_dict, "_signature_bound_method"));
    builders.get_annotations = Py_NewRef(entry(inspect_dict, "get_annotations"));
    builders.empty = Py_NewRef(empty);
    for (size_t kind = 0; kind < std::size(kInspectKindNames); ++kind) {
        builders.kinds[kind] = Py_NewRef(entry(inspect_dict, kInspectKindNames[kind]));
    }
    machinery.namespaces = {remember_namespace(Ref::borrow(inspect_dict)),
                            remember_namespace(std::move(signature_dict)),
                            remember_namespace(std::move(parameter_dict)),
                            remember_namespace(std::move(builtins)),
                            remember_namespace(std::move(module_dicts[0])),
                            remember_namespace(std::move(module_dicts[1])),
                            remember_namespace(std::move(module_dicts[2]))};
    machinery.signature = signature.release();
    machinery.inspect = inspect.release();
    machinery.remembered = true;
}

bool signature_machinery_unchanged(PyObject* inspect, PyObject* signature) {
    if (!machinery.remembered || inspect != machinery.inspect || signature != machinery.signature) return false;
    for (Namespace& space : machinery.namespaces) {
        if (!unchanged(space)) return false;
    }
    return nothing_watches();
}

namespace {

// What every keyword of the grammar is: 2 to 8 ASCII letters, beginning with one of a few.
constexpr size_t length_of(const char* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}
constexpr auto keyword_bounds() {
    size_t shortest = 100, longest = 0;
    for (const char* keyword : kKeywords) {
        shortest = std::min(shortest, length_of(keyword));
        longest = std::max(longest, length_of(keyword));
    }
    return std::pair{shortest, longest};
}
constexpr auto kKeywordLengths = keyword_bounds();
constexpr bool begins_a_keyword(char first) {
    for (const char* keyword : kKeywords) {
        if (keyword[0] == first) return true;
    }
    return false;
}

// Whether `name` (an exact str) could be in the keyword set at all, without looking it up.
bool may_be_keyword(PyObject* name) {
    if (!compat::unicode_ready(name)) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length < static_cast<Py_ssize_t>(kKeywordLengths.first) ||
        length > static_cast<Py_ssize_t>(kKeywordLengths.second) || !PyUnicode_IS_ASCII(name))
        return false;
    return begins_a_keyword(static_cast<char>(PyUnicode_1BYTE_DATA(name)[0]));
}

}  // namespace

bool is_keyword(PyObject* name) { return may_be_keyword(name) && check(PySet_Contains(machinery.keywords, name)) == 1; }

const SignatureBuilders& signature_builders() { return machinery.builders; }

}  // namespace quorvel::fast
