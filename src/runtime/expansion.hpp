// BlackBoxRuntime.build_expand_plan: the sub-prompt rebuilt through the host's graph builder,
// for the host to run as an expansion of the black-box node.
#pragma once
#include "module/function.hpp"

namespace quorvel::runtime {

extern const FunctionDecl build_expand_plan_decl;

}  // namespace quorvel::runtime
