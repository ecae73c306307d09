#include "full/signature_filter.hpp"

#include "module/errors.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::runtime {
namespace {

// p.kind == inspect.Parameter.<kind>, the names looked up as the comparison is made.
bool kind_is(PyObject* globals, PyObject* kind, PyObject* kind_name) {
    Ref inspect = lookup_global(globals, names.inspect);
    Ref parameter_type = getattr(inspect.get(), names.Parameter);
    Ref wanted = getattr(parameter_type.get(), kind_name);
    return compare(kind, wanted.get(), Py_EQ);
}

struct Admitted {
    bool every_keyword = false;
    Ref accepted;  // set of str: accepted_names
};

// What inspect.signature(node_fn) admits; every Exception on the way admits everything.
Admitted admitted_keywords(PyObject* globals, PyObject* node_fn) {
    Admitted admitted;
    admitted.accepted = Ref::own(PySet_New(nullptr));
    const bool inspected = absorb_exception([&] {
        Ref inspect = lookup_global(globals, names.inspect);
        Ref signature = call_method(inspect.get(), names.signature, {node_fn});
        Ref parameters = getattr(signature.get(), names.parameters);
        Ref values = call_method(parameters.get(), names.values);
        Ref iterator = iter(values.get());
        while (Ref parameter = next(iterator.get())) {
            Ref kind = getattr(parameter.get(), names.kind);
            if (kind_is(globals, kind.get(), names.VAR_KEYWORD)) {
                admitted.every_keyword = true;
            } else if (kind_is(globals, kind.get(), names.POSITIONAL_OR_KEYWORD) ||
                       kind_is(globals, kind.get(), names.KEYWORD_ONLY)) {
                Ref name = getattr(parameter.get(), names.name);
                check(PySet_Add(admitted.accepted.get(), name.get()));
            }
        }
    });
    if (!inspected) admitted.every_keyword = true;
    return admitted;
}

}  // namespace

Ref filter_by_signature(PyObject* globals, PyObject* node_fn, PyObject* call_kwargs) {
    Admitted admitted = admitted_keywords(globals, node_fn);
    if (admitted.every_keyword) return Ref::borrow(call_kwargs);
    Ref filtered = new_dict();
    // {key: value for key, value in call_kwargs.items() if key in accepted_names}
    for_each_item(call_kwargs, [&](PyObject* key, PyObject* value) {
        if (check(PySet_Contains(admitted.accepted.get(), key))) setitem(filtered.get(), key, value);
    });
    return filtered;
}

}  // namespace quorvel::runtime
