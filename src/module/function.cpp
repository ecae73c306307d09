#include "module/function.hpp"

#include <structmember.h>

#include <utility>

#include "module/errors.hpp"
#include "module/pyops.hpp"

#ifdef QUORVEL_BUILD310
#include "build310/int_arguments.hpp"
#endif

namespace quorvel {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDecl* decl;
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // "quorvel"
    PyObject* doc;          // None
    PyObject* param_names;  // tuple of interned str, one per parameter
    PyObject* defaults;     // tuple of the trailing parameters' defaults, or null
    PyObject* globals;      // module dict
    PyObject* closure;      // call state of an inner function, or null
    PyObject* annotations;  // made on first access, then the same dict each time
    PyObject* signature;    // made on first access
    PyObject* dict;
    PyObject* weakrefs;
};

PyObject* Call::self() const { return reinterpret_cast<PyObject*>(function); }
PyObject* Call::globals() const { return function->globals; }
PyObject* Call::closure() const { return function->closure; }

namespace {

PyTypeObject* function_type = nullptr;

const char* annotation_text(ParamType type) {
    switch (type) {
        case ParamType::Str: return "str";
        case ParamType::Bytes: return "bytes";
        case ParamType::Int: return "int";
        case ParamType::Dict: return "Dict[str, Any]";
        case ParamType::Tuple: return "Tuple[Any, ...]";
        case ParamType::DictOrNone: return "Dict[str, Any] | None";
        case ParamType::Any: return "Any";
        case ParamType::Unannotated: return nullptr;
    }
    return nullptr;
}

const char* annotation_text(ResultType type) {
    switch (type) {
        case ResultType::Str: return "str";
        case ResultType::Bytes: return "bytes";
        case ResultType::Dict: return "Dict[str, Any]";
        case ResultType::StrDict: return "Dict[str, str]";
        case ResultType::Tuple: return "Tuple[Any, ...]";
        case ResultType::Int: return "int";
        case ResultType::Any: return "Any";
        case ResultType::Unannotated: return nullptr;
    }
    return nullptr;
}

// --- binding, with the texts CPython gives for a plain def --------------------------------

void raise_too_many_positional(FunctionObject* f, Py_ssize_t given) {
    const Py_ssize_t count = f->decl->nparams;
    const Py_ssize_t with_defaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    Ref signature;
    bool plural;
    if (with_defaults > 0) {
        plural = true;
        signature = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", count - with_defaults, count));
    } else {
        plural = count != 1;
        signature = Ref::steal(PyUnicode_FromFormat("%zd", count));
    }
    if (!signature) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname,
                 signature.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

void raise_missing(FunctionObject* f, PyObject* const* bound, Py_ssize_t from, Py_ssize_t to) {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return;
    for (Py_ssize_t i = from; i < to; ++i) {
        if (bound[i] != nullptr) continue;
        Ref shown = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->param_names, i)));
        if (!shown || PyList_Append(missing.get(), shown.get()) < 0) return;
    }
    const Py_ssize_t n = PyList_GET_SIZE(missing.get());
    Ref listed;
    if (n == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
    } else if (n == 2) {
        listed = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(missing.get(), 0),
                                                 PyList_GET_ITEM(missing.get(), 1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(missing.get(), n - 2),
                                                   PyList_GET_ITEM(missing.get(), n - 1)));
        if (!tail || PyList_SetSlice(missing.get(), n - 2, n, nullptr) < 0) return;
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) return;
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), missing.get()));
        if (!head) return;
        listed = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (!listed) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U", f->qualname,
                 static_cast<int>(n), n == 1 ? "" : "s", listed.get());
}

// Fills bound[0..nparams) from a vectorcall, in the order CPython binds a def's arguments:
// positionals, then keywords (unknown or repeated names), then too many positionals, then
// the missing required ones, then the defaults. Every entry is borrowed from the caller
// or from the function's defaults.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    const Py_ssize_t count = f->decl->nparams;
    for (Py_ssize_t i = 0; i < nargs && i < count; ++i) bound[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return false;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyTuple_GET_ITEM(f->param_names, i) == keyword) {
                index = i;
                break;
            }
        }
        for (Py_ssize_t i = 0; index < 0 && i < count; ++i) {
            int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->param_names, i), Py_EQ);
            if (equal < 0) return false;
            if (equal) index = i;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
            return false;
        }
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
            return false;
        }
        bound[index] = value;
    }

    if (nargs > count) {
        raise_too_many_positional(f, nargs);
        return false;
    }

    const Py_ssize_t with_defaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    const Py_ssize_t required = count - with_defaults;
    for (Py_ssize_t i = nargs; i < required; ++i) {
        if (bound[i] == nullptr) {
            raise_missing(f, bound, nargs, required);
            return false;
        }
    }
    for (Py_ssize_t i = required; i < count; ++i) {
        if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    }
    return true;
}

// --- exact-type checks -----------------------------------------------------------------------

