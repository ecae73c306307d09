// The depth guard for nested node runs.
#pragma once
#include "module/ref.hpp"

namespace quorvel {

// One level of nested node runs, held for the length of that run. The module counts the levels
// on each thread itself and refuses one past sys.getrecursionlimit(), and it refuses to start
// a level when the thread's C stack is nearly used up, so a deep graph ends in RecursionError
// with the same limit on every interpreter, never in a stack overflow.
class NestingLevel {
public:
    NestingLevel();
    ~NestingLevel();
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

}  // namespace quorvel
