// The owner of one Python reference, and the C++ signal that a Python error is pending.
#pragma once
#include <Python.h>

#include <utility>

#include "module/compat.hpp"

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
// Py_DECREF(p) while the interpreter finalises: only from a thread that holds the GIL; from any
// other the reference is left alone.
void release_while_finalizing(PyObject* p) noexcept;
}  // namespace detail

// Lets go of one reference. When the interpreter finalises, it ends a daemon thread that asks
// for the GIL back by unwinding that thread's stack (a forced unwind), and every owner on the
// way is destroyed without the GIL while the thread that finalises runs on; the process is
// ending, so such an owner leaks its reference. No release from that thread may touch the
// object, not even to lower a count above one: that write races the finalising thread's own
// (a lost update frees an object still in use), and a release that frees runs the interpreter.
// C++ itself cannot tell a forced unwind from a normal return in the frames it passes, so every
// release asks whether the interpreter finalises (one call, which reads one flag) and, only
// then, whether this thread holds the GIL.
inline void release_reference(PyObject* p) {
    if (!compat::interpreter_finalizing()) {
        Py_DECREF(p);
    } else {
        detail::release_while_finalizing(p);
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
