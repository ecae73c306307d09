// _resolve_external_inputs: each exposed input's wired value, unwrapped; and the resolve-then-
// validate step that the runner and the plan builder both begin with.
#include "full/runtime.hpp"
#include "full/runtime_method.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"
#include "runtime/wired_inputs.hpp"

namespace quorvel::full {

// {name: BlackBoxRuntime._unwrap_node_output(kwargs[name]) for each wired exposed input}
static Ref resolve_external_inputs_body(const CallContext& ctx, PyObject* payload, PyObject* kwargs) {
    return runtime::wired_input_map(payload, kwargs, [&](PyObject* name) {
        Ref unwrap = runtime_method(ctx.globals(), names._unwrap_node_output);
        Ref wired = getitem(kwargs, name);
        return call_function(unwrap.get(), unwrap_node_output_decl, {wired.get()});
    });
}

constinit const FunctionDecl resolve_external_inputs_decl = declare<resolve_external_inputs_body>(
    kRuntimeScope, "_resolve_external_inputs", {{"payload", ParamType::Dict}, {"kwargs", ParamType::Dict}},
    ResultType::Dict);

Ref checked_external_inputs(PyObject* globals, PyObject* payload, PyObject* kwargs) {
    Ref resolve = runtime_method(globals, names._resolve_external_inputs);
    Ref external_inputs = call_function(resolve.get(), resolve_external_inputs_decl, {payload, kwargs});
    Ref validate = runtime_method(globals, names._validate_external_inputs);
    call_function(validate.get(), validate_external_inputs_decl, {payload, external_inputs.get()});
    return external_inputs;
}

}  // namespace quorvel::full
