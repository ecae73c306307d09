#include "module/ref.hpp"

#include "module/compat.hpp"

namespace quorvel::detail {

void release_while_finalizing(PyObject* p) noexcept {
    if (compat::thread_holds_gil()) Py_DECREF(p);
}

}  // namespace quorvel::detail
