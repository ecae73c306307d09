// The full build's own BlackBoxRuntime methods: link values and output indices, the checked
// and normalised external inputs, the runner with hidden values and the signature filter, and
// the expansion plan.
#pragma once
#include "module/function.hpp"

namespace quorvel::full {

extern const FunctionDecl resolve_external_inputs_decl;
extern const FunctionDecl unwrap_node_output_decl;
extern const FunctionDecl check_input_shape_decl;
extern const FunctionDecl extract_expected_input_types_decl;
extern const FunctionDecl normalize_input_value_decl;
extern const FunctionDecl validate_external_inputs_decl;
extern const FunctionDecl resolve_value_decl;
extern const FunctionDecl normalize_output_index_decl;
extern const FunctionDecl normalize_declared_output_index_decl;
extern const FunctionDecl build_expand_plan_decl;
extern const FunctionDecl execute_subprompt_decl;

// BlackBoxRuntime._resolve_external_inputs(payload, kwargs), then
// BlackBoxRuntime._validate_external_inputs(payload, map): the map of a call that may go on.
Ref checked_external_inputs(PyObject* globals, PyObject* payload, PyObject* kwargs);

}  // namespace quorvel::full
