// _derive_key: PBKDF2-HMAC-SHA256, 32 bytes, through the module's bound PBKDF2HMAC and hashes.
#include "crypto/crypto.hpp"
#include "crypto/messages.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"
#include "module/text.hpp"

namespace quorvel::crypto {

Ref messages::count_beyond_32_bits(PyObject* iterations) {
    return text({"integer ", iterations, " does not fit '32-bit int'"});
}

Ref messages::count_beyond_cap(PyObject* iterations) { return text({"PBKDF2 迭代次数超出上限: ", iterations}); }

namespace {

// Counts from 2**31 up to 2**64 - 1 fit no 32-bit int: the cryptography package refuses them
// with OverflowError in some releases and panics (a BaseException, with a backtrace written to
// stderr) in others. A stored payload can carry any count, so such counts are refused here
// the clean way, with the error and text the refusing releases give.
void refuse_count_beyond_32_bits(PyObject* iterations) {
    Ref lowest = Ref::own(PyLong_FromLongLong(0x80000000LL));
    Ref beyond = Ref::own(PyLong_FromUnsignedLongLong(0xFFFFFFFFFFFFFFFFULL));
    if (compare(iterations, lowest.get(), Py_GE) && compare(iterations, beyond.get(), Py_LE))
        raise(PyExc_OverflowError, messages::count_beyond_32_bits(iterations));
}

}  // namespace

// PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
//     .derive(password.encode("utf-8"))
static Ref derive_key_body(const CallContext& ctx, PyObject* password, PyObject* salt, PyObject* iterations) {
    PyObject* globals = ctx.globals();
    refuse_count_beyond_32_bits(iterations);
    Ref kdf_type = lookup_global(globals, names.PBKDF2HMAC);
    Ref hashes = lookup_global(globals, names.hashes);
    Ref sha256_type = getattr(hashes.get(), names.SHA256);
    Ref algorithm = call(sha256_type.get());
    Ref length = from_size(32);
    Ref kwnames = Ref::own(PyTuple_Pack(4, names.algorithm, names.length, names.salt, names.iterations));
    PyObject* values[] = {algorithm.get(), length.get(), salt, iterations};
    Ref kdf = call_vector(kdf_type.get(), values, 0, kwnames.get());
    // The method is read before the password is encoded.
    Ref derive = getattr(kdf.get(), names.derive);
    Ref password_bytes = utf8_bytes(password);
    return call(derive.get(), {password_bytes.get()});
}

constinit const FunctionDecl derive_key_decl =
    declare<derive_key_body>(kModuleScope, "_derive_key",
                             {{"password", ParamType::Str},
                              {"salt", ParamType::Bytes},
                              {"iterations", ParamType::Int, DefaultKind::ModuleConstant, &Names::PBKDF2_ITERATIONS}},
                             ResultType::Bytes);

}  // namespace quorvel::crypto
