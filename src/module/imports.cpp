/*
 * Carries out imports in two steps: the import system yields a module, then a from-import reads
 * the name off it, trying sys.modules before it throws with an ImportError pending.
 */
#include "module/imports.hpp"

#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel {

Ref import_module(PyObject* name, PyObject* globals) {
    // With no fromlist a dotted name gives the top package: importing a.b returns a. Level 0 makes
    // the import absolute.
    return Ref::own(PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0));
}

Ref import_for_from(PyObject* module_name, PyObject* fromlist, PyObject* globals) {
    // A non-empty fromlist makes the same call return the submodule itself: a.b gives a.b, not a.
    return Ref::own(PyImport_ImportModuleLevelObject(module_name, globals, nullptr, fromlist, 0));
}

Ref take_from(PyObject* module, PyObject* name) {
    if (Ref value = getattr_or_null(module, name)) return value;
    // A submodule that is imported but not yet bound on its package.
    Ref package_name = getattr_or_null(module, names.dunder_name);
    if (package_name && PyUnicode_Check(package_name.get())) {
        Ref full_name = Ref::own(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
        // This reads sys.modules and imports nothing; null without an error means the submodule is
        // not there.
        PyObject* found = PyImport_GetModule(full_name.get());  // new reference or null
        if (found != nullptr) return Ref::steal(found);
        if (PyErr_Occurred()) throw_pending();
    }
    PyObject* shown_package = package_name ? package_name.get() : Py_None;
    Ref path = getattr_or_null(module, names.dunder_file);
    Ref message;
    if (path && PyUnicode_Check(path.get())) {
        message = Ref::own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown_package, path.get()));
    } else {
        message =
            Ref::own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown_package));
        // A __file__ that is not a str is dropped, so the exception's path agrees with the unknown
        // location in its message.
        path = Ref();
    }
    PyErr_SetImportError(message.get(), package_name ? package_name.get() : nullptr, path ? path.get() : nullptr);
    throw_pending();
}

Ref import_from(PyObject* module_name, PyObject* name, PyObject* globals) {
    Ref fromlist = Ref::own(PyTuple_Pack(1, name));
    Ref module = import_for_from(module_name, fromlist.get(), globals);
    return take_from(module.get(), name);
}

}  // namespace quorvel
