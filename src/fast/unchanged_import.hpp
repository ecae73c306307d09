// An import that would hand back the module sys.modules already holds, answered without the
// import machinery: the import's own reads of that module, made where none of them can run
// code, and nothing else.
#pragma once
#include <Python.h>

#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

// The module `import name` (with `from_list` false) or `from name import ...` (true) returns,
// for an absolute name: the entry of the interpreter's module dict, taken where the import
// would return it as it is and no read the import makes of it can run code. That is: the
// module dict an exact dict keyed by exact strs, the entry an exact module whose namespace
// holds `__spec__`, that spec None or an object whose `_initializing` reads through the
// generic lookup with no class attribute of that name and is False (or missing): the module
// is not being initialised; and, for a from-import, a namespace without `__path__` (no
// package: the import takes no names itself) and without `__getattr__`. Empty otherwise (and
// while the interpreter is finalising), and the import itself decides.
std::optional<Ref> imported_module(PyObject* name, bool from_list);

}  // namespace quorvel::fast
