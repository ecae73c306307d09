// The depth guard for nested node runs.
#pragma once
#include "module/ref.hpp"

namespace quorvel {

// One level of nested node runs, held for the length of that run. It counts one interpreter
// recursion level and refuses to start when the current thread's C stack is nearly used up,
// so a deep graph ends in RecursionError instead of overflowing the stack.
class NestingLevel {
public:
    NestingLevel();
    ~NestingLevel();
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

}  // namespace quorvel
