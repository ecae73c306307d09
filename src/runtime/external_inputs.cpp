// _resolve_external_inputs, _validate_external_inputs, _check_input_shape,
// _extract_expected_input_types and _normalize_input_value (with its inner _collapse_singleton).
#include "runtime/external_inputs.hpp"

#include <utility>

#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/messages.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/wired_inputs.hpp"

namespace quorvel::runtime {
namespace {

// At most this many one-element lists or tuples are peeled off a value.
constexpr int kMaxCollapseLevels = 4;

// The type text as compared: "" counts as "*", and the text is upper-cased as str.upper() does.
Ref normalized_type(PyObject* expected_type) {
    // The length macro does no type check, so expected_type must already be a str. Callers compare
    // the result with upper-case literals only: "image" becomes "IMAGE" and matches.
    if (PyUnicode_GET_LENGTH(expected_type) == 0) return Ref::borrow(names.star);
    return call_method(expected_type, names.upper);
}

// The whole text must match, so "INT,FLOAT" is neither INT nor FLOAT. The name has to be plain
// ASCII, and the comparison itself raises nothing.
bool is_type(PyObject* type_text, const char* name) {
    return PyUnicode_CompareWithASCIIString(type_text, name) == 0;
}

// Expects text that normalized_type has already upper-cased; a raw "any" would not match.
bool is_wildcard(PyObject* type_text) { return is_type(type_text, "*") || is_type(type_text, "ANY"); }

bool is_list_or_tuple(PyObject* value) {
    return isinstance(value, &PyList_Type) || isinstance(value, &PyTuple_Type);
}

// --- resolution --------------------------------------------------------------------------

Ref resolve_external_inputs_body(const Call& call) {
    // The helper runs the lambda for the names it picks, and each wired value goes through
    // _unwrap_node_output before it enters the map. The later validation therefore sees bare
    // values, not output wrappers.
    PyObject* kwargs = call.arg(1);
    return wired_input_map(call.arg(0), kwargs, [&](PyObject* name) {
        Ref unwrap = lookup_runtime_method(call.globals(), names._unwrap_node_output);
        Ref wired = getitem(kwargs, name);
        return quorvel::call(unwrap.get(), {wired.get()});
    });
}

// --- validation ----------------------------------------------------------------------------

// str(entry.get(key, default))
Ref entry_text(PyObject* entry, PyObject* key, PyObject* default_value) {
    // The default stands in for a missing key only. A stored None is turned into the text "None",
    // so an entry with {"name": None} has a non-empty name and is not skipped by the validator.
    Ref stored = mapping_get(entry, key, default_value);
    return str(stored.get());
}

// Walks all exposed inputs and collects one line per problem before raising, so a single
// ValueError names every bad input at once. An entry adds at most one line: a None value is
// reported as missing and is never passed on to the shape check.
Ref validate_external_inputs_body(const Call& call) {
    PyObject* external_inputs = call.arg(1);
    Ref issues = Ref::own(PyList_New(0));
    Ref entries = read_exposed_inputs(call.arg(0));
    Ref it = iter(entries.get());
    while (Ref entry = next(it.get())) {
        Ref name = entry_text(entry.get(), names.name, names.empty);
        // Without a name there is no key to look up in the map, so the entry is passed over
        // without a report.
        if (!truthy(name.get())) continue;
        // An entry that does not say whether it is required counts as required.
        Ref required_value = mapping_get(entry.get(), names.required, Py_True);
        const bool required = truthy(required_value.get());
        Ref type_text = entry_text(entry.get(), names.type, names.star);
        Ref target_node_id = entry_text(entry.get(), names.target_node_id, names.empty);
        Ref target_input_name = entry_text(entry.get(), names.target_input_name, names.empty);
        Ref value = mapping_get(external_inputs, name.get());

        if (value.get() == Py_None) {
            // An optional input may stay empty; its type is not checked either.
            if (!required) continue;
            Ref line = messages::input_missing_line(name.get(), target_node_id.get(), target_input_name.get(),
                                                    type_text.get());
            check(PyList_Append(issues.get(), line.get()));
            continue;
        }
        // The shape check answers with a text: an empty one is falsy and means the value fits,
        // anything else is the fault quoted in the report line.
        Ref check_shape = lookup_runtime_method(call.globals(), names._check_input_shape);
        Ref fault = quorvel::call(check_shape.get(), {type_text.get(), value.get()});
        if (!truthy(fault.get())) continue;
        Ref line =
            messages::input_mismatch_line(name.get(), fault.get(), target_node_id.get(), target_input_name.get());
        check(PyList_Append(issues.get(), line.get()));
    }
    if (PyList_GET_SIZE(issues.get()) == 0) return Ref::borrow(Py_None);

    // The separator stands between lines only, and the header brings its own line break, so two
    // issues give three lines with no trailing newline.
    Ref separator = from_utf8("\n");
    Ref lines = Ref::own(PyUnicode_Join(separator.get(), issues.get()));
    Ref header = from_utf8(messages::validation_failed_header);
    Ref report = Ref::own(PyUnicode_Concat(header.get(), lines.get()));
    raise(PyExc_ValueError, report);
}

// --- shape check ---------------------------------------------------------------------------

Ref expected_type_fault(PyObject* type_text, PyObject* value) {
    // The type is shown as normalised, so a declared "int" is reported as INT.
    Ref shown = type_name(value);
    return messages::expected_type(type_text, shown.get());
}

// Returns an empty text when the value fits and a fault text otherwise; a misfit raises nothing
// here. The wildcard test comes before the None test, so a direct call with "*" and None reports
// no fault, while "INT" and None does.
Ref check_input_shape_body(const Call& call) {
    Ref t = normalized_type(call.arg(0));
    PyObject* value = call.arg(1);
    if (is_wildcard(t.get())) return Ref::borrow(names.empty);
    if (value == Py_None) return from_utf8(messages::value_is_none);

    bool fits = true;
    // bool is a subclass of int in Python, so True passes as INT or SEED.
    if (is_type(t.get(), "INT") || is_type(t.get(), "SEED")) {
        fits = isinstance(value, &PyLong_Type);
    } else if (is_type(t.get(), "FLOAT")) {
        // A whole number is accepted where a FLOAT is expected, so 1 passes as well as 1.0.
        fits = isinstance(value, &PyLong_Type) || isinstance(value, &PyFloat_Type);
    } else if (is_type(t.get(), "STRING")) {
        fits = isinstance(value, &PyUnicode_Type);
    } else if (is_type(t.get(), "BOOLEAN")) {
        // The reverse of the INT case does not hold: 0 and 1 are ints but not bools, and are
        // refused.
        fits = isinstance(value, &PyBool_Type);
    } else {
        // A type name found in no branch, such as MASK or a custom node's own type, leaves fits
        // true, so any value other than None is accepted for it.
        for (const char* object_type : {"IMAGE", "LATENT", "CONDITIONING", "MODEL", "VAE", "CLIP"}) {
            if (is_type(t.get(), object_type)) {
                fits = hasattr(value, names.dunder_class);
                break;
            }
        }
    }
    if (fits) return Ref::borrow(names.empty);
    return expected_type_fault(t.get(), value);
}

// --- expected types ------------------------------------------------------------------------

// The map an INPUT_TYPES() result declares, "required" then "optional"; an input named in
// both keeps the place it got first and the type it got last.
Ref read_expected_types(PyObject* node_cls) {
    // Filled section by section and handed back only when both have been read; an exception on the
    // way leaves the caller with nothing of it.
    Ref expected = new_dict();
    Ref input_types = call_method(node_cls, names.INPUT_TYPES);
    for (PyObject* section_name : {names.required, names.optional}) {
        Ref empty = new_dict();
        Ref section = mapping_get(input_types.get(), section_name, empty.get());
        // A section that is present but not a dict, such as None, is passed over, and the other
        // section is still read.
        if (!isinstance(section.get(), &PyDict_Type)) continue;
        Ref items = call_method(section.get(), names.items);
        Ref it = iter(items.get());
        while (Ref item = next(it.get())) {
            auto [key, spec] = unpack_pair(item.get());
            Ref raw_type = spec;
            // A spec is usually a tuple whose first item is the type: ("INT", {"default": 1})
            // gives "INT". A bare "INT" is taken as it stands, and an empty tuple is kept whole
            // because it has no first item. A list of choices, as in (["a", "b"],), gives the
            // list's str(), "['a', 'b']".
            if (is_list_or_tuple(spec.get()) && length(spec.get()) > 0) raw_type = getitem(spec.get(), Py_ssize_t{0});
            // None as the type is read as the wildcard instead of becoming the text "None".
            Ref type_text = raw_type.get() == Py_None ? Ref::borrow(names.star) : str(raw_type.get());
            Ref input_name = str(key.get());
            setitem(expected.get(), input_name.get(), type_text.get());
        }
    }
    return expected;
}

// A node class whose declaration cannot be read declares nothing: every Exception (and
// nothing outside that class) is absorbed, and what was read before it is dropped.
Ref extract_expected_input_types_body(const Call& call) {
    Ref expected;
    // The assignment happens only after read_expected_types has returned, so the map is either
    // complete or replaced by a new empty dict.
    if (absorb_exception([&] { expected = read_expected_types(call.arg(0)); })) return expected;
    return new_dict();
}

// --- normalisation ---------------------------------------------------------------------------

Ref collapse_singleton_body(const Call& call) {
    // Each round takes the only element out of a list or tuple and unwraps it, so a node output
    // inside a list is opened as well. [[x]] ends as x, [a, b] and [] stay as they are, and five
    // nested lists around x end as [x]. The limit also ends the loop for a list that holds itself.
    Ref current = Ref::borrow(call.arg(0));
    for (int level = 0; level < kMaxCollapseLevels; ++level) {
        if (!is_list_or_tuple(current.get()) || length(current.get()) != 1) break;
        Ref unwrap = lookup_runtime_method(call.globals(), names._unwrap_node_output);
        Ref element = getitem(current.get(), Py_ssize_t{0});
        current = quorvel::call(unwrap.get(), {element.get()});
    }
    return current;
}

const FunctionDecl collapse_singleton_decl{"_collapse_singleton",
                                           "BlackBoxRuntime._normalize_input_value.<locals>._collapse_singleton",
                                           {{"current", ParamType::Unannotated}},
                                           ResultType::Unannotated,
                                           collapse_singleton_body};

// Unwraps the value first, then lets the type decide. IMAGE, MASK and LATENT are collapsed
// whatever comes out, a wildcard only on evidence, and any other type gets the unwrapped value
// with its lists intact, since a list may be what that input wants.
Ref normalize_input_value_body(const Call& call) {
    // The inner function is made anew on every call, as a nested def is.
    Ref collapse = make_function(collapse_singleton_decl, call.globals());
    Ref unwrap = lookup_runtime_method(call.globals(), names._unwrap_node_output);
    Ref value = quorvel::call(unwrap.get(), {call.arg(1)});
    Ref t = normalized_type(call.arg(0));
    if (is_type(t.get(), "IMAGE") || is_type(t.get(), "MASK") || is_type(t.get(), "LATENT"))
        return quorvel::call(collapse.get(), {value.get()});
    if (is_wildcard(t.get())) {
        // Collapsed only when what comes out looks like a tensor or a latent.
        Ref collapsed = quorvel::call(collapse.get(), {value.get()});
        // For "*", a one-element list around a tensor becomes the tensor, while [5] collapses to
        // 5, which has no shape, and is therefore not replaced.
        if (hasattr(collapsed.get(), names.shape)) return collapsed;
        // The dict test comes first so that the key lookup is not tried on a str or a list, where
        // membership means something else.
        if (isinstance(collapsed.get(), &PyDict_Type) && contains(collapsed.get(), names.samples)) return collapsed;
    }
    // This is the value from before the collapse, so a list under a wildcard keeps its nesting.
    return value;
}

}  // namespace

// The validator's return value is dropped because it reports by raising; reaching the return means
// the map passed. The values in it are not yet normalised for the types of the inner inputs.
Ref checked_external_inputs(PyObject* globals, PyObject* payload, PyObject* kwargs) {
    Ref resolve = lookup_runtime_method(globals, names._resolve_external_inputs);
    Ref external_inputs = call(resolve.get(), {payload, kwargs});
    Ref validate = lookup_runtime_method(globals, names._validate_external_inputs);
    call(validate.get(), {payload, external_inputs.get()});
    return external_inputs;
}

// The bodies read their arguments by position, so the order of this parameter list must match the
// call.arg indices: 0 is payload, 1 is kwargs.
const FunctionDecl resolve_external_inputs_decl{"_resolve_external_inputs",
                                                "BlackBoxRuntime._resolve_external_inputs",
                                                {{"payload", ParamType::Dict}, {"kwargs", ParamType::Dict}},
                                                ResultType::Dict,
                                                resolve_external_inputs_body};

const FunctionDecl check_input_shape_decl{"_check_input_shape",
                                          "BlackBoxRuntime._check_input_shape",
                                          {{"expected_type", ParamType::Str}, {"value", ParamType::Any}},
                                          ResultType::Str,
                                          check_input_shape_body};

const FunctionDecl extract_expected_input_types_decl{"_extract_expected_input_types",
                                                     "BlackBoxRuntime._extract_expected_input_types",
                                                     {{"node_cls", ParamType::Unannotated}},
                                                     ResultType::StrDict,
                                                     extract_expected_input_types_body};

const FunctionDecl normalize_input_value_decl{"_normalize_input_value",
                                              "BlackBoxRuntime._normalize_input_value",
                                              {{"expected_type", ParamType::Str}, {"value", ParamType::Any}},
                                              ResultType::Any,
                                              normalize_input_value_body};

// The body returns None or raises, and the signature carries no result annotation.
const FunctionDecl validate_external_inputs_decl{"_validate_external_inputs",
                                                 "BlackBoxRuntime._validate_external_inputs",
                                                 {{"payload", ParamType::Dict}, {"external_inputs", ParamType::Dict}},
                                                 ResultType::Unannotated,
                                                 validate_external_inputs_body};

}  // namespace quorvel::runtime
