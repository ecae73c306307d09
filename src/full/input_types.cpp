// _extract_expected_input_types and _normalize_input_value (with its inner _collapse_singleton):
// the types a node class declares for its inputs, and a value adapted to the type an input expects.
#include "full/expected_types.hpp"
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

// The map an INPUT_TYPES() result declares, "required" then "optional", each input handed to
// `store(name, type_text)` in turn; an input named in both keeps the place it got first and
// the type it got last.
template <class Store>
void read_expected_types(PyObject* node_cls, Store&& store) {
    Ref input_types = call_method(node_cls, names.INPUT_TYPES);
    for (PyObject* section_name : {names.required, names.optional}) {
        Ref section = section_get(input_types.get(), section_name);
        if (!section || !isinstance(section.get(), &PyDict_Type)) continue;
        for_each_item(section.get(), [&](PyObject* key, PyObject* spec) {
            Ref raw_type = Ref::borrow(spec);
            if (is_list_or_tuple(spec) && length(spec) > 0) raw_type = item_at(spec, 0);
            Ref type_text = raw_type.get() == Py_None ? Ref::borrow(names.star) : str(raw_type.get());
            Ref input_name = str(key);
            store(input_name.get(), type_text.get());
        });
    }
}

bool same_text(PyObject* a, PyObject* b) { return a == b || PyUnicode_Compare(a, b) == 0; }

}  // namespace

// A node class whose declaration cannot be read declares nothing: every Exception (and
// nothing outside that class) is absorbed, and what was read before it is dropped.
static Ref extract_expected_input_types_body(PyObject* node_cls) {
    Ref expected = new_dict();
    if (absorb_exception([&] {
            read_expected_types(node_cls,
                                [&](PyObject* name, PyObject* type_text) { setitem(expected.get(), name, type_text); });
        }))
        return expected;
    return new_dict();
}

namespace {

// The map as the walk makes it: pairs of exact strs while it can, else a dict.
struct ExpectedTypesMade {
    static constexpr std::size_t kPairs = 8;
    Ref dict;
    std::size_t count = 0;
    Ref names[kPairs];
    Ref types[kPairs];

    void make_dict() {
        dict = new_dict();
        for (std::size_t i = 0; i < count; ++i) setitem(dict.get(), names[i].get(), types[i].get());
    }

    // The step for input `name`: its type is now `type_text`, its place kept if it had one.
    void set(PyObject* name, PyObject* type_text) {
        if (!dict && PyUnicode_CheckExact(name)) {
            for (std::size_t i = 0; i < count; ++i) {
                if (same_text(names[i].get(), name)) {
                    types[i] = Ref::borrow(type_text);
                    return;
                }
            }
            if (count < kPairs) {
                names[count] = Ref::borrow(name);
                types[count++] = Ref::borrow(type_text);
                return;
            }
        }
        if (!dict) make_dict();
        setitem(dict.get(), name, type_text);
    }

    Ref pairs() const {
        Ref tuple = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(2 * count)));
        for (std::size_t i = 0; i < count; ++i) {
            PyTuple_SET_ITEM(tuple.get(), 2 * i, Py_NewRef(names[i].get()));
            PyTuple_SET_ITEM(tuple.get(), 2 * i + 1, Py_NewRef(types[i].get()));
        }
        // Only strs: no cycle can pass through it, as the collector itself finds of such a tuple.
        if (count > 0 && PyObject_GC_IsTracked(tuple.get())) PyObject_GC_UnTrack(tuple.get());
        return tuple;
    }
};

}  // namespace

ExpectedTypes::ExpectedTypes(PyObject* extract, PyObject* node_cls) {
    if (!runs_in_place_unchecked(extract, extract_expected_input_types_decl, 1)) {
        dict_ = call_function(extract, extract_expected_input_types_decl, {node_cls});
        return;
    }
    // The method's own body, storing here: what it would return is what these pairs answer.
    ExpectedTypesMade made;
    const bool read = absorb_exception([&] {
        read_expected_types(node_cls, [&](PyObject* name, PyObject* type_text) { made.set(name, type_text); });
    });
    if (!read) {
        pairs_ = ExpectedTypesMade().pairs();
    } else if (made.dict) {
        dict_ = std::move(made.dict);
    } else {
        pairs_ = made.pairs();
    }
}

void ExpectedTypes::make_dict() {
    dict_ = new_dict();
    if (!pairs_) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs_.get()); i += 2)
        setitem(dict_.get(), PyTuple_GET_ITEM(pairs_.get(), i), PyTuple_GET_ITEM(pairs_.get(), i + 1));
}

Ref ExpectedTypes::get(PyObject* key) {
    if (!dict_ && pairs_ && PyUnicode_CheckExact(key)) {
        PyObject* pairs = pairs_.get();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); i += 2) {
            if (same_text(PyTuple_GET_ITEM(pairs, i), key)) return Ref::borrow(PyTuple_GET_ITEM(pairs, i + 1));
        }
        return Ref::borrow(names.star);
    }
    if (!dict_) make_dict();
    return mapping_get(dict_.get(), key, names.star);
}

constinit const FunctionDecl extract_expected_input_types_decl = declare<extract_expected_input_types_body>(
    kRuntimeScope, "_extract_expected_input_types", {{"node_cls", ParamType::Unannotated}}, ResultType::StrDict);

// Up to four one-element lists or tuples peeled off, each element unwrapped.
static Ref collapse_singleton_body(const CallContext& ctx, PyObject* current) {
    Ref collapsed = Ref::borrow(current);
    for (int level = 0; level < kMaxCollapseLevels; ++level) {
        if (!is_list_or_tuple(collapsed.get()) || length(collapsed.get()) != 1) break;
        Ref unwrap = runtime_method(ctx.globals(), names._unwrap_node_output, ctx.interpreter());
        Ref element = item_at(collapsed.get(), 0);
        collapsed = call_function(unwrap.get(), unwrap_node_output_decl, {element.get()});
    }
    return collapsed;
}

constinit const FunctionDecl collapse_singleton_decl =
    declare<collapse_singleton_body>(Scope{"BlackBoxRuntime._normalize_input_value.<locals>."}, "_collapse_singleton",
                                     {{"current", ParamType::Unannotated}}, ResultType::Unannotated);

static Ref normalize_input_value_body(const CallContext& ctx, PyObject* expected_type, PyObject* value) {
    Ref unwrap = runtime_method(ctx.globals(), names._unwrap_node_output, ctx.interpreter());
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
