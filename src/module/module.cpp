// Start-up: the module object, the one-interpreter rule and the steps that bind every name.
#include <Python.h>

#include <cstdint>

#include "module/compat.hpp"
#include "module/errors.hpp"
#include "module/function.hpp"
#include "module/imports.hpp"
#include "module/layout.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "module/stack_bounds.hpp"

namespace quorvel {
namespace {

// The module lives in one interpreter per process: these record which one, and the module
// object once its start-up has completed.
PyObject* initialised_module = nullptr;
int64_t owner_interpreter = -1;

constexpr const char kInterpreterChanged[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

bool current_interpreter(int64_t* id) {
    *id = PyInterpreterState_GetID(PyInterpreterState_Get());
    return *id >= 0;
}

bool refuse_other_interpreter(int64_t id) {
    if (owner_interpreter >= 0 && owner_interpreter != id) {
        set_error_format(PyExc_ImportError, "%s", kInterpreterChanged);
        return true;
    }
    return false;
}

void bind(PyObject* globals, PyObject* name, PyObject* value) { check(PyDict_SetItem(globals, name, value)); }

// The start-up steps, in order; each binds the names it creates as module attributes.
void run_startup(PyObject* module) {
    note_importing_thread();
    if (!intern_names() || !init_function_type()) throw_pending();
    PyObject* globals = PyModule_GetDict(module);  // borrowed from the module, which outlives this
    const ModuleLayout& layout = module_layout();

    for (PyObject* Names::* name : layout.standard_modules) {
        Ref imported = import_module(names.*name, globals);
        bind(globals, names.*name, imported.get());
    }

    for (std::span<const FromImport> group : layout.from_imports) {
        for (const FromImport& from_import : group) {
            Ref fromlist = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(from_import.names.size())));
            Py_ssize_t index = 0;
            for (PyObject* Names::* name : from_import.names)
                PyTuple_SET_ITEM(fromlist.get(), index++, Py_NewRef(names.*name));
            Ref source = import_for_from(names.*from_import.module, fromlist.get(), globals);
            for (PyObject* Names::* name : from_import.names) {
                Ref value = take_from(source.get(), names.*name);
                bind(globals, names.*name, value.get());
            }
        }
    }

    for (const Constant& constant : layout.constants) {
        Ref value = Ref::own(PyLong_FromLong(constant.value));
        bind(globals, names.*constant.name, value.get());
    }

    for (const FunctionDecl* decl : layout.functions) {
        Ref function = make_function(*decl, globals);
        Ref name = Ref::own(PyUnicode_InternFromString(decl->name));
        bind(globals, name.get(), function.get());
    }

    // type("BlackBoxRuntime", (), namespace), as a class statement makes it.
    Ref namespace_ = new_dict();
    Ref module_name = Ref::own(PyUnicode_InternFromString("quorvel"));
    check(PyDict_SetItem(namespace_.get(), names.dunder_module, module_name.get()));
    check(PyDict_SetItem(namespace_.get(), names.dunder_qualname, names.BlackBoxRuntime));
    for (const FunctionDecl* decl : layout.runtime_methods) {
        Ref method = make_static_method(*decl, globals);
        Ref name = Ref::own(PyUnicode_InternFromString(decl->name));
        check(PyDict_SetItem(namespace_.get(), name.get(), method.get()));
    }
    Ref bases = Ref::own(PyTuple_New(0));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), {names.BlackBoxRuntime, bases.get(), namespace_.get()});
    bind(globals, names.BlackBoxRuntime, cls.get());

    if (layout.remember != nullptr) layout.remember(globals);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t id;
    if (!current_interpreter(&id) || refuse_other_interpreter(id)) return nullptr;
    if (initialised_module != nullptr) {
        // Re-import after removal from sys.modules: the same object. CPython resets the
        // module's state pointer and runs the exec slot again, which then does nothing; the
        // zero-size state it made for the object the first time is released here.
        PyMem_Free(PyModule_GetState(initialised_module));
        return Py_NewRef(initialised_module);
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

int module_exec(PyObject* module) {
    if (initialised_module != nullptr) {
        if (module == initialised_module) return 0;
        set_error_format(PyExc_RuntimeError,
                         "%s",
                         "Module 'quorvel' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    int64_t id;
    if (!current_interpreter(&id) || refuse_other_interpreter(id)) return -1;
    try {
        run_startup(module);
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
    // Committed only now, so a failed start-up leaves nothing behind and a later import retries.
    initialised_module = Py_NewRef(module);
    owner_interpreter = id;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    QUORVEL_SUPPORT_SLOTS{0, nullptr},
};

// m_size stays 0: a re-import hands back the same object with its state pointer reset.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvel",
    nullptr,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvel

PyMODINIT_FUNC PyInit_quorvel(void) { return PyModuleDef_Init(&quorvel::module_def); }
