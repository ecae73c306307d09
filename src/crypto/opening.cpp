// The decryption routes: layout 3 (a password key unwraps the data key, the data key opens
// the text) and the earlier layout (the password key opens the text), each also with a data
// key the caller supplies, and the dispatcher that picks the layout by "version".
#include "crypto/crypto.hpp"
#include "crypto/messages.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"

namespace quorvel::crypto {
namespace {

// _b64d(section[key]): a missing field is the KeyError of the subscription, a section of the
// wrong kind the TypeError that subscribing it raises, a field that is not a str _b64d's own.
Ref decode_field(PyObject* globals, PyObject* section, PyObject* key) {
    Ref text = getitem(section, key);
    return b64d(globals, text.get());
}

// AESGCM(key).decrypt(nonce, ciphertext, None)
Ref aesgcm_decrypt(PyObject* globals, PyObject* key, PyObject* nonce, PyObject* ciphertext) {
    Ref cipher = aesgcm(globals, key);
    return call_method(cipher.get(), names.decrypt, {nonce, ciphertext, Py_None});
}

Ref decode_text(PyObject* plaintext) { return call_method(plaintext, names.decode, {names.utf_8}); }

// The most PBKDF2 iterations a stored payload may ask for: fifty times the count the module
// writes, far above any legitimate writer's choice, so that a shared workflow cannot keep the
// host busy for minutes on every open attempt.
constexpr long kMaxStoredIterations = 10'000'000;

// int(section.get("iterations", PBKDF2_ITERATIONS)), refused above the cap: the fallback is
// the module attribute as it is bound at this call, never narrowed.
Ref read_iterations(PyObject* globals, PyObject* section) {
    Ref fallback = lookup_global(globals, names.PBKDF2_ITERATIONS);
    Ref found = mapping_get(section, names.iterations, fallback.get());
    Ref iterations = to_int(found.get());
    Ref cap = Ref::own(PyLong_FromLong(kMaxStoredIterations));
    if (compare(iterations.get(), cap.get(), Py_GT))
        raise(PyExc_ValueError, messages::count_beyond_cap(iterations.get()));
    return iterations;
}

// _derive_key(password, salt, iterations), through the module attribute.
Ref derive(PyObject* globals, PyObject* password, PyObject* salt, PyObject* iterations) {
    Ref derive_key = lookup_global(globals, names._derive_key);
    return call(derive_key.get(), {password, salt, iterations});
}

void refuse_empty_password(PyObject* password) {
    if (PyUnicode_GET_LENGTH(password) == 0) raise(PyExc_ValueError, messages::password_required);
}

// `except InvalidTag`: the module's bound name, evaluated only once something was raised,
// while `exception` (taken off the interpreter, not pending) is the one being handled, so
// that a failure here carries it as __context__. Nothing is pending on return.
bool caught_by_invalid_tag(PyObject* globals, const Ref& exception) {
    Ref handler;
    run_while_handling(exception, [&] {
        handler = lookup_global(globals, names.InvalidTag);
        PyObject* h = handler.get();
        bool valid = PyExceptionClass_Check(h);
        if (PyTuple_Check(h)) {
            valid = true;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(h); ++i)
                valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(h, i));
        }
        if (!valid) raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    });
    return PyErr_GivenExceptionMatches(exception.get(), handler.get()) != 0;
}

// The one step of each password route whose tag failure means "wrong password or damaged
// data": AESGCM(key).decrypt(...), with InvalidTag turned into the module's ValueError,
// chained as `raise ... from` chains it. Every other error passes unchanged.
Ref decrypt_or_wrong_password(PyObject* globals, PyObject* key, PyObject* nonce, PyObject* ciphertext) {
    try {
        return aesgcm_decrypt(globals, key, nonce, ciphertext);
    } catch (const PythonError&) {
        Ref exception = fetch_exception();
        if (!caught_by_invalid_tag(globals, exception)) {
            restore_exception(std::move(exception));
            throw;
        }
        raise_from(PyExc_ValueError, from_utf8(messages::password_wrong), std::move(exception));
    }
}

}  // namespace

static Ref decrypt_payload_by_data_key_body(const CallContext& ctx, PyObject* payload, PyObject* data_key) {
    PyObject* globals = ctx.globals();
    Ref empty = new_dict();
    Ref section = mapping_get(payload, names.payload, empty.get());
    Ref nonce = decode_field(globals, section.get(), names.nonce);
    Ref ciphertext = decode_field(globals, section.get(), names.ciphertext);
    Ref plaintext = aesgcm_decrypt(globals, data_key, nonce.get(), ciphertext.get());
    return decode_text(plaintext.get());
}

