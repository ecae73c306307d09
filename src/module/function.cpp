// The function type: its call path (binding, the argument conventions, the body, the result
// check) and its attributes.
#include "module/function.hpp"

#include <structmember.h>

#include <utility>

#include "module/compat.hpp"
#include "module/errors.hpp"
#include "module/function_object.hpp"
#include "module/pyops.hpp"

namespace quorvel {

// What `declare` accepts as the body of a declaration of N parameters: N `PyObject*`, after
// the call context or without it, and nothing else.
namespace body_shape_checks {
constexpr auto two_objects = +[](PyObject*, PyObject*) { return Ref(); };
constexpr auto context_and_one_object = +[](const CallContext&, PyObject*) { return Ref(); };
constexpr auto context_alone = +[](const CallContext&) { return Ref(); };
constexpr auto object_and_size = +[](PyObject*, std::size_t) { return Ref(); };
constexpr auto object_to_pointer = +[](PyObject* object) { return object; };
static_assert(body_takes<two_objects>(2) && !body_takes<two_objects>(1) && !body_takes<two_objects>(3));
static_assert(body_takes<context_and_one_object>(1) && !body_takes<context_and_one_object>(2));
static_assert(body_takes<context_alone>(0) && !body_takes<context_alone>(1));
static_assert(!body_takes<object_and_size>(2) && !body_takes<object_to_pointer>(1));
}  // namespace body_shape_checks

PyObject* CallContext::self() const { return reinterpret_cast<PyObject*>(function_); }
PyObject* CallContext::globals() const { return function_->globals; }
PyObject* CallContext::closure() const { return function_->closure; }
int64_t CallContext::interpreter() const { return function_->interpreter; }

namespace {

PyTypeObject* function_type = nullptr;

// --- the call path ---------------------------------------------------------------------------

// The argument conventions on bound arguments, in parameter order: first every conversion
// (the int rule), then every check. `converted` owns each replacement.
void apply_conventions(FunctionObject* f, PyObject** bound, Ref* converted) {
    const FunctionDecl& decl = *f->decl;
    for (std::size_t i = 0; i < decl.nparams; ++i) {
        if (!converts_on_entry(decl.params[i].type)) continue;
        converted[i] = convert_int_argument(f->qualname, decl.params[i].name, bound[i]);
        bound[i] = converted[i].get();
    }
    for (std::size_t i = 0; i < decl.nparams; ++i)
        check_argument(decl.params[i].type, f->qualname, decl.params[i].name, bound[i]);
}

// Binding and the argument conventions, and below the result check, are kept out of
// function_vectorcall's own frame: nested node runs pass through that frame twice per level,
// so what stays on the stack while a body runs is only what the body needs.
[[gnu::noinline]] bool prepare_arguments(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                                         PyObject** bound, Ref* converted) {
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return false;
    try {
        apply_conventions(f, bound, converted);
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

[[gnu::noinline]] PyObject* finish_call(FunctionObject* f, Ref result) {
    try {
        if (!result) throw_pending();
        if (!returns_unchecked(f->decl->result)) check_result(f->decl->result, f->qualname, result.get());
        return result.release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

inline PyObject* call_body(FunctionObject* f, PyObject* const* bound) {
    Ref result;
    try {
        result = f->decl->body(CallContext{f, bound});
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    return finish_call(f, std::move(result));
}

// A call that passes every parameter by position, none of them converted: the caller's
// arguments are the bound ones, so no copy of them is kept on the stack while the body runs.
bool binds_in_place(const FunctionObject* f, size_t nargsf, PyObject* kwnames) {
    const FunctionDecl& decl = *f->decl;
    if (kwnames != nullptr || static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)) != decl.nparams) return false;
    if constexpr (kConvertIntArguments) {
        for (std::size_t i = 0; i < decl.nparams; ++i) {
            if (converts_on_entry(decl.params[i].type)) return false;
        }
    }
    return true;
}

[[gnu::noinline]] bool check_in_place(FunctionObject* f, PyObject* const* args) {
    try {
        const FunctionDecl& decl = *f->decl;
        for (std::size_t i = 0; i < decl.nparams; ++i) {
            if (!takes_every_object(decl.params[i].type))
                check_argument(decl.params[i].type, f->qualname, decl.params[i].name, args[i]);
        }
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

[[gnu::noinline]] PyObject* bind_and_call(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* bound[kMaxParams] = {};
    Ref converted[kMaxParams];
    if (!prepare_arguments(f, args, nargsf, kwnames, bound, converted)) return nullptr;
    return call_body(f, bound);
}

// The collector's tp_clear leaves a function of a cycle it frees without its globals, closure
// and defaults, and code that runs while the cycle is freed may still reach the function: a
// call of it then raises instead of reading them.
bool was_cleared(const FunctionObject* f) { return f->globals == nullptr; }

[[gnu::noinline]] PyObject* refuse_cleared_call() {
    set_error_format(PyExc_TypeError, "%s", "a function that the garbage collector has cleared cannot be called");
    return nullptr;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    if (was_cleared(f)) return refuse_cleared_call();
    if (!binds_in_place(f, nargsf, kwnames)) return bind_and_call(f, args, nargsf, kwnames);
    if (!check_in_place(f, args)) return nullptr;
    return call_body(f, args);
}

// --- attributes ------------------------------------------------------------------------------

template <class F>
PyObject* guarded(F&& body) {
    try {
        return body().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_text_attribute(PyObject** slot, PyObject* value, const char* attribute) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        set_error_format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text_attribute(&as_function(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_attribute(&as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    return guarded([&] {
        if (f->annotations == nullptr) {
            Ref built = build_annotations(f);
            // Building can run Python code (a collection), which may have stored one meanwhile:
            // the first one stays, so every read gives the same dict.
            if (f->annotations == nullptr) f->annotations = built.release();
        }
        return Ref::borrow(f->annotations);
    });
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    return guarded([&] {
        if (f->signature == nullptr) {
            Ref built = build_signature(f);
            // Building runs Python code, which may have read (and stored) one meanwhile.
            if (f->signature == nullptr) f->signature = built.release();
        }
        return Ref::borrow(f->signature);
    });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No `__module__` member: the type's own `__module__` ("quorvel", from the type's name) is a
// plain string that every function reads through its type, as tools that walk types expect.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->param_names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    return 0;
}

// As CPython clears its own functions: the names become empty strings (so that reading them
// or the repr stays safe), and the parameter names, a tuple of str that can be part of no
// cycle, stay for the attributes built from them.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_XSETREF(f->name, Py_NewRef(names.empty));
    Py_XSETREF(f->qualname, Py_NewRef(names.empty));
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(as_function(self)->name);
    Py_CLEAR(as_function(self)->qualname);
    Py_CLEAR(as_function(self)->param_names);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled and copied by reference, as Python's functions are: by the qualified name, which an
// inner function's "<locals>" makes unpicklable, as it makes a local def.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Not a method descriptor: reading it from a class or an instance gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "quorvel.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

Ref default_value(const ParamDecl& param, PyObject* globals) {
    switch (param.default_kind) {
        case DefaultKind::NoneValue: return Ref::borrow(Py_None);
        case DefaultKind::EmptyString: return from_utf8("");
        case DefaultKind::ModuleConstant: {
            PyObject* value = PyDict_GetItemWithError(globals, names.*param.constant);
            if (value != nullptr) return Ref::borrow(value);
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, names.*param.constant);
            throw_pending();
        }
        case DefaultKind::Required: break;
    }
    return Ref();
}

}  // namespace

// The members that only tell the type its layout: instances do not show them (the first one
// would give the address of the call entry).
constexpr const char* kLayoutMembers[] = {"__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"};

bool init_function_type() {
    if (function_type != nullptr) return true;
    Ref type = Ref::steal(PyType_FromSpec(&function_spec));
    if (!type) return false;
    Ref type_dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(type.get())));
    for (const char* member : kLayoutMembers) {
        // Some interpreters keep them out of the namespace themselves.
        if (PyDict_DelItemString(type_dict.get(), member) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
        }
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    function_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

static const FunctionDecl::Texts& texts_of(const FunctionDecl& decl) {
    FunctionDecl::Texts& texts = decl.texts;
    if (texts.param_names != nullptr) return texts;
    Ref name = Ref::own(PyUnicode_InternFromString(decl.name));
    Ref qualname = Ref::own(PyUnicode_FromFormat("%s%s", decl.scope.qualname_prefix, decl.name));
    Ref param_names = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(decl.nparams)));
    for (std::size_t i = 0; i < decl.nparams; ++i)
        PyTuple_SET_ITEM(param_names.get(), i, Ref::own(PyUnicode_InternFromString(decl.params[i].name)).release());
    texts = {name.release(), qualname.release(), param_names.release()};
    return texts;
}

Ref make_function(const FunctionDecl& decl, PyObject* globals, PyObject* closure) {
    const FunctionDecl::Texts& texts = texts_of(decl);
    Ref defaults;
    Py_ssize_t with_defaults = 0;
    for (std::size_t i = 0; i < decl.nparams; ++i)
        with_defaults += decl.params[i].default_kind != DefaultKind::Required;
    if (with_defaults > 0) {
        defaults = Ref::own(PyTuple_New(with_defaults));
        Py_ssize_t filled = 0;
        for (std::size_t i = 0; i < decl.nparams; ++i) {
            if (decl.params[i].default_kind == DefaultKind::Required) continue;
            PyTuple_SET_ITEM(defaults.get(), filled++, default_value(decl.params[i], globals).release());
        }
    }
    Ref name = Ref::borrow(texts.name);
    Ref qualname = Ref::borrow(texts.qualname);
    Ref param_names = Ref::borrow(texts.param_names);

    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (f == nullptr) throw_pending();
    f->vectorcall = function_vectorcall;
    f->decl = &decl;
    f->name = name.release();
    f->qualname = qualname.release();
    f->doc = Py_NewRef(Py_None);
    f->param_names = param_names.release();
    f->defaults = defaults.release();
    f->globals = Py_NewRef(globals);
    f->closure = Py_XNewRef(closure);
    f->annotations = nullptr;
    f->signature = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->interpreter = compat::running_interpreter();
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

Ref call_function(PyObject* callable, const FunctionDecl& decl, std::initializer_list<PyObject*> args) {
    if (Py_IS_TYPE(callable, function_type)) {
        FunctionObject* f = as_function(callable);
        if (f->decl == &decl && !was_cleared(f) && binds_in_place(f, args.size(), nullptr)) {
            if (!check_in_place(f, args.begin())) throw_pending();
            return Ref::own(call_body(f, args.begin()));
        }
    }
    return call(callable, args);
}

bool runs_in_place_unchecked(PyObject* callable, const FunctionDecl& decl, std::size_t count) {
    if (!Py_IS_TYPE(callable, function_type)) return false;
    const FunctionObject* f = as_function(callable);
    if (f->decl != &decl || was_cleared(f) || !binds_in_place(f, count, nullptr)) return false;
    for (std::size_t i = 0; i < decl.nparams; ++i) {
        if (!takes_every_object(decl.params[i].type)) return false;
    }
    return true;
}

Ref make_static_method(const FunctionDecl& decl, PyObject* globals) {
    Ref function = make_function(decl, globals);
    return call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), {function.get()});
}

}  // namespace quorvel
