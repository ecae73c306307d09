// The module's own function type and the declaration that drives it.
//
// Every module function, static method and inner function is one declaration: its name,
// qualified name, parameters (each with its type and default) and result. The declaration
// alone decides vectorcall binding (with the interpreter's own TypeError texts),
// the exact-type argument checks on entry, the result check, __annotations__,
// __defaults__ and __signature__. A body receives its arguments bound and checked.
#pragma once
#include <Python.h>

#include <array>
#include <initializer_list>

#include "module/names.hpp"
#include "module/ref.hpp"

namespace quorvel {

// What a parameter accepts, and so the annotation text it carries.
enum class ParamType : unsigned char {
    Str,          // exactly str: "str"
    Bytes,        // exactly bytes: "bytes"
    Int,          // exactly int, never bool: "int" (the 3.10 build converts numbers with int())
    Dict,         // exactly dict: "Dict[str, Any]"
    Tuple,        // exactly tuple: "Tuple[Any, ...]"
    DictOrNone,   // exactly dict, or None: "Dict[str, Any] | None"
    Any,          // every object: "Any"
    Unannotated,  // every object, no annotation
};

// What a function returns, and so its "return" annotation; only str, bytes and dict
// results are checked (None passes the check).
enum class ResultType : unsigned char {
    Str,          // "str", checked
    Bytes,        // "bytes", checked
    Dict,         // "Dict[str, Any]", checked
    StrDict,      // "Dict[str, str]", checked as a dict
    Tuple,        // "Tuple[Any, ...]"
    Int,          // "int"
    Any,          // "Any"
    Unannotated,  // no "return" key
};

enum class DefaultKind : unsigned char {
    Required,
    NoneValue,       // None
    EmptyString,     // ""
    ModuleConstant,  // the module attribute named by `constant`, read when the function is made
};

struct ParamDecl {
    const char* name;
    ParamType type;
    DefaultKind default_kind = DefaultKind::Required;
    PyObject* Names::*constant = nullptr;
};

inline constexpr int kMaxParams = 4;

struct FunctionObject;

// One call of a body: its arguments (exactly one per parameter, defaults applied, checked),
// the function being called and, through it, its module globals and call state.
struct Call {
    FunctionObject* function;
    PyObject* const* args;

    PyObject* arg(int index) const { return args[index]; }
    // The function object itself, for handing it on as a callable.
    PyObject* self() const;
    // The module namespace the function was defined in.
    PyObject* globals() const;
    // The call state an inner function was made with (null for module-level functions).
    PyObject* closure() const;
};

using Body = Ref (*)(const Call& call);

struct FunctionDecl {
    constexpr FunctionDecl(const char* name, const char* qualname, std::initializer_list<ParamDecl> params,
                           ResultType result, Body body)
        : name(name), qualname(qualname), params(), nparams(static_cast<int>(params.size())), result(result),
          body(body) {
        int i = 0;
        for (const ParamDecl& p : params) this->params[i++] = p;
    }
    const char* name;
    const char* qualname;
    std::array<ParamDecl, kMaxParams> params;
    int nparams;
    ResultType result;
    Body body;
};

// Creates the function type; once, at start-up.
bool init_function_type();

// A new function object for `decl`, defined in `globals`, holding `closure` (may be null).
Ref make_function(const FunctionDecl& decl, PyObject* globals, PyObject* closure = nullptr);
// staticmethod(make_function(...)): made by calling the staticmethod type, so that it
// carries the function's __name__, __qualname__, __doc__ and __annotations__.
Ref make_static_method(const FunctionDecl& decl, PyObject* globals);

// TypeError "f() argument 'x' must be <expected>, not <type name>".
[[noreturn]] void raise_argument_type_error(PyObject* qualname, const char* parameter, const char* expected,
                                            PyObject* value);

}  // namespace quorvel
