#include "fast/method_lookup.hpp"

#include "module/compat.hpp"
#include "module/errors.hpp"

namespace quorvel::fast {

LookedUpMethod::LookedUpMethod(PyObject* obj, PyObject* name) {
    PyObject* method = nullptr;
    const int unbound = compat::method_lookup(obj, name, &method);
    callable_ = Ref::own(method);
    if (unbound) self_ = Ref::borrow(obj);
}

Ref LookedUpMethod::call(PyObject* a, PyObject* b) const {
    // A free slot before the arguments: a bound method puts its instance there instead of
    // copying them.
    PyObject* slots[] = {self_.get(), a, b};
    if (self_) return Ref::own(PyObject_Vectorcall(callable_.get(), slots, 3, nullptr));
    return Ref::own(PyObject_Vectorcall(callable_.get(), slots + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace quorvel::fast
