// Base64 helpers, key derivation, sealing and the decryption routes.
#pragma once
#include <array>

#include "module/function.hpp"

namespace quorvel::crypto {

// The default PBKDF2 iteration count: the module constant's value at start-up.
inline constexpr long kDefaultIterations = 200000;

// The module-level functions in the order they are defined; both builds offer all of them.
extern const std::array<const FunctionDecl*, 10> module_functions;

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

// UTF-8 bytes of an exact str, strict (a lone surrogate raises UnicodeEncodeError).
Ref utf8_bytes(PyObject* text);
// The module's _b64e / _b64d, looked up at the call.
Ref b64e(PyObject* globals, PyObject* data);
Ref b64d(PyObject* globals, PyObject* text);
// AESGCM(key), through the module's bound AESGCM.
Ref aesgcm(PyObject* globals, PyObject* key);

}  // namespace quorvel::crypto