const char* expected_text(ParamType type) {
    switch (type) {
        case ParamType::Str: return "str";
        case ParamType::Bytes: return "bytes";
        case ParamType::Int: return "int";
        case ParamType::Dict: return "dict";
        case ParamType::Tuple: return "tuple";
        case ParamType::DictOrNone: return "dict or None";
        case ParamType::Any:
        case ParamType::Unannotated: return nullptr;
    }
    return nullptr;
}

bool accepts(ParamType type, PyObject* value) {
    switch (type) {
        case ParamType::Str: return PyUnicode_CheckExact(value);
        case ParamType::Bytes: return PyBytes_CheckExact(value);
        case ParamType::Int: return PyLong_CheckExact(value);
        case ParamType::Dict: return PyDict_CheckExact(value);
        case ParamType::Tuple: return PyTuple_CheckExact(value);
        case ParamType::DictOrNone: return value == Py_None || PyDict_CheckExact(value);
        case ParamType::Any:
        case ParamType::Unannotated: return true;
    }
    return true;
}

#ifdef QUORVEL_BUILD310
// The 3.10 build converts int parameters first; `converted` owns each replacement.
void convert_arguments(FunctionObject* f, PyObject** bound, Ref* converted) {
    const FunctionDecl& decl = *f->decl;
    for (int i = 0; i < decl.nparams; ++i) {
        if (decl.params[i].type != ParamType::Int) continue;
        converted[i] = convert_int_argument(f->qualname, decl.params[i].name, bound[i]);
        bound[i] = converted[i].get();
    }
}
#endif

// Checks every argument's type, in parameter order.
void check_arguments(FunctionObject* f, PyObject* const* bound) {
    const FunctionDecl& decl = *f->decl;
    for (int i = 0; i < decl.nparams; ++i) {
        const ParamType type = decl.params[i].type;
        if (!accepts(type, bound[i])) raise_argument_type_error(f->qualname, decl.params[i].name,
                                                                expected_text(type), bound[i]);
    }
}

void check_result(FunctionObject* f, PyObject* result) {
    if (result == Py_None) return;
    const char* expected = nullptr;
    bool ok = true;
    switch (f->decl->result) {
        case ResultType::Str:
            expected = "str";
            ok = PyUnicode_CheckExact(result);
            break;
        case ResultType::Bytes:
            expected = "bytes";
            ok = PyBytes_CheckExact(result);
            break;
        case ResultType::Dict:
        case ResultType::StrDict:
            expected = "dict";
            ok = PyDict_CheckExact(result);
            break;
        default: return;
    }
    if (ok) return;
    Ref shown = type_name(result);
    PyErr_Format(PyExc_TypeError, "%U() must return %s, not %S", f->qualname, expected, shown.get());
    throw_pending();
}

