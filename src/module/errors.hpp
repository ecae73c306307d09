// Raising, chaining and "finally" blocks with Python's semantics.
#pragma once
#include <Python.h>

#include <utility>

#include "module/ref.hpp"

namespace quorvel {

// raise type(message): chained to the exception being handled, as a plain raise is.
[[noreturn]] void raise(PyObject* type, const Ref& message);
[[noreturn]] void raise(PyObject* type, const char* message);

// Takes the pending exception off the interpreter, normalised, its traceback attached.
Ref fetch_exception();
// Puts an exception taken by fetch_exception() back as the pending one.
void restore_exception(Ref exception);

// True if the pending exception is an instance of `type` (a class or a tuple of classes).
bool pending_matches(PyObject* type);

// raise type(message) from cause: __cause__ and __context__ are `cause`,
// __suppress_context__ is True.
[[noreturn]] void raise_from(PyObject* type, const Ref& message, Ref cause);

// Converts whatever C++ exception is being handled into a pending Python exception.
// Call only inside a catch block.
void set_error_from_current_exception();

// Runs `cleanup` as Python runs a finally block when `pending` (an exception taken by
// fetch_exception(), or null) is propagating: `pending` is the exception being handled
// meanwhile, so an error of the cleanup carries it as __context__ and replaces it.
// Returns false with the cleanup's error set; true with `pending` restored (if any).
template <class Cleanup>
bool run_finally(Ref pending, Cleanup&& cleanup);

// body() and then cleanup(), where cleanup runs on every exit of body, as `finally` does,
// with body's exception set aside meanwhile; a failing cleanup's error wins.
template <class Body, class Cleanup>
Ref with_finally(Body&& body, Cleanup&& cleanup);

// `except ...: raise type(make_message()) from cause`: the message is made while `cause` is
// the exception being handled, so an error made there carries it as __context__.
template <class MakeMessage>
[[noreturn]] void raise_from_handled(PyObject* type, Ref cause, MakeMessage&& make_message);

// try: body() / except Exception: pass. Returns false when body raised an Exception, which
// is then cleared; anything outside that class (KeyboardInterrupt, SystemExit) propagates.
template <class Body>
bool absorb_exception(Body&& body);

// --- templates ---------------------------------------------------------------------------

namespace detail {
// What sys.exc_info() reports, saved so it can be put back.
struct HandledException {
    Ref type, value, traceback;
};
// Makes `exception` the one being handled (sys.exc_info()); returns what was handled before.
HandledException swap_handled_exception(PyObject* exception);
void restore_handled_exception(HandledException previous);
}  // namespace detail

template <class Cleanup>
bool run_finally(Ref pending, Cleanup&& cleanup) {
    detail::HandledException previous;
    if (pending) previous = detail::swap_handled_exception(pending.get());
    bool ok = true;
    try {
        cleanup();
    } catch (...) {
        set_error_from_current_exception();
        ok = false;
    }
    if (pending) {
        // The cleanup's error, if any, replaces the pending one; it already carries it as
        // __context__ because it was raised while `pending` was the handled exception.
        Ref outcome = ok ? std::move(pending) : fetch_exception();
        detail::restore_handled_exception(std::move(previous));
        restore_exception(std::move(outcome));
    }
    return ok;
}

template <class Body>
bool absorb_exception(Body&& body) {
    try {
        body();
        return true;
    } catch (...) {
        set_error_from_current_exception();
        if (!pending_matches(PyExc_Exception)) throw_pending();
        PyErr_Clear();
        return false;
    }
}

template <class Body, class Cleanup>
Ref with_finally(Body&& body, Cleanup&& cleanup) {
    Ref result;
    try {
        result = body();
    } catch (...) {
        set_error_from_current_exception();
        run_finally(fetch_exception(), cleanup);
        throw_pending();
    }
    if (!run_finally(Ref(), cleanup)) throw_pending();
    return result;
}

template <class MakeMessage>
void raise_from_handled(PyObject* type, Ref cause, MakeMessage&& make_message) {
    Ref message;
    if (!run_finally(std::move(cause), [&] { message = make_message(); })) throw_pending();
    raise_from(type, message, fetch_exception());
}

}  // namespace quorvel
