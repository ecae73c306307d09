// The CPython 3.10 build's composition root: fewer standard imports, no interface version
// constant, and the five-method BlackBoxRuntime.
#include "module/layout.hpp"
#include "build310/runtime.hpp"
#include "crypto/crypto.hpp"
#include "runtime/payload.hpp"

namespace quorvel {
namespace {

// The crypto functions look up base64 and os among the module's globals at each call, so dropping
// either name breaks sealing.
PyObject* Names::* const kStandardModules[] = {
    &Names::base64,
    &Names::json,
    &Names::os,
};

const std::span<const FromImport> kFromImports[] = {kTypingImports, crypto::kCryptographyImports};

// PBKDF2_ITERATIONS is both the default of _derive_key and the fallback for a stored payload that
// carries no count.
const Constant kConstants[] = {
    {&Names::MAX_EXPOSED_IO, 32},
    {&Names::PBKDF2_ITERATIONS, crypto::kDefaultIterations},
};

const FunctionDecl* const kRuntimeMethods[] = {
    &runtime::parse_payload_decl,
    &runtime::materialize_payload_decl,
    &build310::resolve_external_inputs_decl,
    &build310::resolve_value_decl,
    &build310::execute_subprompt_decl,
};

// constinit makes the build fail if any of these tables would need initialising at run time.
constinit const ModuleLayout kLayout{
    kStandardModules, kFromImports, kConstants, crypto::module_functions, kRuntimeMethods};

}  // namespace

const ModuleLayout& module_layout() { return kLayout; }

}  // namespace quorvel
