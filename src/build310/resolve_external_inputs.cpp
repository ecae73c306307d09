// _resolve_external_inputs: each exposed input's wired value, exactly as it arrived.
#include "build310/runtime.hpp"
#include "module/pyops.hpp"
#include "runtime/wired_inputs.hpp"

namespace quorvel::build310 {
namespace {}  // namespace

static Ref resolve_external_inputs_body(PyObject* payload, PyObject* kwargs) {
    return runtime::wired_input_map(payload, kwargs, [&](PyObject* name) { return getitem(kwargs, name); });
}

constinit const FunctionDecl resolve_external_inputs_decl = declare<resolve_external_inputs_body>(
    kRuntimeScope, "_resolve_external_inputs", {{"payload", ParamType::Dict}, {"kwargs", ParamType::Dict}},
    ResultType::Dict);

}  // namespace quorvel::build310
