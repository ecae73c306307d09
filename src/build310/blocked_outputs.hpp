// The node outputs of a blocked node in the 3.10 build, which reads no RETURN_TYPES: a tuple
// of one type of its own holding the blocker, which every index of it gives.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::build310 {

// A new BlockedOutputs tuple holding `blocker`.
Ref blocked_outputs(PyObject* blocker);

// The blocker `outputs` holds when it is a BlockedOutputs tuple (borrowed), else null.
PyObject* blocker_of(PyObject* outputs);

}  // namespace quorvel::build310
