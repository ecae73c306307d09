#include "fast/signature_machinery.hpp"

#include <array>

#include "module/compat.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::fast {
namespace {

// One object inspect.signature relies on, found under `name` in a namespace.
struct Remembered {
    const char* name;
    PyObject* key = nullptr;    // the name, interned; both kept for the life of the process,
    PyObject* value = nullptr;  // as the module's interned names are
};

// In inspect's namespace, in Signature's and in Parameter's: the functions and classes a
// signature of a bound plain function is built with, and the parameter kinds.
std::array<Remembered, 9> inspect_names = {{{"signature"},
                                            {"Signature"},
                                            {"Parameter"},
                                            {"_signature_from_callable"},
                                            {"_signature_from_function"},
                                            {"_signature_bound_method"},
                                            {"unwrap"},
                                            {"get_annotations"},
                                            {"iskeyword"}}};
std::array<Remembered, 4> signature_names = {{{"from_callable"}, {"_parameter_cls"}, {"__init__"}, {"replace"}}};
std::array<Remembered, 6> parameter_names = {{{"__init__"},
                                              {"POSITIONAL_ONLY"},
                                              {"POSITIONAL_OR_KEYWORD"},
                                              {"VAR_POSITIONAL"},
                                              {"KEYWORD_ONLY"},
                                              {"VAR_KEYWORD"}}};

struct Machinery {
    bool remembered = false;
    PyObject* inspect = nullptr;       // the inspect module
    PyObject* inspect_dict = nullptr;  // its namespace
    PyObject* signature_dict = nullptr;
    PyObject* parameter_dict = nullptr;
    PyObject* keywords = nullptr;  // the frozenset iskeyword tests
    PyObject* get_tool = nullptr;  // sys.monitoring.get_tool, from 3.12 on
};
Machinery machinery;

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on, the interpreter tells of every change to inspect's namespace and to the
// Signature and Parameter classes: the remembered objects are compared again only after one.
bool maybe_changed = true;
bool watched = false;

int on_namespace_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    maybe_changed = true;
    return 0;
}

int on_class_change(PyTypeObject*) {
    maybe_changed = true;
    return 0;
}

bool has_version_tag(PyObject* cls) {
    return PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_VALID_VERSION_TAG);
}

// Watches the namespaces; where the interpreter has no watcher left, they are compared at
// every check instead, and a watcher taken for nothing is handed back (there are few).
void watch(PyObject* inspect_dict, PyObject* signature_class, PyObject* parameter_class) {
    const int dict_watcher = PyDict_AddWatcher(on_namespace_change);
    const int type_watcher = dict_watcher < 0 ? -1 : PyType_AddWatcher(on_class_change);
    if (type_watcher >= 0 && PyDict_Watch(dict_watcher, inspect_dict) == 0 &&
        PyType_Watch(type_watcher, signature_class) == 0 && PyType_Watch(type_watcher, parameter_class) == 0) {
        watched = true;
        return;
    }
    Ref failure = Ref::steal(compat::take_raised_exception());
    // Handing back a watcher this call took cannot fail.
    if (type_watcher >= 0) PyType_ClearWatcher(type_watcher);
    if (dict_watcher >= 0) PyDict_ClearWatcher(dict_watcher);
    if (PyErr_GivenExceptionMatches(failure.get(), PyExc_MemoryError)) {
        compat::set_raised_exception(failure.release());
        throw_pending();
    }
}
#endif

// The keywords of the interpreter's grammar, as the keyword module lists them.
constexpr const char* kKeywords[] = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

// dict[key] (borrowed) or null: an exact str key in a dict runs no Python code.
PyObject* entry(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) throw_pending();
    return found;
}

bool remember_all(PyObject* dict, auto& remembered) {
    for (Remembered& item : remembered) {
        if (item.key == nullptr) item.key = Ref::own(PyUnicode_InternFromString(item.name)).release();
        item.value = entry(dict, item.key);
        if (item.value == nullptr) return false;
        Py_INCREF(item.value);
    }
    return true;
}

bool all_unchanged(PyObject* dict, const auto& remembered) {
    for (const Remembered& item : remembered) {
        if (entry(dict, item.key) != item.value) return false;
    }
    return true;
}

