// Raising, chaining and "finally" blocks with Python's semantics.
#pragma once
#include <Python.h>

#include <utility>

#include "module/ref.hpp"

namespace quorvel {

// raise type(message): chained to the exception being handled, as a plain raise is. A message
// that cannot be made (no memory) leaves that MemoryError pending instead: never an exception
// without its text.
[[noreturn]] void raise(PyObject* type, const Ref& message);
[[noreturn]] void raise(PyObject* type, const char* message);
// The same, the message made as PyUnicode_FromFormat makes it. set_error_format leaves the
// error pending and returns, for code that reports failure by its result.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
void set_error_format(PyObject* type, const char* format, ...);

// Takes the pending exception off the interpreter, normalised, its traceback attached.
Ref fetch_exception();
// Puts an exception taken by fetch_exception() back as the pending one.
void restore_exception(Ref exception);

// True if the pending exception is an instance of `type` (a class or a tuple of classes).
bool pending_matches(PyObject* type);

// raise type(message) from cause: __cause__ and __context__ are `cause`,
// __suppress_context__ is True.
[[noreturn]] void raise_from(PyObject* type, const Ref& message, Ref cause);

// Converts whatever C++ exception is being handled into a pending Python exception; a forced
// unwind (a thread that is ending) is rethrown instead, never caught. Call only inside a catch
// block, first: every catch-all of the module begins with it.
void set_error_from_current_exception();

// Runs `work` as code inside `except` (or `finally`) runs while `handled` (an exception taken
// off the interpreter) is the one being handled: an error raised by `work` carries `handled`
// as its __context__, as Python chains it. The caller's own handled exception (sys.exc_info()
// of the calling frame, a generator's included) is neither read into nor written from here:
// the chaining is done by hand. Throws `work`'s error (pending); returns normally otherwise,
// with nothing pending.
template <class Work>
void run_while_handling(const Ref& handled, Work&& work);

// Runs `cleanup` as Python runs a finally block when `pending` (an exception taken by
// fetch_exception(), or null) is propagating: an error of the cleanup carries `pending` as
// __context__ and replaces it. Returns false with the cleanup's error set; true with `pending`
// restored (if any).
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
// The exception being handled by the caller now, or null: what errors raised meanwhile take
// as their __context__.
Ref callers_handled_exception();
// Makes `raised` carry `handled` where Python would have put it had `handled` been the
// exception being handled when `raised` (and whatever it was chained from meanwhile) was
// raised: the link of `raised`'s context chain that points at `outer` (the caller's handled
// exception, or the chain's end) now points at `handled`.
void chain_as_handled(PyObject* raised, PyObject* handled, PyObject* outer);
}  // namespace detail

template <class Work>
void run_while_handling(const Ref& handled, Work&& work) {
    Ref outer = detail::callers_handled_exception();
    try {
        work();
    } catch (...) {
        set_error_from_current_exception();
        if (handled) {
            Ref raised = fetch_exception();
            detail::chain_as_handled(raised.get(), handled.get(), outer.get());
            restore_exception(std::move(raised));
        }
        throw_pending();
    }
}

template <class Cleanup>
bool run_finally(Ref pending, Cleanup&& cleanup) {
    try {
        run_while_handling(pending, cleanup);
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
    restore_exception(std::move(pending));
    return true;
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
    run_while_handling(cause, [&] { message = make_message(); });
    raise_from(type, message, std::move(cause));
}

}  // namespace quorvel
