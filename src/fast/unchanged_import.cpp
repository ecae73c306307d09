#include "fast/unchanged_import.hpp"

#include <array>
#include <cstdint>

#include "fast/exact_str_keys.hpp"
#include "module/compat.hpp"
#include "module/names.hpp"

namespace quorvel::fast {
namespace {

// A dict found keyed by exact strs at its version then: until it changes, a lookup of an
// exact str in it runs no code.
struct CheckedDict {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    // Dict versions are unique only among one interpreter's dicts.
    int64_t interpreter = -1;
};

// The module dict and the namespaces of the two host modules imported on every call;
// interpreter facts, not call state: the GIL orders every use.
constexpr std::size_t kChecked = 4;
std::array<CheckedDict, kChecked> checked;
std::size_t next_replaced = 0;

bool lookups_run_no_code(PyObject* dict, int64_t interpreter) {
    if (!PyDict_CheckExact(dict)) return false;
    const uint64_t version = compat::dict_version(dict);
    for (const CheckedDict& known : checked) {
        if (known.dict == dict && known.version == version && known.interpreter == interpreter) return true;
    }
    if (!keyed_by_exact_strs(dict)) return false;
    checked[next_replaced] = CheckedDict{dict, version, interpreter};
    next_replaced = (next_replaced + 1) % kChecked;
    return true;
}

// dict[name] (borrowed, null when missing) in a dict whose lookups run no code.
PyObject* entry_of(PyObject* dict, PyObject* name, bool& failed) {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found == nullptr && PyErr_Occurred()) {
        PyErr_Clear();  // the import meets it on its own lookup
        failed = true;
    }
    return found;
}

// Whether the import's "being initialised" test of `spec` (its `_initializing`, tested for
// truth; a missing attribute counts as false) finds it false while running no code: None
// (whose type nothing can change), or an object read by the generic lookup with no class
// attribute of that name (so no descriptor answers) whose value is False or missing.
bool not_initializing(PyObject* spec) {
    if (spec == Py_None) return true;
    PyTypeObject* type = Py_TYPE(spec);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    Ref on_type = Ref::steal(compat::type_lookup(type, names._initializing));
    if (on_type || PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    Ref value = Ref::steal(PyObject_GenericGetAttr(spec, names._initializing));
    if (!value) {
        const bool missing = PyErr_ExceptionMatches(PyExc_AttributeError) != 0;
        PyErr_Clear();
        return missing;
    }
    return value.get() == Py_False;
}

}  // namespace

PyObject* module_dict_if_there() {
    if (compat::interpreter_finalizing()) return nullptr;
    // Asking the module dict for a name no module has (which no import statement can give)
    // finds nothing while the dict is there, and raises RuntimeError once it is gone; it
    // allocates nothing, so it cannot fail otherwise.
    PyObject* found = PyImport_GetModule(names.no_module_name);
    if (found != nullptr || PyErr_Occurred()) {
        Py_XDECREF(found);
        PyErr_Clear();
        return nullptr;
    }
    return PyImport_GetModuleDict();
}

std::optional<Ref> imported_module(PyObject* modules, PyObject* name, bool from_list) {
    if (!PyUnicode_CheckExact(name)) return std::nullopt;
    const int64_t interpreter = compat::running_interpreter();
    if (!lookups_run_no_code(modules, interpreter)) return std::nullopt;
    bool failed = false;
    PyObject* found = entry_of(modules, name, failed);
    if (found == nullptr || !PyModule_CheckExact(found)) return std::nullopt;
    Ref module = Ref::borrow(found);
    PyObject* namespace_ = PyModule_GetDict(module.get());
    if (namespace_ == nullptr || !lookups_run_no_code(namespace_, interpreter)) return std::nullopt;
    // The module type (which nothing can change) has none of these names: each is read from
    // the namespace.
    PyObject* spec = entry_of(namespace_, names.dunder_spec, failed);
    if (spec == nullptr) return std::nullopt;
    Ref held_spec = Ref::borrow(spec);
    if (!not_initializing(held_spec.get())) return std::nullopt;
    if (from_list) {
        // No package, and no __getattr__ to ask for its __path__: the import asks nothing more.
        if (entry_of(namespace_, names.dunder_path, failed) != nullptr || failed) return std::nullopt;
        if (entry_of(namespace_, names.dunder_getattr, failed) != nullptr || failed) return std::nullopt;
    }
    return module;
}

}  // namespace quorvel::fast
