// The full build's composition root: what its module offers, in start-up order.
#include "module/layout.hpp"
#include "crypto/crypto.hpp"
#include "fast/signature_machinery.hpp"
#include "full/runtime.hpp"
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

const FunctionDecl* const kRuntimeMethods[] = {
    &runtime::parse_payload_decl,
    &runtime::materialize_payload_decl,
    &full::resolve_external_inputs_decl,
    &full::unwrap_node_output_decl,
    &full::check_input_shape_decl,
    &full::extract_expected_input_types_decl,
    &full::normalize_input_value_decl,
    &full::validate_external_inputs_decl,
    &full::resolve_value_decl,
    &full::normalize_output_index_decl,
    &full::normalize_declared_output_index_decl,
    &full::build_expand_plan_decl,
    &full::execute_subprompt_decl,
};

constinit const ModuleLayout kLayout{kStandardModules,
                                     kFromImports,
                                     kConstants,
                                     crypto::module_functions,
                                     kRuntimeMethods,
                                     fast::remember_signature_machinery};

}  // namespace

const ModuleLayout& module_layout() { return kLayout; }

}  // namespace quorvel
