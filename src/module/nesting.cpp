#include "module/nesting.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "module/errors.hpp"
#include "module/stack_bounds.hpp"

namespace quorvel {
namespace {

// The suffix of the RecursionError for sub-prompt nesting that goes too deep.
constexpr const char kNestingTooDeep[] = " while running a sub-prompt node";

// The module's own count of nested node runs on this thread, held against the interpreter's
// recursion limit: the interpreter's counter does not follow the limit from 3.12 on, and the
// module's frames are not Python frames.
thread_local int nesting_depth = 0;

// Headroom kept free below the deepest nested run, for the node function's own work: 256 KiB
// where the stack allows it, a quarter of a small stack, and never less than one node run and
// its call take (measured: about 0.7 KiB per nested level and a leaf run with its Python call
// in under 8 KiB; twice that is kept). Sanitizer builds use about three times more per frame.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kFullReserve = 2u << 20;
constexpr std::uintptr_t kOneNestedRun = 48u << 10;
#else
constexpr std::uintptr_t kFullReserve = 256u << 10;
constexpr std::uintptr_t kOneNestedRun = 16u << 10;
#endif

std::uintptr_t reserve_for(std::uintptr_t stack_size) {
    return std::min(kFullReserve, std::max(stack_size / 4, kOneNestedRun));
}

[[noreturn]] void raise_too_deep() {
    raise_format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kNestingTooDeep);
}

}  // namespace

NestingLevel::NestingLevel() {
    const StackBounds& bounds = current_stack_bounds();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < bounds.lowest || here - bounds.lowest < reserve_for(bounds.size)) raise_too_deep();
    if (nesting_depth >= Py_GetRecursionLimit()) raise_too_deep();
    ++nesting_depth;
}

NestingLevel::~NestingLevel() { --nesting_depth; }

}  // namespace quorvel
