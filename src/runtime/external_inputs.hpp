// External inputs: the map of values wired into the black box, its validation report, the
// shape check per type text, the expected-type map a node class declares, and the
// normalisation of a value for the type an inner input expects.
#pragma once
#include "module/function.hpp"

namespace quorvel::runtime {

extern const FunctionDecl resolve_external_inputs_decl;
extern const FunctionDecl check_input_shape_decl;
extern const FunctionDecl extract_expected_input_types_decl;
extern const FunctionDecl normalize_input_value_decl;
extern const FunctionDecl validate_external_inputs_decl;

// BlackBoxRuntime._resolve_external_inputs(payload, kwargs), then
// BlackBoxRuntime._validate_external_inputs(payload, map): the map of a call that may go on.
Ref checked_external_inputs(PyObject* globals, PyObject* payload, PyObject* kwargs);

}  // namespace quorvel::runtime
