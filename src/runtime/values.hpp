// Link values and output indices: unwrapping host output wrappers, resolving one input value
// of a node entry, and checking output indices against actual and declared output counts.
#pragma once
#include "module/function.hpp"

namespace quorvel::runtime {

extern const FunctionDecl unwrap_node_output_decl;
extern const FunctionDecl resolve_value_decl;
extern const FunctionDecl normalize_output_index_decl;
extern const FunctionDecl normalize_declared_output_index_decl;

}  // namespace quorvel::runtime
