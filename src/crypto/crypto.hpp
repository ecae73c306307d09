// Base64 helpers, key derivation, sealing and the decryption routes: the module-level
// functions both builds offer.
#pragma once
#include <array>

#include "module/function.hpp"
#include "module/layout.hpp"

namespace quorvel::crypto {

// The default PBKDF2 iteration count: the module constant's value at start-up.
inline constexpr long kDefaultIterations = 200000;

extern const FunctionDecl b64e_decl;
extern const FunctionDecl b64d_decl;
extern const FunctionDecl b64u_d_decl;
extern const FunctionDecl derive_key_decl;
extern const FunctionDecl encrypt_subgraph_json_decl;
extern const FunctionDecl decrypt_payload_by_data_key_decl;
extern const FunctionDecl decrypt_subgraph_json_with_password_decl;
extern const FunctionDecl decrypt_subgraph_json_legacy_decl;
extern const FunctionDecl decrypt_subgraph_json_legacy_by_data_key_decl;
extern const FunctionDecl decrypt_subgraph_json_decl;

// The module-level functions in the order they are defined.
inline constexpr std::array<const FunctionDecl*, 10> module_functions = {
    &b64e_decl,
    &b64d_decl,
    &b64u_d_decl,
    &derive_key_decl,
    &encrypt_subgraph_json_decl,
    &decrypt_payload_by_data_key_decl,
    &decrypt_subgraph_json_with_password_decl,
    &decrypt_subgraph_json_legacy_decl,
    &decrypt_subgraph_json_legacy_by_data_key_decl,
    &decrypt_subgraph_json_decl,
};

// The names the functions use from the cryptography package, imported at start-up.
inline constexpr PyObject* Names::* kInvalidTag[] = {&Names::InvalidTag};
inline constexpr PyObject* Names::* kHashes[] = {&Names::hashes};
inline constexpr PyObject* Names::* kAesgcm[] = {&Names::AESGCM};
inline constexpr PyObject* Names::* kPbkdf2Hmac[] = {&Names::PBKDF2HMAC};
inline constexpr FromImport kCryptographyImports[] = {
    {&Names::cryptography_exceptions, kInvalidTag},
    {&Names::cryptography_primitives, kHashes},
    {&Names::cryptography_aead, kAesgcm},
    {&Names::cryptography_pbkdf2, kPbkdf2Hmac},
};

// UTF-8 bytes of an exact str, strict (a lone surrogate raises UnicodeEncodeError).
Ref utf8_bytes(PyObject* text);
// The module's _b64e / _b64d, looked up at the call.
Ref b64e(PyObject* globals, PyObject* data);
Ref b64d(PyObject* globals, PyObject* text);
// AESGCM(key), through the module's bound AESGCM.
Ref aesgcm(PyObject* globals, PyObject* key);

}  // namespace quorvel::crypto
