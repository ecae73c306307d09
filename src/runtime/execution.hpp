// Running a black box: execute_subprompt, which runs the sub-prompt's needed nodes once each,
// on demand, through the host's node classes, and returns the black box's output slots.
#pragma once
#include "module/function.hpp"

namespace quorvel::runtime {

extern const FunctionDecl execute_subprompt_decl;

}  // namespace quorvel::runtime
