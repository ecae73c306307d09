// The current thread's C stack, as the depth guard needs it.
#pragma once
#include <cstdint>

namespace quorvel {

struct StackBounds {
    std::uintptr_t lowest;  // the lowest usable address
    std::uintptr_t size;    // the stack's whole size
};

// The bounds of the calling thread's stack, read once per thread. When the system cannot tell
// them, they are estimated: the highest frame seen on the thread (from its import on the
// importing thread) as its top, and as its size the smaller of RLIMIT_STACK and 8 MiB for the
// main thread, the size configured for the interpreter's threads (else the system's default)
// for any other, and at most a small fixed part of that below the top on a thread whose top
// was not seen at import. Throws PythonError if the interpreter cannot be asked for that
// configured size.
const StackBounds& current_stack_bounds();

// Records the calling thread's current frame as its stack's top for an estimate; start-up
// calls it on the importing thread. Reads nothing of the system.
void note_importing_thread();

}  // namespace quorvel
