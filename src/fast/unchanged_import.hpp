// An import that would hand back the module sys.modules already holds, answered without the
// import machinery: the import's own reads of that module, made where none of them can run
// code, and nothing else.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// The interpreter's module dict, where it is certainly there; null while the interpreter is
// finalising (it drops the dict late in its finalisation, and asking for it then is fatal).
// Valid for imported_module until Python code runs.
PyObject* module_dict_if_there();

// The module `import name` (with `from_list` false) or `from name import ...` (true) returns,
// for an absolute name, taken from `modules` (what module_dict_if_there gave, no Python code
// run since) where the import would return its entry as it is and no read the import makes of
// it can run code. That is: the module dict an exact dict keyed by exact strs, the entry an
// exact module whose namespace holds `__spec__`, that spec None or an object whose
// `_initializing` reads through the generic lookup with no class attribute of that name and is
// False (or missing): the module is not being initialised; and, for a from-import, a
// namespace without `__path__` (no package: the import takes no names itself) and without
// `__getattr__`. Empty otherwise, and the import itself decides.
std::optional<Ref> imported_module(PyObject* modules, PyObject* name, bool from_list);

}  // namespace quorvel::fast
