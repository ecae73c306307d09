#include "full/hidden.hpp"

#include <algorithm>
#include <cstring>

#include "fast/namespace_attributes.hpp"
#include "fast/unchanged_entries.hpp"
#include "full/unchanged_lookups.hpp"
#include "module/fast_paths.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {
namespace {

// left + "." + right, as two concatenations give it; for two exact strs made in one piece.
Ref joined_by_dot(PyObject* left, PyObject* right) {
    if (!PyUnicode_CheckExact(left) || !PyUnicode_CheckExact(right)) {
        Ref prefix = Ref::own(PyUnicode_Concat(left, names.dot));
        return Ref::own(PyUnicode_Concat(prefix.get(), right));
    }
    const Py_ssize_t left_length = PyUnicode_GET_LENGTH(left);
    const Py_ssize_t right_length = PyUnicode_GET_LENGTH(right);
    const Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(left), PyUnicode_MAX_CHAR_VALUE(right));
    Ref joined = Ref::own(PyUnicode_New(left_length + 1 + right_length, widest));
    if (PyUnicode_KIND(left) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(right) == PyUnicode_1BYTE_KIND) {
        // Both one byte a character, and so the result: copied in place.
        Py_UCS1* text = PyUnicode_1BYTE_DATA(joined.get());
        std::memcpy(text, PyUnicode_1BYTE_DATA(left), left_length);
        text[left_length] = '.';
        std::memcpy(text + left_length + 1, PyUnicode_1BYTE_DATA(right), right_length);
        return joined;
    }
    if (PyUnicode_CopyCharacters(joined.get(), 0, left, 0, left_length) < 0 ||
        PyUnicode_WriteChar(joined.get(), left_length, '.') < 0 ||
        PyUnicode_CopyCharacters(joined.get(), left_length + 1, right, 0, right_length) < 0)
        throw_pending();
    return joined;
}

// hidden_context.get(name) for each of `names` in turn, into `values`.
template <std::size_t N>
void context_gets(PyObject* hidden_context, PyObject* const (&keys)[N], Ref (&values)[N],
                  [[maybe_unused]] int64_t interpreter) {
    if constexpr (kFastPaths) {
        PyObject* found[N];
        if (fast::unchanged_gets(hidden_context, keys, N, found, interpreter)) {
            for (std::size_t i = 0; i < N; ++i) values[i] = Ref::borrow(found[i]);
            return;
        }
    }
    for (std::size_t i = 0; i < N; ++i) values[i] = mapping_get(hidden_context, keys[i]);
}

// "{unique_id}.{node_id}" inside a black box whose host node has a unique id, else
// "bb.{node_id}": str(hidden_context.get("unique_id") or "").
Ref node_unique_id(PyObject* hidden_context, PyObject* node_id, int64_t interpreter) {
    PyObject* const keys[] = {names.unique_id};
    Ref read[1];
    context_gets(hidden_context, keys, read, interpreter);
    Ref unique_id = std::move(read[0]);
    Ref text = truthy(unique_id.get()) ? str(unique_id.get()) : Ref::borrow(names.empty);
    if (!truthy(text.get())) return Ref::own(PyUnicode_Concat(names.bb_dot, node_id));
    return joined_by_dot(text.get(), node_id);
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

// The class's declaration, INPUT_TYPES(), and its hidden section, .get("hidden", {}), both
// null when reading them raises an Exception; the section also null where it would be an
// empty dict of the module's own (nothing to walk).
void read_hidden_section(PyObject* node_cls, Ref& declaration, Ref& section) {
    const bool read = absorb_exception([&] {
        declaration = call_method(node_cls, names.INPUT_TYPES);
        section = section_get(declaration.get(), names.hidden);
    });
    if (!read) declaration = section = Ref();
}

// getattr on a holder: what the namespace has, else None; a special name ("__" first) it lacks
// is missing as on any object, so that protocols that probe for one (copy, pickle) work.
PyObject* holder_getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
        PyUnicode_READ_CHAR(name, 1) == '_')
        return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// The holder class made from `namespace_type` (the module's types.SimpleNamespace): a
