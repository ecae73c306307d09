#include "runtime/payload.hpp"

#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"

namespace quorvel::runtime {
namespace {

// json.loads(text), through the module's bound `json`.
Ref json_loads(PyObject* globals, PyObject* text) {
    Ref json = lookup_global(globals, names.json);
    Ref loads = getattr(json.get(), names.loads);
    return call(loads.get(), {text});
}

// BlackBoxRuntime.parse_payload(text), both looked up now. `decoded`, the tree of the stored
// text, is released after the lookups and before the call: parse_payload decodes a text of
// its own, and two trees of a large document are never alive together.
Ref parse_through_class(PyObject* globals, PyObject* text, Ref& decoded) {
    Ref cls = lookup_global(globals, names.BlackBoxRuntime);
    Ref parse = getattr(cls.get(), names.parse_payload);
    decoded = Ref();
    return call(parse.get(), {text});
}

}  // namespace

static Ref parse_payload_body(const CallContext& ctx, PyObject* subgraph_json) {
    // str.strip() removes Unicode white space (U+3000 included), as the blank test needs.
    Ref stripped = call_method(subgraph_json, names.strip);
    if (length(stripped.get()) == 0) raise(PyExc_ValueError, messages::subgraph_blank);
    // The original text is decoded, surrounding white space and all.
    Ref document = json_loads(ctx.globals(), subgraph_json);
    // `in` on whatever was decoded: a number raises the membership TypeError, and a list or
    // string holding "sub_prompt" passes here and meets the result check instead.
    if (!contains(document.get(), names.sub_prompt)) raise(PyExc_ValueError, messages::subgraph_without_sub_prompt);
    return document;
}

constinit const FunctionDecl parse_payload_decl =
    declare<parse_payload_body>(kRuntimeScope, "parse_payload", {{"subgraph_json", ParamType::Str}}, ResultType::Dict);

static Ref materialize_payload_body(const CallContext& ctx, PyObject* subgraph_json, PyObject* password) {
    PyObject* globals = ctx.globals();
    Ref decoded = json_loads(globals, subgraph_json);
    if (isinstance(decoded.get(), &PyDict_Type)) {
        Ref encrypted = mapping_get(decoded.get(), names.encrypted);
        // Only the JSON literal true marks a sealed payload: 1 and "true" do not.
        if (encrypted.get() == Py_True) {
            Ref decrypt = lookup_global(globals, names.decrypt_subgraph_json);
            Ref plaintext = call(decrypt.get(), {decoded.get(), password});
            return parse_through_class(globals, plaintext.get(), decoded);
        }
    }
    return parse_through_class(globals, subgraph_json, decoded);
}

constinit const FunctionDecl materialize_payload_decl = declare<materialize_payload_body>(
    kRuntimeScope, "materialize_payload", {{"subgraph_json", ParamType::Str}, {"password", ParamType::Str}},
    ResultType::Dict);

}  // namespace quorvel::runtime