// iskeyword is `frozenset(keyword.kwlist).__contains__`: the fast path tests membership in
// that very set, and only where it holds exactly the grammar's keywords.
PyObject* keyword_set(PyObject* iskeyword) {
    Ref owner = getattr_or_null(iskeyword, names.dunder_self);
    if (!owner || !PyFrozenSet_CheckExact(owner.get())) return nullptr;
    if (PySet_GET_SIZE(owner.get()) != static_cast<Py_ssize_t>(std::size(kKeywords))) return nullptr;
    for (const char* keyword : kKeywords) {
        Ref text = from_utf8(keyword);
        if (check(PySet_Contains(owner.get(), text.get())) == 0) return nullptr;
    }
    return owner.release();
}

bool is_inspects_own_signature(PyObject* signature) {
    if (!PyFunction_Check(signature)) return false;
    Ref module = getattr(signature, names.dunder_module);
    Ref qualname = getattr(signature, names.dunder_qualname);
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "inspect") == 0 &&
           PyUnicode_Check(qualname.get()) && PyUnicode_CompareWithASCIIString(qualname.get(), "signature") == 0;
}

bool nothing_watches() {
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr) return false;
    if (machinery.get_tool == nullptr) return true;
    for (long tool = 0; tool < 6; ++tool) {
        Ref id = Ref::own(PyLong_FromLong(tool));
        Ref registered = call(machinery.get_tool, {id.get()});
        if (registered.get() != Py_None) return false;
    }
    return true;
}

}  // namespace

void remember_signature_machinery(PyObject* globals) {
    Ref inspect = lookup_global(globals, names.inspect);
    Ref signature = getattr(inspect.get(), names.signature);
    if (!PyModule_CheckExact(inspect.get()) || !is_inspects_own_signature(signature.get())) return;
    PyObject* inspect_dict = PyModule_GetDict(inspect.get());  // borrowed
    if (PyFunction_GetGlobals(signature.get()) != inspect_dict || !remember_all(inspect_dict, inspect_names)) return;
    if (inspect_names[0].value != signature.get()) return;
    PyObject* signature_class = inspect_names[1].value;
    PyObject* parameter_class = inspect_names[2].value;
    if (!PyType_Check(signature_class) || !PyType_Check(parameter_class)) return;
    Ref signature_dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(signature_class)));
    Ref parameter_dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(parameter_class)));
    if (!remember_all(signature_dict.get(), signature_names) || !remember_all(parameter_dict.get(), parameter_names))
        return;
    PyObject* keywords = keyword_set(inspect_names[8].value);
    if (keywords == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
    Ref sys = Ref::own(PyImport_ImportModule("sys"));
    Ref monitoring = getattr(sys.get(), names.monitoring);
    machinery.get_tool = getattr(monitoring.get(), names.get_tool).release();
#endif
    machinery.inspect = inspect.release();
    machinery.inspect_dict = Py_NewRef(inspect_dict);
    machinery.signature_dict = signature_dict.release();
    machinery.parameter_dict = parameter_dict.release();
    machinery.keywords = keywords;
#if PY_VERSION_HEX >= 0x030C0000
    watch(inspect_dict, signature_class, parameter_class);
#endif
    machinery.remembered = true;
}

bool signature_machinery_unchanged(PyObject* inspect, PyObject* signature) {
    if (!machinery.remembered || inspect != machinery.inspect || signature != inspect_names[0].value) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (watched && !maybe_changed) return nothing_watches();
#endif
    const bool unchanged = all_unchanged(machinery.inspect_dict, inspect_names) &&
                           all_unchanged(machinery.signature_dict, signature_names) &&
                           all_unchanged(machinery.parameter_dict, parameter_names);
#if PY_VERSION_HEX >= 0x030C0000
    if (unchanged && watched) {
        // A class's watcher may tell of a run of changes only once, until an attribute is
        // looked up through the class again: looking one up in each now makes the next tell.
        getattr(inspect_names[1].value, signature_names[0].key);
        getattr(inspect_names[2].value, parameter_names[1].key);
        // Only a class that holds a version tag tells, and one changed often enough gets none
        // any more: such a class is compared at every check.
        maybe_changed = !has_version_tag(inspect_names[1].value) || !has_version_tag(inspect_names[2].value);
    }
#endif
    return unchanged && nothing_watches();
}

bool is_keyword(PyObject* name) { return check(PySet_Contains(machinery.keywords, name)) == 1; }

}  // namespace quorvel::fast
