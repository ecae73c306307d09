// The owner of one Python reference, and the C++ signal that a Python error is pending.
#pragma once
#include <Python.h>

#include <atomic>
#include <utility>

namespace quorvel {

// Thrown when a Python exception has been set; the function boundary turns it back into
// a NULL return. It carries nothing: the interpreter holds the exception itself.
struct PythonError {};

[[noreturn]] inline void throw_pending() { throw PythonError{}; }

// Throws when an API call that returns -1 on failure has failed; returns its result otherwise.
inline int check(int result) {
    if (result < 0) throw_pending();
    return result;
}

namespace detail {
// Set once a thread has been seen ending inside the module while the interpreter finalises
// (see release_reference): from then on every release takes the guarded path.
extern std::atomic<bool> releases_guarded;
// Py_DECREF(p), unless this thread cannot run the interpreter now (the reference is then
// left alone and releases_guarded set).
void release_guarded(PyObject* p) noexcept;
}  // namespace detail

// Lets go of one reference. When the interpreter finalises, it ends a daemon thread that asks
// for the GIL back by unwinding that thread's stack (a forced unwind), and every owner on the
// way is destroyed without the GIL; the process is ending, so such an owner leaks its
// reference. The guard is consulted where a release would free the object (its deallocator
// runs the interpreter) and, once such a thread has been seen, everywhere: C++ itself cannot
// tell a forced unwind from a normal return in the frames it passes before any catch sees it
// (std::uncaught_exceptions() is 0 there). A release that only lowers a count above one runs
// nothing of the interpreter, and costs a comparison and a load more than Py_DECREF.
inline void release_reference(PyObject* p) {
    if (Py_REFCNT(p) != 1 && !detail::releases_guarded.load(std::memory_order_relaxed)) {
        Py_DECREF(p);
    } else {
        detail::release_guarded(p);
    }
}

class Ref {
public:
    Ref() = default;
    // Takes over a new reference; may be null.
    static Ref steal(PyObject* p) { return Ref(p); }
    // Adds a reference of its own to a borrowed one.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Takes over the new reference an API call returned; a null result means that call set an error.
    static Ref own(PyObject* p) {
        if (p == nullptr) throw_pending();
        return Ref(p);
    }

    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr) release_reference(p_);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace quorvel
