// _extract_expected_input_types and _normalize_input_value (with its inner _collapse_singleton):
// the types a node class declares for its inputs, and a value adapted to the type an input expects.
#include "full/runtime.hpp"
#include "full/runtime_method.hpp"
#include "full/type_text.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {
namespace {

// At most this many one-element lists or tuples are peeled off a value.
constexpr int kMaxCollapseLevels = 4;

bool is_list_or_tuple(PyObject* value) { return isinstance(value, &PyList_Type) || isinstance(value, &PyTuple_Type); }

// The map an INPUT_TYPES() result declares, "required" then "optional"; an input named in
// both keeps the place it got first and the type it got last.
Ref read_expected_types(PyObject* node_cls) {
    Ref expected = new_dict();
    Ref input_types = call_method(node_cls, names.INPUT_TYPES);
    for (PyObject* section_name : {names.required, names.optional}) {
        Ref section = section_get(input_types.get(), section_name);
        if (!section || !isinstance(section.get(), &PyDict_Type)) continue;
        for_each_item(section.get(), [&](PyObject* key, PyObject* spec) {
            Ref raw_type = Ref::borrow(spec);
            if (is_list_or_tuple(spec) && length(spec) > 0) raw_type = item_at(spec, 0);
            Ref type_text = raw_type.get() == Py_None ? Ref::borrow(names.star) : str(raw_type.get());
            Ref input_name = str(key);
            setitem(expected.get(), input_name.get(), type_text.get());
        });
    }
    return expected;
}

}  // namespace

// A node class whose declaration cannot be read declares nothing: every Exception (and
// nothing outside that class) is absorbed, and what was read before it is dropped.
static Ref extract_expected_input_types_body(PyObject* node_cls) {
    Ref expected;
    if (absorb_exception([&] { expected = read_expected_types(node_cls); })) return expected;
    return new_dict();
}

constinit const FunctionDecl extract_expected_input_types_decl = declare<extract_expected_input_types_body>(
    kRuntimeScope, "_extract_expected_input_types", {{"node_cls", ParamType::Unannotated}}, ResultType::StrDict);

// Up to four one-element lists or tuples peeled off, each element unwrapped.
static Ref collapse_singleton_body(const CallContext& ctx, PyObject* current) {
    Ref collapsed = Ref::borrow(current);
    for (int level = 0; level < kMaxCollapseLevels; ++level) {
        if (!is_list_or_tuple(collapsed.get()) || length(collapsed.get()) != 1) break;
        Ref unwrap = runtime_method(ctx.globals(), names._unwrap_node_output);
        Ref element = item_at(collapsed.get(), 0);
        collapsed = call_function(unwrap.get(), unwrap_node_output_decl, {element.get()});
    }
    return collapsed;
}

constinit const FunctionDecl collapse_singleton_decl =
    declare<collapse_singleton_body>(Scope{"BlackBoxRuntime._normalize_input_value.<locals>."}, "_collapse_singleton",
                                     {{"current", ParamType::Unannotated}}, ResultType::Unannotated);

static Ref normalize_input_value_body(const CallContext& ctx, PyObject* expected_type, PyObject* value) {
    Ref unwrap = runtime_method(ctx.globals(), names._unwrap_node_output);
    Ref unwrapped = call_function(unwrap.get(), unwrap_node_output_decl, {value});
    Ref t = normalized_type(expected_type);
    // The inner function is made anew on each call that can call it, as a nested def is made
    // on every call (the object is never seen where it is not called). A plain built-in value
    // that is no list or tuple is what it would return as it is, running no code on the way:
    // for such a value it is not made.
    auto collapse = [&] {
        if (is_plain_builtin(unwrapped.get()) && !PyList_CheckExact(unwrapped.get()) &&
            !PyTuple_CheckExact(unwrapped.get()))
            return unwrapped;
        return call(make_function(collapse_singleton_decl, ctx.globals()).get(), {unwrapped.get()});
    };
    if (is_type(t.get(), "IMAGE") || is_type(t.get(), "MASK") || is_type(t.get(), "LATENT")) return collapse();
    if (is_wildcard(t.get())) {
        // Collapsed only when what comes out looks like a tensor or a latent.
        Ref collapsed = collapse();
        // No plain built-in value has a `shape`.
        if (!is_plain_builtin(collapsed.get()) && hasattr(collapsed.get(), names.shape)) return collapsed;
        if (isinstance(collapsed.get(), &PyDict_Type) && contains(collapsed.get(), names.samples)) return collapsed;
    }
    return unwrapped;
}

constinit const FunctionDecl normalize_input_value_decl = declare<normalize_input_value_body>(
    kRuntimeScope, "_normalize_input_value", {{"expected_type", ParamType::Str}, {"value", ParamType::Any}},
    ResultType::Any);

}  // namespace quorvel::full
