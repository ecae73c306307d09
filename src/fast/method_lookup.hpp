// A method looked up now and called later, without the bound method getattr would make: the
// interpreter's own method-call lookup, which finds a plain function on the type (none of the
// instance's attributes shadowing it, the type's attribute access the generic one) and leaves
// the instance to be passed as its first argument. Calling the pair later is calling the bound
// method: both hold the function and the instance found at the lookup.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::fast {

class LookedUpMethod {
public:
    // obj.<name>, read now; raises what getattr raises.
    LookedUpMethod(PyObject* obj, PyObject* name);

    // The method called with (a, b), as the bound method would be.
    Ref call(PyObject* a, PyObject* b) const;

private:
    Ref callable_;  // the function found on the type, or what getattr gave
    Ref self_;      // the instance for an unbound function, else null
};

}  // namespace quorvel::fast
