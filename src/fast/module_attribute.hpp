// An attribute of a module that one call reads for every node, taken from an earlier read while
// nothing could have changed what a read finds: the module is exactly a module (ModuleType and
// object, the classes its lookup asks first, cannot change), the name is none of theirs, the
// value was found in the module's dict, and that dict has kept its version and holds only exact
// str keys (so the lookup skipped runs no code).
#pragma once
#include <Python.h>

#include <optional>

#include "fast/remembered_global.hpp"
#include "module/ref.hpp"

namespace quorvel::fast {

class RememberedModuleAttribute {
public:
    // module.<name> as the remembered read found it, while all of the above holds; empty
    // otherwise (the caller reads the attribute).
    std::optional<Ref> recall(PyObject* module, PyObject* name) const;

    // `value` was just read as module.<name>: remembered where the conditions hold.
    void remember(PyObject* module, PyObject* name, const Ref& value);

private:
    RememberedGlobal entry_;
};

}  // namespace quorvel::fast
