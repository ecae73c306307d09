// The 3.10 build's own BlackBoxRuntime methods: the external-input map without unwrapping,
// link values without index checks, and the runner without hidden values, normalisation,
// signature filter or unwrapping.
#pragma once
#include "module/function.hpp"

namespace quorvel::build310 {

extern const FunctionDecl resolve_external_inputs_decl;
extern const FunctionDecl resolve_value_decl;
extern const FunctionDecl execute_subprompt_decl;

}  // namespace quorvel::build310