// Binding and the argument checks, and below the result check, are kept out of
// function_vectorcall's own frame: nested node runs pass through that frame twice per level,
// so what stays on the stack while a body runs is only what the body needs.
[[gnu::noinline]] bool prepare_arguments(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                                         PyObject** bound, Ref* converted) {
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return false;
    try {
#ifdef QUORVEL_BUILD310
        convert_arguments(f, bound, converted);
#else
        (void)converted;
#endif
        check_arguments(f, bound);
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

[[gnu::noinline]] PyObject* finish_call(FunctionObject* f, Ref result) {
    try {
        if (!result) throw_pending();
        check_result(f, result.get());
        return result.release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

inline PyObject* call_body(FunctionObject* f, PyObject* const* bound) {
    Ref result;
    try {
        result = f->decl->body(Call{f, bound});
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    return finish_call(f, std::move(result));
}

// A call that passes every parameter by position, none of them converted: the caller's
// arguments are the bound ones, so no copy of them is kept on the stack while the body runs.
bool binds_in_place(const FunctionObject* f, size_t nargsf, PyObject* kwnames) {
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != f->decl->nparams) return false;
#ifdef QUORVEL_BUILD310
    for (int i = 0; i < f->decl->nparams; ++i) {
        if (f->decl->params[i].type == ParamType::Int) return false;
    }
#endif
    return true;
}

[[gnu::noinline]] bool check_in_place(FunctionObject* f, PyObject* const* args) {
    try {
        check_arguments(f, args);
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

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    if (!binds_in_place(f, nargsf, kwnames)) return bind_and_call(f, args, nargsf, kwnames);
    if (!check_in_place(f, args)) return nullptr;
    return call_body(f, args);
}

// --- attributes ------------------------------------------------------------------------------

Ref build_annotations(FunctionObject* f) {
    Ref annotations = new_dict();
    const FunctionDecl& decl = *f->decl;
    for (int i = 0; i < decl.nparams; ++i) {
        const char* text = annotation_text(decl.params[i].type);
        if (text == nullptr) continue;
        Ref value = from_utf8(text);
        check(PyDict_SetItem(annotations.get(), PyTuple_GET_ITEM(f->param_names, i), value.get()));
    }
    if (const char* text = annotation_text(decl.result)) {
        Ref value = from_utf8(text);
        check(PyDict_SetItemString(annotations.get(), "return", value.get()));
    }
    return annotations;
}

Ref annotations_of(FunctionObject* f) {
    if (f->annotations == nullptr) f->annotations = build_annotations(f).release();
    return Ref::borrow(f->annotations);
}

// inspect.Signature with every parameter positional-or-keyword, its default and annotation.
Ref build_signature(FunctionObject* f) {
    Ref inspect = Ref::own(PyImport_ImportModule("inspect"));
    Ref parameter_type = getattr(inspect.get(), names.Parameter);
    Ref signature_type = getattr(inspect.get(), names.Signature);
    Ref kind = getattr(parameter_type.get(), names.POSITIONAL_OR_KEYWORD);
    const FunctionDecl& decl = *f->decl;
    const Py_ssize_t with_defaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    const Py_ssize_t required = decl.nparams - with_defaults;
    Ref parameters = Ref::own(PyList_New(0));
    for (int i = 0; i < decl.nparams; ++i) {
        PyObject* values[4] = {PyTuple_GET_ITEM(f->param_names, i), kind.get(), nullptr, nullptr};
        Ref keywords = Ref::own(PyList_New(0));
        size_t nvalues = 2;
        if (i >= required) {
            values[nvalues++] = PyTuple_GET_ITEM(f->defaults, i - required);
            check(PyList_Append(keywords.get(), names.default_));
        }
        Ref annotation;
        if (const char* text = annotation_text(decl.params[i].type)) {
            annotation = from_utf8(text);
            values[nvalues++] = annotation.get();
            check(PyList_Append(keywords.get(), names.annotation));
        }
        Ref kwnames = Ref::own(PyList_AsTuple(keywords.get()));
        Ref parameter = call_vector(parameter_type.get(), values, 2, kwnames.get());
        check(PyList_Append(parameters.get(), parameter.get()));
    }
    if (const char* text = annotation_text(decl.result)) {
        Ref annotation = from_utf8(text);
        Ref kwnames = Ref::own(PyTuple_Pack(1, names.return_annotation));
        PyObject* values[2] = {parameters.get(), annotation.get()};
        return call_vector(signature_type.get(), values, 1, kwnames.get());
    }
    return call(signature_type.get(), {parameters.get()});
}

template <class F>
PyObject* guarded(F&& body) {
    try {
        return body().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}

PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

int set_text_attribute(PyObject** slot, PyObject* value, const char* attribute) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text_attribute(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_attribute(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = reinterpret_cast<FunctionObject*>(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    return guarded([&] { return annotations_of(reinterpret_cast<FunctionObject*>(self)); });
}

PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return guarded([&] {
        if (f->signature == nullptr) f->signature = build_signature(f).release();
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

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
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

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->param_names);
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
    if (reinterpret_cast<FunctionObject*>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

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

bool init_function_type() {
    if (function_type != nullptr) return true;
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    return function_type != nullptr;
}

Ref make_function(const FunctionDecl& decl, PyObject* globals, PyObject* closure) {
    Ref name = Ref::own(PyUnicode_InternFromString(decl.name));
    Ref qualname = Ref::own(PyUnicode_FromString(decl.qualname));
    Ref param_names = Ref::own(PyTuple_New(decl.nparams));
    Ref defaults_list = Ref::own(PyList_New(0));
    for (int i = 0; i < decl.nparams; ++i) {
        PyTuple_SET_ITEM(param_names.get(), i, Ref::own(PyUnicode_InternFromString(decl.params[i].name)).release());
        if (decl.params[i].default_kind != DefaultKind::Required) {
            Ref value = default_value(decl.params[i], globals);
            check(PyList_Append(defaults_list.get(), value.get()));
        }
    }
    Ref defaults;
    if (PyList_GET_SIZE(defaults_list.get()) > 0) defaults = Ref::own(PyList_AsTuple(defaults_list.get()));
    Ref module = Ref::own(PyUnicode_InternFromString("quorvel"));

    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (f == nullptr) throw_pending();
    f->vectorcall = function_vectorcall;
    f->decl = &decl;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = Py_NewRef(Py_None);
    f->param_names = param_names.release();
    f->defaults = defaults.release();
    f->globals = Py_NewRef(globals);
    f->closure = Py_XNewRef(closure);
    f->annotations = nullptr;
    f->signature = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

Ref make_static_method(const FunctionDecl& decl, PyObject* globals) {
    Ref function = make_function(decl, globals);
    return call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), {function.get()});
}

void raise_argument_type_error(PyObject* qualname, const char* parameter, const char* expected, PyObject* value) {
    Ref shown = type_name(value);
    PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be %s, not %S", qualname, parameter, expected,
                 shown.get());
    throw_pending();
}

}  // namespace quorvel