constinit const FunctionDecl decrypt_payload_by_data_key_decl = declare<decrypt_payload_by_data_key_body>(
    kModuleScope, "_decrypt_payload_by_data_key", {{"payload", ParamType::Dict}, {"data_key", ParamType::Bytes}},
    ResultType::Str);

static Ref decrypt_subgraph_json_with_password_body(const CallContext& ctx, PyObject* payload, PyObject* password) {
    PyObject* globals = ctx.globals();
    refuse_empty_password(password);
    Ref empty = new_dict();
    Ref key_wrap = mapping_get(payload, names.key_wrap, empty.get());
    Ref salt = decode_field(globals, key_wrap.get(), names.salt);
    Ref nonce = decode_field(globals, key_wrap.get(), names.nonce);
    Ref wrapped_data_key = decode_field(globals, key_wrap.get(), names.ciphertext);
    Ref iterations = read_iterations(globals, key_wrap.get());
    Ref key = derive(globals, password, salt.get(), iterations.get());
    Ref data_key = decrypt_or_wrong_password(globals, key.get(), nonce.get(), wrapped_data_key.get());
    // A tag failure of the payload section is not a password fault: it reaches the caller as is.
    Ref open_payload = lookup_global(globals, names._decrypt_payload_by_data_key);
    return call(open_payload.get(), {payload, data_key.get()});
}

constinit const FunctionDecl decrypt_subgraph_json_with_password_decl =
    declare<decrypt_subgraph_json_with_password_body>(kModuleScope, "decrypt_subgraph_json_with_password",
                                                      {{"payload", ParamType::Dict}, {"password", ParamType::Str}},
                                                      ResultType::Str);

static Ref decrypt_subgraph_json_legacy_body(const CallContext& ctx, PyObject* payload, PyObject* password) {
    PyObject* globals = ctx.globals();
    refuse_empty_password(password);
    Ref salt = decode_field(globals, payload, names.salt);
    Ref nonce = decode_field(globals, payload, names.nonce);
    Ref ciphertext = decode_field(globals, payload, names.ciphertext);
    Ref iterations = read_iterations(globals, payload);
    Ref key = derive(globals, password, salt.get(), iterations.get());
    Ref plaintext = decrypt_or_wrong_password(globals, key.get(), nonce.get(), ciphertext.get());
    return decode_text(plaintext.get());
}

constinit const FunctionDecl decrypt_subgraph_json_legacy_decl = declare<decrypt_subgraph_json_legacy_body>(
    kModuleScope, "decrypt_subgraph_json_legacy", {{"payload", ParamType::Dict}, {"password", ParamType::Str}},
    ResultType::Str);

static Ref decrypt_subgraph_json_legacy_by_data_key_body(const CallContext& ctx, PyObject* payload,
                                                         PyObject* data_key) {
    PyObject* globals = ctx.globals();
    Ref nonce = decode_field(globals, payload, names.nonce);
    Ref ciphertext = decode_field(globals, payload, names.ciphertext);
    Ref plaintext = aesgcm_decrypt(globals, data_key, nonce.get(), ciphertext.get());
    return decode_text(plaintext.get());
}

constinit const FunctionDecl decrypt_subgraph_json_legacy_by_data_key_decl =
    declare<decrypt_subgraph_json_legacy_by_data_key_body>(
        kModuleScope, "decrypt_subgraph_json_legacy_by_data_key",
        {{"payload", ParamType::Dict}, {"data_key", ParamType::Bytes}}, ResultType::Str);

// Layout 3 for a "version" of 3 or more (an absent one counts as 2), the earlier layout
// otherwise; the route's errors pass through untouched.
static Ref decrypt_subgraph_json_body(const CallContext& ctx, PyObject* payload, PyObject* password) {
    PyObject* globals = ctx.globals();
    Ref absent = from_size(2);
    Ref found = mapping_get(payload, names.version, absent.get());
    Ref version = to_int(found.get());
    Ref three = from_size(3);
    PyObject* route_name = compare(version.get(), three.get(), Py_GE) ? names.decrypt_subgraph_json_with_password
                                                                      : names.decrypt_subgraph_json_legacy;
    Ref route = lookup_global(globals, route_name);
    return call(route.get(), {payload, password});
}

constinit const FunctionDecl decrypt_subgraph_json_decl =
    declare<decrypt_subgraph_json_body>(kModuleScope, "decrypt_subgraph_json",
                                        {{"payload", ParamType::Dict}, {"password", ParamType::Str}}, ResultType::Str);

}  // namespace quorvel::crypto
