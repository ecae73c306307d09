#include "module/nesting.hpp"

#include <Python.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>


namespace quorvel {
namespace {

// The suffix of the RecursionError for sub-prompt nesting that goes too deep.
constexpr const char kNestingTooDeep[] = " while running a sub-prompt node";

// Stack kept free below the deepest nested run, for the node functions and Python code that
// run there. Sanitizer builds use several times more stack per frame.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kStackReserve = 2u << 20;
#else
constexpr std::uintptr_t kStackReserve = 256u << 10;
#endif

// The lowest address of the current thread's stack; looked up once per thread (for the main
// thread the lookup reads the process's memory map).
std::uintptr_t stack_lowest_address() {
    thread_local std::uintptr_t lowest = 0;
    if (lowest == 0) {
        pthread_attr_t attributes;
        void* address = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            if (pthread_attr_getstack(&attributes, &address, &size) != 0) address = nullptr;
            pthread_attr_destroy(&attributes);
        }
        lowest = address != nullptr ? reinterpret_cast<std::uintptr_t>(address) : 1;
    }
    return lowest;
}

bool stack_nearly_exhausted() {
    const std::uintptr_t lowest = stack_lowest_address();
    if (lowest <= 1) return false;  // unknown bounds: the interpreter's recursion limit still holds
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < lowest || here - lowest < kStackReserve;
}

}  // namespace

NestingLevel::NestingLevel() {
    if (stack_nearly_exhausted()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kNestingTooDeep);
        throw_pending();
    }
    if (Py_EnterRecursiveCall(kNestingTooDeep) != 0) throw_pending();
}

NestingLevel::~NestingLevel() { Py_LeaveRecursiveCall(); }

}  // namespace quorvel
