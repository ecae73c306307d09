// _resolve_external_inputs: each exposed input's wired value, exactly as it arrived.
#include "build310/runtime.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::build310 {
namespace {

// Starts from the payload's exposed inputs and keeps those present in kwargs. With entries named
// "a" and "b" and kwargs {"a": 1}, the result is {"a": 1}; a repeated name just writes the same
// key again.
Ref resolve_external_inputs_body(const Call& call) {
    PyObject* payload = call.arg(0);
    PyObject* kwargs = call.arg(1);
    Ref external_inputs = new_dict();
    Ref no_entries = Ref::own(PyList_New(0));
    // A payload without the key falls back to the empty list, so the loop ends at once and the
    // result is an empty dict.
    Ref entries = mapping_get(payload, names.exposed_inputs, no_entries.get());
    Ref iterator = iter(entries.get());
    while (Ref entry = next(iterator.get())) {
        Ref name = mapping_get(entry.get(), names.name);
        // The str test has to come first: looking up an unhashable name, such as a list, in kwargs
        // would raise TypeError instead of skipping the entry.
        if (!isinstance(name.get(), &PyUnicode_Type) || !contains(kwargs, name.get())) continue;
        Ref value = getitem(kwargs, name.get());
        setitem(external_inputs.get(), name.get(), value.get());
    }
    return external_inputs;
}

}  // namespace

const FunctionDecl resolve_external_inputs_decl{
    "_resolve_external_inputs",
    "BlackBoxRuntime._resolve_external_inputs",
    {{"payload", ParamType::Dict}, {"kwargs", ParamType::Dict}},
    ResultType::Dict,
    resolve_external_inputs_body,
};

}  // namespace quorvel::build310
