// The CPython 3.10 build's module: fewer standard imports, no interface version constant,
// and the five-method BlackBoxRuntime.
#include "module/layout.hpp"

#include "build310/runtime.hpp"
#include "crypto/crypto.hpp"
#include "runtime/payload.hpp"

namespace quorvel {

namespace {

PyObject* Names::* const kStandardModules[] = {
    &Names::base64, &Names::json, &Names::os,
};

const Constant kConstants[] = {
    {&Names::MAX_EXPOSED_IO, 32},
    {&Names::PBKDF2_ITERATIONS, crypto::kDefaultIterations},
};

const FunctionDecl* const kFunctions[] = {
    &crypto::b64e_decl,
    &crypto::b64d_decl,
    &crypto::b64u_d_decl,
    &crypto::derive_key_decl,
    &crypto::encrypt_subgraph_json_decl,
    &crypto::decrypt_payload_by_data_key_decl,
    &crypto::decrypt_subgraph_json_with_password_decl,
    &crypto::decrypt_subgraph_json_legacy_decl,
    &crypto::decrypt_subgraph_json_legacy_by_data_key_decl,
    &crypto::decrypt_subgraph_json_decl,
};

const FunctionDecl* const kRuntimeMethods[] = {
    &runtime::parse_payload_decl,
    &runtime::materialize_payload_decl,
    &build310::resolve_external_inputs_decl,
    &build310::resolve_value_decl,
    &build310::execute_subprompt_decl,
};

const ModuleLayout kLayout{
    kStandardModules,
    kConstants,
    kFunctions,
    kRuntimeMethods,
};

}  // namespace

const ModuleLayout& module_layout() { return kLayout; }

}  // namespace quorvel
