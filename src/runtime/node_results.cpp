#include "runtime/node_results.hpp"

#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::runtime {

bool type_has_class_named(PyObject* value, PyObject* name) {
    // The plain built-in types' MROs hold only built-in classes, none of the names asked for.
    if (is_plain_builtin(value)) return false;
    Ref mro = getattr(reinterpret_cast<PyObject*>(Py_TYPE(value)), names.dunder_mro);
    Ref iterator = iter(mro.get());
    while (Ref cls = next(iterator.get())) {
        Ref class_name = getattr(cls.get(), names.dunder_name);
        if (compare(class_name.get(), name, Py_EQ)) return true;
    }
    return false;
}

bool is_blocker(PyObject* value) { return type_has_class_named(value, names.ExecutionBlocker); }

}  // namespace quorvel::runtime
