#include "full/hidden.hpp"

#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::runtime {
namespace {

// "{unique_id}.{node_id}" inside a black box whose host node has a unique id, else
// "bb.{node_id}": str(hidden_context.get("unique_id") or "").
Ref node_unique_id(PyObject* hidden_context, PyObject* node_id) {
    Ref unique_id = mapping_get(hidden_context, names.unique_id);
    Ref text = truthy(unique_id.get()) ? str(unique_id.get()) : Ref::borrow(names.empty);
    if (truthy(text.get())) return Ref::own(PyUnicode_FromFormat("%U.%U", text.get(), node_id));
    return Ref::own(PyUnicode_FromFormat("bb.%U", node_id));
}

// The declared hidden inputs: INPUT_TYPES().get("hidden", {}), or {} when reading it raises
// an Exception.
Ref hidden_section(PyObject* node_cls) {
    Ref section;
    const bool read = absorb_exception([&] {
        Ref input_types = call_method(node_cls, names.INPUT_TYPES);
        Ref empty = new_dict();
        section = mapping_get(input_types.get(), names.hidden, empty.get());
    });
    return read ? section : new_dict();
}

}  // namespace

Ref make_hidden_runtime(PyObject* globals, PyObject* node_cls, PyObject* hidden_context, PyObject* node_id) {
    Ref unique_id = node_unique_id(hidden_context, node_id);
    Ref prompt = mapping_get(hidden_context, names.prompt);
    Ref extra_pnginfo = mapping_get(hidden_context, names.extra_pnginfo);
    Ref dynprompt = mapping_get(hidden_context, names.dynprompt);
    Ref extra_data = mapping_get(hidden_context, names.extra_data);

    // The value each hidden type name stands for.
    Ref type_values = new_dict();
    setitem(type_values.get(), names.PROMPT, prompt.get());
    setitem(type_values.get(), names.UNIQUE_ID, unique_id.get());
    setitem(type_values.get(), names.EXTRA_PNGINFO, extra_pnginfo.get());
    setitem(type_values.get(), names.DYNPROMPT, dynprompt.get());
    setitem(type_values.get(), names.EXTRA_DATA, extra_data.get());

    Ref types = lookup_global(globals, names.types);
    Ref namespace_type = getattr(types.get(), names.SimpleNamespace);
    Ref runtime = call(namespace_type.get());
    setattr(runtime.get(), names.prompt, prompt.get());
    setattr(runtime.get(), names.unique_id, unique_id.get());
    setattr(runtime.get(), names.extra_pnginfo, extra_pnginfo.get());
    setattr(runtime.get(), names.dynprompt, dynprompt.get());
    setattr(runtime.get(), names.extra_data, extra_data.get());

    Ref section = hidden_section(node_cls);
    if (!isinstance(section.get(), &PyDict_Type)) return runtime;  // any other declaration is ignored
    for_each_item(section.get(), [&](PyObject* key, PyObject* hidden_type) {
        Ref value = mapping_get(hidden_context, key);
        if (value.get() == Py_None) {
            Ref type_text = str(hidden_type);
            value = mapping_get(type_values.get(), type_text.get());
        }
        Ref attribute = str(key);
        setattr(runtime.get(), attribute.get(), value.get());
    });
    return runtime;
}

}  // namespace quorvel::runtime
