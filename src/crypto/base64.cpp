// _b64e, _b64d and _b64u_d: standard Base64 both ways, and URL-safe decoding with the
// padding restored; through the module's bound `base64`.
#include "crypto/crypto.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"

namespace quorvel::crypto {
namespace {

Ref base64_function(const CallContext& ctx, PyObject* name) {
    Ref base64 = lookup_global(ctx.globals(), names.base64);
    return getattr(base64.get(), name);
}

}  // namespace

// base64.b64encode(data).decode("utf-8")
static Ref b64e_body(const CallContext& ctx, PyObject* data) {
    Ref encode = base64_function(ctx, names.b64encode);
    Ref encoded = call(encode.get(), {data});
    return call_method(encoded.get(), names.decode, {names.utf_8});
}

constinit const FunctionDecl b64e_decl =
    declare<b64e_body>(kModuleScope, "_b64e", {{"data", ParamType::Bytes}}, ResultType::Str);

// base64.b64decode(data.encode("utf-8")): the callee is looked up before the argument is made.
static Ref b64d_body(const CallContext& ctx, PyObject* data) {
    Ref decode = base64_function(ctx, names.b64decode);
    Ref raw = utf8_bytes(data);
    return call(decode.get(), {raw.get()});
}

constinit const FunctionDecl b64d_decl =
    declare<b64d_body>(kModuleScope, "_b64d", {{"data", ParamType::Str}}, ResultType::Bytes);

// base64.urlsafe_b64decode((data + "=" * (-len(data) % 4)).encode("utf-8")): the padding
// counts characters, not UTF-8 bytes.
static Ref b64u_d_body(const CallContext& ctx, PyObject* data) {
    Ref decode = base64_function(ctx, names.urlsafe_b64decode);
    const Py_ssize_t missing = (4 - PyUnicode_GET_LENGTH(data) % 4) % 4;
    Ref padded = Ref::borrow(data);
    if (missing > 0) {
        Ref padding = Ref::own(PyUnicode_FromStringAndSize("===", missing));
        padded = Ref::own(PyUnicode_Concat(data, padding.get()));
    }
    Ref raw = utf8_bytes(padded.get());
    return call(decode.get(), {raw.get()});
}

constinit const FunctionDecl b64u_d_decl =
    declare<b64u_d_body>(kModuleScope, "_b64u_d", {{"data", ParamType::Str}}, ResultType::Bytes);

Ref utf8_bytes(PyObject* text) { return Ref::own(PyUnicode_AsUTF8String(text)); }

Ref b64e(PyObject* globals, PyObject* data) {
    Ref function = lookup_global(globals, names._b64e);
    return call(function.get(), {data});
}

Ref b64d(PyObject* globals, PyObject* text) {
    Ref function = lookup_global(globals, names._b64d);
    return call(function.get(), {text});
}

}  // namespace quorvel::crypto
