#include "full/node_rules.hpp"

#include <optional>

#include "fast/instance_attribute.hpp"
#include "full/class_attribute.hpp"
#include "full/unchanged_lookups.hpp"

#include "module/errors.hpp"
#include "module/fast_paths.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/node_results.hpp"

namespace quorvel::full {
namespace {

bool is_list_or_tuple(PyObject* value) { return isinstance(value, &PyList_Type) || isinstance(value, &PyTuple_Type); }

// Whether a spec's options say "lazy": spec[1] of a list or tuple spec of two or more, when
// that is a dict, and its "lazy" true.
bool spec_is_lazy(PyObject* spec) {
    if (!is_list_or_tuple(spec) || length(spec) < 2) return false;
    Ref options = item_at(spec, 1);
    if (!isinstance(options.get(), &PyDict_Type)) return false;
    Ref lazy = mapping_get(options.get(), names.lazy);
    return truthy(lazy.get());
}

}  // namespace

bool is_schema_class(PyObject* node_cls) {
    if (std::optional<bool> named = runtime::plain_mro_has_class_named(node_cls, names._ComfyNodeInternal))
        return *named;
    Ref mro = getattr_or_null(node_cls, names.dunder_mro);
    if (!mro) return false;
    Ref iterator = iter(mro.get());
    while (Ref cls = next(iterator.get())) {
        Ref class_name = getattr(cls.get(), names.dunder_name);
        if (compare(class_name.get(), names._ComfyNodeInternal, Py_EQ)) return true;
    }
    return false;
}

bool has_check_lazy_status(PyObject* node_cls, bool schema_class) {
    if (!schema_class) return hasattr(node_cls, names.check_lazy_status);
    Ref mro = getattr(node_cls, names.dunder_mro);
    Ref iterator = iter(mro.get());
    while (Ref cls = next(iterator.get())) {
        Ref class_name = getattr(cls.get(), names.dunder_name);
        // Tested before the namespace is searched, so that ComfyNode's own entry is not counted:
        // with an MRO of Mine, ComfyNode, object, only Mine's `__dict__` is searched.
        if (compare(class_name.get(), names.ComfyNode, Py_EQ)) return false;
        Ref namespace_ = getattr(cls.get(), names.dunder_dict);
        if (contains(namespace_.get(), names.check_lazy_status)) return true;
    }
    return false;
}

Ref declared_inputs(PyObject* declaration, bool whole) {
    Ref declared = whole ? new_dict() : Ref();
    if (declaration == nullptr) return declared;
    const bool read = absorb_exception([&] {
        for (PyObject* section_name : {names.required, names.optional}) {
            Ref section = section_get(declaration, section_name);
            if (!section || !isinstance(section.get(), &PyDict_Type)) continue;
            for_each_item(section.get(), [&](PyObject* key, PyObject* spec) {
                const bool lazy = spec_is_lazy(spec);
                Ref input_name = str(key);
                // Before the first lazy input the map may stay unmade: absent reads as not lazy.
                if (!declared && lazy) declared = new_dict();
                if (declared) setitem(declared.get(), input_name.get(), lazy ? Py_True : Py_False);
            });
        }
    });
    if (read) return declared;
    return whole ? new_dict() : Ref();
}

void before_node_execution(PyObject* nodes) {
    Ref check = module_attribute_or_null(nodes, names.before_node_execution);
    if (check && PyCallable_Check(check.get())) call(check.get());
}

void before_node_execution(PyObject* nodes, int64_t interpreter) {
    Ref check = module_attribute_or_null(nodes, names.before_node_execution, interpreter);
    if (check && PyCallable_Check(check.get())) call(check.get());
}

bool input_is_list(PyObject* node_obj) {
    if constexpr (kFastPaths)
        if (std::optional<Ref> flag = fast::instance_attribute(node_obj, names.INPUT_IS_LIST))
            return *flag && truthy(flag->get());
    Ref flag = getattr_or_null(node_obj, names.INPUT_IS_LIST);
    return flag && truthy(flag.get());
}

Ref output_list_flags(PyObject* node_cls, PyObject* outputs) {
    Ref declared = class_attribute_or_null(node_cls, names.OUTPUT_IS_LIST);
    if (!declared || declared.get() == Py_None) return Ref();
    const Py_ssize_t count = PyTuple_GET_SIZE(outputs);
    Ref flags = Ref::own(PyList_New(0));
    bool any = false;
    Ref iterator = iter(declared.get());
    // zip() asks the flags first, so one flag past the outputs is still taken.
    while (Ref flag = next(iterator.get())) {
        // With two outputs and flags (False, True, True), the third flag is fetched but neither
        // tested nor kept, giving (False, True).
        if (PyList_GET_SIZE(flags.get()) == count) break;
        const bool set = truthy(flag.get());
        any = any || set;
        check(PyList_Append(flags.get(), set ? Py_True : Py_False));
    }
    // A flag past the outputs cannot set `any`. Fewer flags than outputs give a shorter tuple:
    // (True,) for three outputs stays (True,).
    if (!any) return Ref();
    return Ref::own(PyList_AsTuple(flags.get()));
}

}  // namespace quorvel::full
