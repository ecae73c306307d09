// encrypt_subgraph_json: a random data key seals the text, a password key wraps the data key.
#include "crypto/crypto.hpp"
#include "crypto/messages.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"

namespace quorvel::crypto {
namespace {

Ref random_bytes(PyObject* globals, Py_ssize_t count) {
    Ref os = lookup_global(globals, names.os);
    Ref urandom = getattr(os.get(), names.urandom);
    Ref n = from_size(count);
    return call(urandom.get(), {n.get()});
}

void set(PyObject* dict, PyObject* key, PyObject* value) { check(PyDict_SetItem(dict, key, value)); }

void set_text(PyObject* dict, PyObject* key, const char* value) {
    Ref text = from_utf8(value);
    set(dict, key, text.get());
}

}  // namespace

static Ref encrypt_subgraph_json_body(const CallContext& ctx, PyObject* plaintext, PyObject* password) {
    PyObject* globals = ctx.globals();
    if (PyUnicode_GET_LENGTH(plaintext) == 0) raise(PyExc_ValueError, messages::plaintext_empty);
    if (PyUnicode_GET_LENGTH(password) == 0) raise(PyExc_ValueError, messages::password_empty);

    Ref data_key = random_bytes(globals, 32);
    Ref payload_nonce = random_bytes(globals, 12);
    Ref payload_cipher = aesgcm(globals, data_key.get());
    Ref plaintext_bytes = utf8_bytes(plaintext);
    Ref payload_ciphertext =
        call_method(payload_cipher.get(), names.encrypt, {payload_nonce.get(), plaintext_bytes.get(), Py_None});
    // The text's UTF-8 copy and, below, the ciphertext once it is Base64 text: each as large
    // as the text, released as soon as the next step no longer needs it.
    plaintext_bytes = Ref();
    Ref wrap_salt = random_bytes(globals, 16);
    Ref wrap_nonce = random_bytes(globals, 12);
    Ref derive_key = lookup_global(globals, names._derive_key);
    Ref wrap_key = call(derive_key.get(), {password, wrap_salt.get()});
    Ref wrap_cipher = aesgcm(globals, wrap_key.get());
    Ref wrapped_data_key = call_method(wrap_cipher.get(), names.encrypt, {wrap_nonce.get(), data_key.get(), Py_None});

    Ref key_wrap = new_dict();
    set_text(key_wrap.get(), names.method, "PBKDF2-SHA256+AES-256-GCM");
    // The count the wrapping key was derived with: _derive_key's default, fixed at start-up.
    // (Rebinding PBKDF2_ITERATIONS later changes neither; recording the rebound value would
    // describe a key that was never derived.)
    Ref iterations = Ref::own(PyLong_FromLong(kDefaultIterations));
    set(key_wrap.get(), names.iterations, iterations.get());
    set(key_wrap.get(), names.salt, b64e(globals, wrap_salt.get()).get());
    set(key_wrap.get(), names.nonce, b64e(globals, wrap_nonce.get()).get());
    set(key_wrap.get(), names.ciphertext, b64e(globals, wrapped_data_key.get()).get());

    Ref payload_section = new_dict();
    set(payload_section.get(), names.nonce, b64e(globals, payload_nonce.get()).get());
    set(payload_section.get(), names.ciphertext, b64e(globals, payload_ciphertext.get()).get());
    payload_ciphertext = Ref();

    Ref sealed = new_dict();
    Ref version = from_size(3);
    set(sealed.get(), names.version, version.get());
    set(sealed.get(), names.encrypted, Py_True);
    set_text(sealed.get(), names.cipher, "AES-256-GCM");
    set(sealed.get(), names.key_wrap, key_wrap.get());
    set(sealed.get(), names.payload, payload_section.get());
    return sealed;
}

constinit const FunctionDecl encrypt_subgraph_json_decl = declare<encrypt_subgraph_json_body>(
    kModuleScope, "encrypt_subgraph_json", {{"plaintext", ParamType::Str}, {"password", ParamType::Str}},
    ResultType::Dict);

Ref aesgcm(PyObject* globals, PyObject* key) {
    Ref cipher_type = lookup_global(globals, names.AESGCM);
    return call(cipher_type.get(), {key});
}

}  // namespace quorvel::crypto
