#include "full/signature_filter.hpp"

#include <algorithm>
#include <optional>

#include "fast/signature_from_code.hpp"
#include "full/unchanged_lookups.hpp"
#include "module/errors.hpp"
#include "module/fast_paths.hpp"
#include "module/globals.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {
namespace {

// p.kind == inspect.Parameter.<kind>, the names looked up as the comparison is made.
bool kind_is(PyObject* globals, PyObject* kind, PyObject* kind_name) {
    Ref inspect = lookup_global(globals, names.inspect);
    Ref parameter_type = getattr(inspect.get(), names.Parameter);
    Ref wanted = getattr(parameter_type.get(), kind_name);
    return compare(kind, wanted.get(), Py_EQ);
}

// accepted_names: a set of str, or (read from code) the names[begin:end] of a tuple, which is
// the same set until a key that is no exact str needs the set's own membership test.
struct Admitted {
    bool every_keyword = false;
    Ref accepted;
    Ref names;
    Py_ssize_t begin = 0, end = 0;
    Ref keyword_names;             // names[begin:end] as a tuple, when read from code
    Py_ssize_t next_in_order = 0;  // how many keys admitted so far were names[begin], names[begin + 1], ...
    bool in_order = true;

    bool admits(PyObject* key) {
        if (!accepted && PyUnicode_CheckExact(key)) {
            for (Py_ssize_t i = begin; i < end; ++i) {
                PyObject* name = PyTuple_GET_ITEM(names.get(), i);
                if (name == key || PyUnicode_Compare(name, key) == 0) {
                    in_order = in_order && i == begin + next_in_order++;
                    return true;
                }
            }
            return false;
        }
        in_order = false;
        if (!accepted) {
            accepted = Ref::own(PySet_New(nullptr));
            for (Py_ssize_t i = begin; i < end; ++i) check(PySet_Add(accepted.get(), PyTuple_GET_ITEM(names.get(), i)));
        }
        return check(PySet_Contains(accepted.get(), key)) == 1;
    }
};

// What inspect.signature(node_fn) admits; every Exception on the way admits everything.
Admitted admitted_keywords(PyObject* globals, PyObject* node_fn, int64_t interpreter) {
    Admitted admitted;
    const bool inspected = absorb_exception([&] {
        Ref inspect = global_value(globals, names.inspect, interpreter);
        Ref signature = module_attribute(inspect.get(), names.signature, interpreter);
        Ref built;
        if constexpr (kFastPaths)
            if (auto from_code = fast::keywords_from_code(inspect.get(), signature.get(), node_fn, interpreter)) {
                if (!from_code->built) {
                    admitted.every_keyword = from_code->every_keyword;
                    admitted.names = std::move(from_code->names);
                    admitted.begin = from_code->begin;
                    admitted.end = from_code->end;
                    admitted.keyword_names = std::move(from_code->keyword_names);
                    return;
                }
                built = std::move(from_code->built);
            }
        if (!built) built = call(signature.get(), {node_fn});
        admitted.accepted = Ref::own(PySet_New(nullptr));
        Ref parameters = getattr(built.get(), names.parameters);
        Ref values = call_method(parameters.get(), names.values);
        for_each(values.get(), [&](const Ref& parameter) {
            Ref kind = getattr(parameter.get(), names.kind);
            if (kind_is(globals, kind.get(), names.VAR_KEYWORD)) {
                admitted.every_keyword = true;
            } else if (kind_is(globals, kind.get(), names.POSITIONAL_OR_KEYWORD) ||
                       kind_is(globals, kind.get(), names.KEYWORD_ONLY)) {
                Ref name = getattr(parameter.get(), names.name);
                check(PySet_Add(admitted.accepted.get(), name.get()));
            }
        });
    });
    if (!inspected) admitted.every_keyword = true;
    return admitted;
}

// A bound plain function whose code now takes no **kwargs: the names it is given are bound to
// its parameters by their texts, and no name object reaches its code.
bool binds_names_to_parameters(PyObject* node_fn) {
    if (!PyMethod_Check(node_fn)) return false;
    PyObject* function = PyMethod_GET_FUNCTION(node_fn);
    if (!PyFunction_Check(function)) return false;
    const auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    return (code->co_flags & CO_VARKEYWORDS) == 0;
}

}  // namespace

