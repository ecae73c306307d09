// BlackBoxRuntime.parse_payload and BlackBoxRuntime.materialize_payload: stored black-box
// text, plain or sealed, to the subgraph document.
#pragma once
#include "module/function.hpp"

namespace quorvel::runtime {

extern const FunctionDecl parse_payload_decl;
extern const FunctionDecl materialize_payload_decl;

}  // namespace quorvel::runtime
