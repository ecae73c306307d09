/*
 * Gathers the Base64, key derivation, sealing and decryption declarations into one table for the
 * module layout.
 */
#include "crypto/crypto.hpp"

namespace quorvel::crypto {

// The size is explicit: a removed entry would leave a null pointer at the end.
const std::array<const FunctionDecl*, 10> module_functions = {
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

}  // namespace quorvel::crypto
