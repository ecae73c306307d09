// _check_input_shape and _validate_external_inputs: each wired value tested against its exposed
// input's type text, and one report of every fault.
#include "full/runtime.hpp"
#include "full/runtime_method.hpp"
#include "full/type_text.hpp"
#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"
#include "runtime/wired_inputs.hpp"

namespace quorvel::full {
namespace {

Ref expected_type_fault(PyObject* type_text, PyObject* value) {
    Ref shown = type_name(value);
    return runtime::messages::expected_type(type_text, shown.get());
}

// str(entry.get(key, default))
Ref entry_text(PyObject* entry, PyObject* key, PyObject* default_value) {
    // The default goes through str() just like a stored value, so callers always work with a text.
    Ref stored = mapping_get(entry, key, default_value);
    return str(stored.get());
}

}  // namespace

// "" when the value fits the type text, otherwise the fault text.
static Ref check_input_shape_body(PyObject* expected_type, PyObject* value) {
    Ref t = normalized_type(expected_type);
    if (is_wildcard(t.get())) return Ref::borrow(names.empty);
    if (value == Py_None) return from_utf8(runtime::messages::value_is_none);

    bool fits = true;
    if (is_type(t.get(), "INT") || is_type(t.get(), "SEED")) {
        fits = isinstance(value, &PyLong_Type);
    } else if (is_type(t.get(), "FLOAT")) {
        fits = isinstance(value, &PyLong_Type) || isinstance(value, &PyFloat_Type);
    } else if (is_type(t.get(), "STRING")) {
        fits = isinstance(value, &PyUnicode_Type);
    } else if (is_type(t.get(), "BOOLEAN")) {
        fits = isinstance(value, &PyBool_Type);
    } else {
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

constinit const FunctionDecl check_input_shape_decl =
    declare<check_input_shape_body>(kRuntimeScope, "_check_input_shape",
                                    {{"expected_type", ParamType::Str}, {"value", ParamType::Any}}, ResultType::Str);

// One line per faulty exposed input, in order; ValueError with the report when there is any.
static Ref validate_external_inputs_body(const CallContext& ctx, PyObject* payload, PyObject* external_inputs) {
    Ref issues = Ref::own(PyList_New(0));
    Ref entries = runtime::read_exposed_inputs(payload);
    for_each(entries.get(), [&](const Ref& entry) {
        Ref name = entry_text(entry.get(), names.name, names.empty);
        if (!truthy(name.get())) return;
        Ref required_value = mapping_get(entry.get(), names.required, Py_True);
        const bool required = truthy(required_value.get());
        Ref type_text = entry_text(entry.get(), names.type, names.star);
        Ref target_node_id = entry_text(entry.get(), names.target_node_id, names.empty);
        Ref target_input_name = entry_text(entry.get(), names.target_input_name, names.empty);
        Ref value = mapping_get(external_inputs, name.get());

        if (value.get() == Py_None) {
            if (!required) return;
            Ref line = runtime::messages::input_missing_line(
                name.get(), target_node_id.get(), target_input_name.get(), type_text.get());
            check(PyList_Append(issues.get(), line.get()));
            return;
        }
        Ref check_shape = runtime_method(ctx.globals(), names._check_input_shape);
        Ref fault = call_function(check_shape.get(), check_input_shape_decl, {type_text.get(), value.get()});
        if (!truthy(fault.get())) return;
        Ref line = runtime::messages::input_mismatch_line(
            name.get(), fault.get(), target_node_id.get(), target_input_name.get());
        check(PyList_Append(issues.get(), line.get()));
    });
    if (PyList_GET_SIZE(issues.get()) == 0) return Ref::borrow(Py_None);

    Ref separator = from_utf8("\n");
    Ref lines = Ref::own(PyUnicode_Join(separator.get(), issues.get()));
    Ref header = from_utf8(runtime::messages::validation_failed_header);
    Ref report = Ref::own(PyUnicode_Concat(header.get(), lines.get()));
    raise(PyExc_ValueError, report);
}

constinit const FunctionDecl validate_external_inputs_decl = declare<validate_external_inputs_body>(
    kRuntimeScope, "_validate_external_inputs", {{"payload", ParamType::Dict}, {"external_inputs", ParamType::Dict}},
    ResultType::Unannotated);

}  // namespace quorvel::full
