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
    Ref prefix = truthy(text.get()) ? Ref::own(PyUnicode_Concat(text.get(), names.dot)) : Ref::borrow(names.bb_dot);
    return Ref::own(PyUnicode_Concat(prefix.get(), node_id));
}

// The value a hidden type name stands for: {"PROMPT": prompt, "UNIQUE_ID": unique_id, ...}
// .get(type_text), compared directly where the text is an exact str (a lookup that runs no
// code), through that very dict otherwise.
struct TypeValues {
    PyObject* values[5];  // prompt, unique_id, extra_pnginfo, dynprompt, extra_data

    Ref get(PyObject* type_text) const {
        PyObject* const keys[5] = {
            names.PROMPT, names.UNIQUE_ID, names.EXTRA_PNGINFO, names.DYNPROMPT, names.EXTRA_DATA};
        if (PyUnicode_CheckExact(type_text)) {
            for (int i = 0; i < 5; ++i) {
                if (type_text == keys[i] || PyUnicode_Compare(type_text, keys[i]) == 0) return Ref::borrow(values[i]);
            }
            return Ref::borrow(Py_None);
        }
        Ref dict = new_dict();
        for (int i = 0; i < 5; ++i) setitem(dict.get(), keys[i], values[i]);
        return mapping_get(dict.get(), type_text);
    }
};

// The declared hidden inputs: INPUT_TYPES().get("hidden", {}), or {} when reading it raises
// an Exception; null where that would be an empty dict of the module's own (nothing to walk).
Ref hidden_section(PyObject* node_cls) {
    Ref section;
    const bool read = absorb_exception([&] {
        Ref input_types = call_method(node_cls, names.INPUT_TYPES);
        section = section_get(input_types.get(), names.hidden);
    });
    return read ? section : Ref();
}

}  // namespace

Ref make_hidden_runtime(PyObject* globals, PyObject* node_cls, PyObject* hidden_context, PyObject* node_id) {
    Ref unique_id = node_unique_id(hidden_context, node_id);
    Ref prompt = mapping_get(hidden_context, names.prompt);
    Ref extra_pnginfo = mapping_get(hidden_context, names.extra_pnginfo);
    Ref dynprompt = mapping_get(hidden_context, names.dynprompt);
    Ref extra_data = mapping_get(hidden_context, names.extra_data);

    const TypeValues type_values{
        {prompt.get(), unique_id.get(), extra_pnginfo.get(), dynprompt.get(), extra_data.get()}};

    Ref types = lookup_global(globals, names.types);
    Ref namespace_type = getattr(types.get(), names.SimpleNamespace);
    Ref runtime = call(namespace_type.get());
    setattr(runtime.get(), names.prompt, prompt.get());
    setattr(runtime.get(), names.unique_id, unique_id.get());
    setattr(runtime.get(), names.extra_pnginfo, extra_pnginfo.get());
    setattr(runtime.get(), names.dynprompt, dynprompt.get());
    setattr(runtime.get(), names.extra_data, extra_data.get());

    Ref section = hidden_section(node_cls);
    if (!section || !isinstance(section.get(), &PyDict_Type)) return runtime;  // any other declaration is ignored
    for_each_item(section.get(), [&](PyObject* key, PyObject* hidden_type) {
        Ref value = mapping_get(hidden_context, key);
        if (value.get() == Py_None) {
            Ref type_text = str(hidden_type);
            value = type_values.get(type_text.get());
        }
        Ref attribute = str(key);
        setattr(runtime.get(), attribute.get(), value.get());
    });
    return runtime;
}

}  // namespace quorvel::runtime
