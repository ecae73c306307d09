#include "module/stack_bounds.hpp"

#include <Python.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "module/pyops.hpp"
#include "module/ref.hpp"

// The stack queries bound to their oldest versions, so that the module runs on every glibc
// its wheels are tagged for: the current default versions date from glibc 2.32 and 2.34, when
// the threads library moved into libc, and behave the same.
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstacksize,pthread_attr_getstacksize@GLIBC_2.2.5");
__asm__(".symver pthread_getattr_default_np,pthread_getattr_default_np@GLIBC_2.18");

namespace quorvel {
namespace {

constexpr std::uintptr_t kAssumedMainStack = 8u << 20;
// Where the bounds cannot be read, the estimate's top is recorded early: on the thread that
// imports the module, its frame at import (what is used above it, the import's callers, is
// small and within the guard's reserve); on any other thread, the frame of the module's first
// call there. That call may come anywhere down the stack and what the thread used before it is
// unknown, so there the estimate counts only this small fixed part of the stack below that
// frame, not the thread's whole size: a deep graph ends in RecursionError sooner, never past
// the stack's end.
constexpr std::uintptr_t kStackAfterUnknownUse = 256u << 10;

struct ThreadStack {
    bool known = false;      // the system told the bounds
    bool estimated = false;  // the bounds are an estimate (the system could not tell them)
    bool top_at_import = false;
    StackBounds bounds{0, 0};
    std::uintptr_t highest_seen = 0;  // the estimate's top
};

thread_local ThreadStack thread_stack;

bool read_bounds(StackBounds* bounds) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
    void* address = nullptr;
    std::size_t size = 0;
    const bool read = pthread_attr_getstack(&attributes, &address, &size) == 0 && address != nullptr && size > 0;
    pthread_attr_destroy(&attributes);
    if (read) *bounds = {reinterpret_cast<std::uintptr_t>(address), size};
    return read;
}

bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

std::uintptr_t stack_rlimit_or(std::uintptr_t fallback) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fallback;
    return static_cast<std::uintptr_t>(limit.rlim_cur);
}

// The size the interpreter starts its threads with (_thread.stack_size()), or the system's
// default for new threads when that is 0.
std::uintptr_t configured_thread_stack() {
    Ref thread_module = Ref::own(PyImport_ImportModule("_thread"));
    Ref size = call_method(thread_module.get(), names.stack_size);
    const std::size_t configured = PyLong_AsSize_t(size.get());
    if (configured == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_pending();
    if (configured > 0) return configured;
    pthread_attr_t defaults;
    std::size_t default_size = 0;
    if (pthread_getattr_default_np(&defaults) == 0) {
        if (pthread_attr_getstacksize(&defaults, &default_size) != 0) default_size = 0;
        pthread_attr_destroy(&defaults);
    }
    return default_size > 0 ? default_size : std::min(stack_rlimit_or(kAssumedMainStack), kAssumedMainStack);
}

}  // namespace

void note_importing_thread() {
    thread_stack.top_at_import = true;
    thread_stack.highest_seen = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

const StackBounds& current_stack_bounds() {
    ThreadStack& stack = thread_stack;
    if (stack.known) return stack.bounds;
    if (!stack.estimated) {
        if (read_bounds(&stack.bounds)) {
            stack.known = true;
            return stack.bounds;
        }
        const std::uintptr_t size = is_main_thread() ? std::min(stack_rlimit_or(kAssumedMainStack), kAssumedMainStack)
                                                     : configured_thread_stack();
        stack.bounds.size = stack.top_at_import ? size : std::min(size, kStackAfterUnknownUse);
        stack.estimated = true;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    stack.highest_seen = std::max(stack.highest_seen, here);
    stack.bounds.lowest = stack.highest_seen > stack.bounds.size ? stack.highest_seen - stack.bounds.size : 0;
    return stack.bounds;
}

}  // namespace quorvel
