// __annotations__ and __signature__ of a function, as a def with string annotations has them.
#include "module/function_object.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel {

// Walks the parameters in declaration order and adds "return" last. A parameter or result whose
// type row has no annotation text gets no entry, so the dict can be smaller than the parameter
// list, or empty.
Ref build_annotations(FunctionObject* f) {
    Ref annotations = new_dict();
    const FunctionDecl& decl = *f->decl;
    for (std::size_t i = 0; i < decl.nparams; ++i) {
        const char* text = row_of(decl.params[i].type).annotation;
        if (text == nullptr) continue;
        Ref value = from_utf8(text);
        check(PyDict_SetItem(annotations.get(), PyTuple_GET_ITEM(f->param_names, i), value.get()));
    }
    if (const char* text = row_of(decl.result).annotation) {
        Ref value = from_utf8(text);
        check(PyDict_SetItemString(annotations.get(), "return", value.get()));
    }
    return annotations;
}

// inspect.Signature with every parameter positional-or-keyword, its default and annotation.
Ref build_signature(FunctionObject* f) {
    Ref inspect = Ref::own(PyImport_ImportModule("inspect"));
    Ref parameter_type = getattr(inspect.get(), names.Parameter);
    Ref signature_type = getattr(inspect.get(), names.Signature);
    Ref kind = getattr(parameter_type.get(), names.POSITIONAL_OR_KEYWORD);
    const FunctionDecl& decl = *f->decl;
    // Defaults belong to the last parameters: with 5 parameters and 2 defaults, required is 3, so
    // parameter 3 takes defaults[0] and parameter 4 takes defaults[1]. There must not be more
    // defaults than parameters, or this unsigned subtraction wraps.
    const std::size_t required = decl.nparams - static_cast<std::size_t>(defaults_count(f));
    Ref parameters = Ref::own(PyList_New(0));
    for (std::size_t i = 0; i < decl.nparams; ++i) {
        // Two positional values, then room for at most two keyword values. The slots own nothing,
        // so each object must stay alive elsewhere until the call.
        PyObject* values[4] = {PyTuple_GET_ITEM(f->param_names, i), kind.get(), nullptr, nullptr};
        Ref keywords = Ref::own(PyList_New(0));
        size_t nvalues = 2;
        if (i >= required) {
            values[nvalues++] = PyTuple_GET_ITEM(f->defaults, i - required);
            // Appended together with its value, so the names keep the order of the values: default
            // first, then annotation.
            check(PyList_Append(keywords.get(), names.default_));
        }
        // Declared outside the if so that the string outlives the block; values holds only a bare
        // pointer to it.
        Ref annotation;
        if (const char* text = row_of(decl.params[i].type).annotation) {
            annotation = from_utf8(text);
            values[nvalues++] = annotation.get();
            check(PyList_Append(keywords.get(), names.annotation));
        }
        Ref kwnames = Ref::own(PyList_AsTuple(keywords.get()));
        // The 2 counts positional values only; the length of kwnames tells the callee how many
        // keyword values follow.
        Ref parameter = call_vector(parameter_type.get(), values, 2, kwnames.get());
        check(PyList_Append(parameters.get(), parameter.get()));
    }
    if (const char* text = row_of(decl.result).annotation) {
        Ref annotation = from_utf8(text);
        Ref kwnames = Ref::own(PyTuple_Pack(1, names.return_annotation));
        PyObject* values[2] = {parameters.get(), annotation.get()};
        return call_vector(signature_type.get(), values, 1, kwnames.get());
    }
    // With no result annotation the keyword is left out, and Signature applies its own default for
    // it.
    return call(signature_type.get(), {parameters.get()});
}

}  // namespace quorvel
