// The owner of one Python reference, and the C++ signal that a Python error is pending.
#pragma once
#include <Python.h>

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
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace quorvel