void KeywordArguments::add(PyObject* name, PyObject* value) {
    if (count_ < kInline) {
        names_[count_] = Ref::borrow(name);
        values_[count_] = Ref::borrow(value);
    } else {
        more_.push_back(Ref::borrow(name));
        more_.push_back(Ref::borrow(value));
    }
    ++count_;
}

Ref KeywordArguments::as_dict() const {
    Ref dict = new_dict();
    for (size_t i = 0; i < size(); ++i) setitem(dict.get(), name(i), value(i));
    return dict;
}

Ref KeywordArguments::call(PyObject* node_fn) const {
    Ref no_arguments;
    if (PyVectorcall_Function(node_fn) == nullptr) {
        Ref own_copy = every_keyword_ ? Ref::own(PyDict_Copy(every_keyword_.get())) : as_dict();
        no_arguments = Ref::own(PyTuple_New(0));
        return Ref::own(PyObject_Call(node_fn, no_arguments.get(), own_copy.get()));
    }
    PyObject* dict = every_keyword_.get();
    const Py_ssize_t count = dict != nullptr ? PyDict_GET_SIZE(dict) : static_cast<Py_ssize_t>(size());
    if (count == 0) return Ref::own(PyObject_Vectorcall(node_fn, nullptr, 0, nullptr));
    // One slot before the values, free for the callee (a bound method puts its object there).
    PyObject* inline_stack[kInline + 1];
    std::vector<PyObject*> heap_stack;
    PyObject** stack = inline_stack;
    if (count > static_cast<Py_ssize_t>(kInline)) {
        heap_stack.resize(count + 1);
        stack = heap_stack.data();
    }
    if (same_texts_ && PyTuple_GET_SIZE(same_texts_.get()) == count && binds_names_to_parameters(node_fn)) {
        for (size_t i = 0; i < size(); ++i) stack[i + 1] = value(i);
        return Ref::own(PyObject_Vectorcall(node_fn, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, same_texts_.get()));
    }
    Ref kwnames = Ref::own(PyTuple_New(count));
    bool str_names = true;
    Py_ssize_t taken = 0;
    auto take = [&](PyObject* name, PyObject* value) {
        str_names = str_names && PyUnicode_Check(name);
        PyTuple_SET_ITEM(kwnames.get(), taken, Py_NewRef(name));
        stack[++taken] = value;
    };
    if (dict != nullptr) {
        Py_ssize_t position = 0;
        PyObject *name, *value;
        while (PyDict_Next(dict, &position, &name, &value)) take(name, value);
    } else {
        for (size_t i = 0; i < size(); ++i) take(name(i), value(i));
    }
    if (!str_names) {
        // Refused by the interpreter as it refuses such a dict ("keywords must be strings").
        Ref own = dict != nullptr ? every_keyword_ : as_dict();
        no_arguments = Ref::own(PyTuple_New(0));
        return Ref::own(PyObject_Call(node_fn, no_arguments.get(), own.get()));
    }
    // The values stay owned by the dict or by this object for the length of the call.
    return Ref::own(PyObject_Vectorcall(node_fn, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

KeywordArguments filter_by_signature(PyObject* globals, PyObject* node_fn, const NodeArguments& arguments,
                                     int64_t interpreter) {
    Admitted admitted = admitted_keywords(globals, node_fn, interpreter);
    if (admitted.every_keyword && arguments.dict() != nullptr) return KeywordArguments(arguments.dict());
    KeywordArguments filtered;
    // {key: value for key, value in call_kwargs.items() if key in accepted_names}
    arguments.for_each([&](PyObject* key, PyObject* value) {
        if (admitted.every_keyword || admitted.admits(key)) filtered.add(key, value);
    });
    if (!admitted.every_keyword && admitted.keyword_names && admitted.in_order &&
        admitted.next_in_order == admitted.end - admitted.begin)
        filtered.same_texts_as(admitted.keyword_names.get());
    return filtered;
}

}  // namespace quorvel::full
