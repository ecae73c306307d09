/*
 * Performs the releases that may free an object, leaking the reference where this thread cannot
 * run the interpreter.
 */
#include "module/ref.hpp"

#include "module/compat.hpp"

namespace quorvel {

namespace detail {

std::atomic<bool> releases_guarded{false};

void release_guarded(PyObject* p) noexcept {
    if (!compat::thread_can_run_interpreter()) {
        // Relaxed order is enough, as the flag publishes no other data.
        releases_guarded.store(true, std::memory_order_relaxed);
        return;
    }
    Py_DECREF(p);
}

}  // namespace detail

}  // namespace quorvel
