// The full build's composition root: what its module offers, in start-up order.
#include "module/layout.hpp"
#include "crypto/crypto.hpp"
#include "full/runtime.hpp"
#include "full/signature_machinery.hpp"
#include "runtime/payload.hpp"

namespace quorvel {
namespace {

// Member pointers rather than Python objects: they are compile-time constants, and the name is
// read from a Names object only on use. make_hidden_values looks up the global `types` for its
// SimpleNamespace.
PyObject* Names::* const kStandardModules[] = {
    &Names::base64,
    &Names::inspect,
    &Names::json,
    &Names::os,
    &Names::types,
};

// A span owns nothing, so the import tables it views must outlive this array.
const std::span<const FromImport> kFromImports[] = {kTypingImports, crypto::kCryptographyImports};

const Constant kConstants[] = {
    {&Names::MAX_EXPOSED_IO, 32},
    {&Names::CORE_API_VERSION, 8},
    {&Names::PBKDF2_ITERATIONS, crypto::kDefaultIterations},
};

// Bodies here find one another by name at run time, as _normalize_input_value does with
// _unwrap_node_output. _collapse_singleton is absent because its caller makes that function anew
// when needed.
const FunctionDecl* const kRuntimeMethods[] = {
    &runtime::parse_payload_decl,
    &runtime::materialize_payload_decl,
    &runtime::resolve_external_inputs_decl,
    &runtime::unwrap_node_output_decl,
    &runtime::check_input_shape_decl,
    &runtime::extract_expected_input_types_decl,
    &runtime::normalize_input_value_decl,
    &runtime::validate_external_inputs_decl,
    &runtime::resolve_value_decl,
    &runtime::normalize_output_index_decl,
    &runtime::normalize_declared_output_index_decl,
    &runtime::build_expand_plan_decl,
    &runtime::execute_subprompt_decl,
};

// constinit rejects any entry that needs run-time initialization, so the layout is ready before
// dynamic initializers run.
constinit const ModuleLayout kLayout{kStandardModules,
                                     kFromImports,
                                     kConstants,
                                     crypto::module_functions,
                                     kRuntimeMethods,
                                     runtime::remember_signature_machinery};

}  // namespace

const ModuleLayout& module_layout() { return kLayout; }

}  // namespace quorvel