// subclass of it that answers None for names its instances were not given. Kept for as long
// as the same SimpleNamespace is the one looked up.
Ref holder_type(PyObject* namespace_type) {
    static PyObject* made_from = nullptr;
    static PyObject* holder = nullptr;
    if (namespace_type == made_from) return Ref::borrow(holder);
    if (!PyType_Check(namespace_type)) return Ref::borrow(namespace_type);  // no class to derive from
    static PyType_Slot slots[] = {{Py_tp_getattro, reinterpret_cast<void*>(holder_getattro)}, {0, nullptr}};
    static PyType_Spec spec = {"quorvel.HiddenValues", 0, 0, Py_TPFLAGS_DEFAULT, slots};
    Ref made = Ref::own(PyType_FromSpecWithBases(&spec, namespace_type));
    Py_XSETREF(made_from, Py_NewRef(namespace_type));
    Py_XSETREF(holder, Py_NewRef(made.get()));
    return made;
}

// The hidden context's values as the namespace's first attributes: prompt, unique_id,
// extra_pnginfo, dynprompt, extra_data.
void set_context_attributes(PyObject* runtime, const TypeValues& context) {
    PyObject* const* v = context.values;
    if constexpr (kFastPaths)
        if (fast::set_new_attributes(
                runtime,
                {names.prompt, names.unique_id, names.extra_pnginfo, names.dynprompt, names.extra_data},
                {v[0], v[1], v[2], v[3], v[4]}))
            return;
    setattr(runtime, names.prompt, v[0]);
    setattr(runtime, names.unique_id, v[1]);
    setattr(runtime, names.extra_pnginfo, v[2]);
    setattr(runtime, names.dynprompt, v[3]);
    setattr(runtime, names.extra_data, v[4]);
}

// The type a one-element tuple stands for, for a schema class.
Ref hidden_type_of(PyObject* declared, bool schema_class) {
    if (schema_class && isinstance(declared, &PyTuple_Type) && length(declared) == 1) return item_at(declared, 0);
    return Ref::borrow(declared);
}

}  // namespace

HiddenValues make_hidden_values(PyObject* globals, int64_t interpreter, PyObject* node_cls, PyObject* hidden_context,
                                PyObject* node_id, bool schema_class, Ref& declaration) {
    Ref unique_id = node_unique_id(hidden_context, node_id, interpreter);
    PyObject* const keys[] = {names.prompt, names.extra_pnginfo, names.dynprompt, names.extra_data};
    Ref context[4];  // prompt, extra_pnginfo, dynprompt, extra_data
    context_gets(hidden_context, keys, context, interpreter);

    const TypeValues type_values{
        {context[0].get(), unique_id.get(), context[1].get(), context[2].get(), context[3].get()}};

    Ref types = global_value(globals, names.types, interpreter);
    Ref namespace_type = module_attribute(types.get(), names.SimpleNamespace, interpreter);
    if (schema_class) namespace_type = holder_type(namespace_type.get());
    HiddenValues hidden;
    hidden.runtime = call(namespace_type.get());
    PyObject* runtime = hidden.runtime.get();
    set_context_attributes(runtime, type_values);

    Ref section;
    read_hidden_section(node_cls, declaration, section);
    if (!section || !isinstance(section.get(), &PyDict_Type)) return hidden;  // any other declaration is ignored
    for_each_item(section.get(), [&](PyObject* key, PyObject* declared_type) {
        Ref value = mapping_get(hidden_context, key);
        if (value.get() == Py_None) {
            Ref hidden_type = hidden_type_of(declared_type, schema_class);
            Ref type_text = str(hidden_type.get());
            value = type_values.get(type_text.get());
        }
        Ref attribute = str(key);
        setattr(runtime, attribute.get(), value.get());
        if (!hidden.by_name) hidden.by_name = new_dict();
        setitem(hidden.by_name.get(), attribute.get(), value.get());
    });
    return hidden;
}

}  // namespace quorvel::full
