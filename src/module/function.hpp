// The module's own function type and the declaration that drives it.
//
// Every module function, static method and inner function is one declaration: its scope and
// name (which give its qualified name), its parameters (each with its type and default) and
// its result. The declaration alone decides vectorcall binding (with the interpreter's own
// TypeError texts), the argument conventions on entry, the result check, __annotations__,
// __defaults__ and __signature__. A body receives its arguments bound and checked.
//
// A body takes its arguments as named parameters, one `PyObject*` per declared parameter and
// in the declared order, after the call context if it needs one (for globals(), self() or
// closure()):
//
//     static Ref b64e_body(const CallContext& ctx, PyObject* data);
//     constinit const FunctionDecl b64e_decl =
//         declare<b64e_body>(kModuleScope, "_b64e", {{"data", ParamType::Bytes}}, ResultType::Str);
//
// `declare` is the only way to make a declaration: it refuses, at compile time, a body whose
// parameters do not match the declared list, and stores a plain `Body` that hands each bound
// argument to the body. That thunk is the body's only caller, so the compiler inlines the body
// into it and a call costs what it did when bodies were `Body` themselves (a body too large to
// inline, as a whole run's entry is, costs one direct call more).
#pragma once
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "module/arguments.hpp"
#include "module/names.hpp"
#include "module/ref.hpp"

namespace quorvel {

enum class DefaultKind : unsigned char {
    Required,
    NoneValue,       // None
    EmptyString,     // ""
    ModuleConstant,  // the module attribute named by `constant`, read when the function is made
};

// Every member has a default, so that a declaration's unused parameter slots are constant.
struct ParamDecl {
    const char* name = nullptr;
    ParamType type = ParamType::Unannotated;
    DefaultKind default_kind = DefaultKind::Required;
    PyObject* Names::* constant = nullptr;
};

// Where a function is defined: its qualified name is this prefix followed by its name.
struct Scope {
    const char* qualname_prefix;
};
inline constexpr Scope kModuleScope{""};
inline constexpr Scope kRuntimeScope{"BlackBoxRuntime."};

inline constexpr std::size_t kMaxParams = 4;

struct FunctionObject;

// One call of a body: its arguments (exactly one per parameter, defaults applied, checked),
// the function being called and, through it, its module globals and call state. A body gets
// its arguments as its own parameters: only the thunk `declare` makes reads them from here.
class CallContext {
public:
    CallContext(FunctionObject* function, PyObject* const* args) : function_(function), args_(args) {}
    // The function object itself, for handing it on as a callable.
    PyObject* self() const;
    // The module namespace the function was defined in.
    PyObject* globals() const;
    // The call state an inner function was made with (null for module-level functions).
    PyObject* closure() const;
    // The id of the interpreter the function was made in: an object runs in the interpreter
    // that made it, so this is the running interpreter's, without asking the thread state.
    int64_t interpreter() const;

private:
    PyObject* arg(std::size_t index) const { return args_[index]; }
    template <auto F, std::size_t... Index>
    friend Ref pass_arguments(const CallContext& ctx, std::index_sequence<Index...>);

    FunctionObject* function_;
    PyObject* const* args_;
};

using Body = Ref (*)(const CallContext& ctx);

// What a body's own signature says: whether it takes the call context first, and how many
// parameters follow it, each of them a `PyObject*` or not.
template <class Signature>
struct BodyShape {
    static constexpr bool is_body = false;
};
template <class... Params>
struct BodyShape<Ref (*)(Params...)> {
    static constexpr bool is_body = true;
    static constexpr bool takes_context = false;
    static constexpr std::size_t arity = sizeof...(Params);
    static constexpr bool takes_objects = (std::is_same_v<Params, PyObject*> && ...);
};
template <class... Params>
struct BodyShape<Ref (*)(const CallContext&, Params...)> {
    static constexpr bool is_body = true;
    static constexpr bool takes_context = true;
    static constexpr std::size_t arity = sizeof...(Params);
    static constexpr bool takes_objects = (std::is_same_v<Params, PyObject*> && ...);
};

// True when `F` can be the body of a declaration of `nparams` parameters.
template <auto F>
constexpr bool body_takes(std::size_t nparams) {
    using Shape = BodyShape<decltype(F)>;
    if constexpr (Shape::is_body) {
        return Shape::takes_objects && Shape::arity == nparams;
    } else {
        return false;
    }
}

// The `Body` of a declaration made with `F`: the bound arguments, in order, as F's parameters.
template <auto F, std::size_t... Index>
inline Ref pass_arguments(const CallContext& ctx, std::index_sequence<Index...>) {
    if constexpr (BodyShape<decltype(F)>::takes_context) {
        return F(ctx, ctx.arg(Index)...);
    } else {
        return F(ctx.arg(Index)...);
    }
}
template <auto F>
Ref body_thunk(const CallContext& ctx) {
    return pass_arguments<F>(ctx, std::make_index_sequence<BodyShape<decltype(F)>::arity>{});
}

struct FunctionDecl;
template <auto F, std::size_t N>
constexpr FunctionDecl declare(Scope scope, const char* name, const ParamDecl (&params)[N], ResultType result);

// Declared `constinit`, through `declare`: a parameter list longer than kMaxParams does not
// compile.
struct FunctionDecl {
    Scope scope;
    const char* name;
    std::array<ParamDecl, kMaxParams> params;
    std::size_t nparams;
    ResultType result;
    Body body;

    // The str objects every function made from this declaration shares (its name, qualified
    // name and parameter names), made by the first make_function and kept for the process,
    // as the module's interned names are: inner functions are made on every call.
    struct Texts {
        PyObject* name = nullptr;
        PyObject* qualname = nullptr;
        PyObject* param_names = nullptr;
    };
    mutable Texts texts{};

private:
    template <std::size_t N>
    constexpr FunctionDecl(Scope scope, const char* name, const ParamDecl (&params)[N], ResultType result, Body body)
        : scope(scope), name(name), params(), nparams(N), result(result), body(body) {
        static_assert(N <= kMaxParams, "a function takes at most kMaxParams parameters");
        for (std::size_t i = 0; i < N; ++i) this->params[i] = params[i];
    }

    template <auto F, std::size_t N>
    friend constexpr FunctionDecl declare(Scope scope, const char* name, const ParamDecl (&params)[N],
                                          ResultType result);
};

// The declaration of a function whose body is `F`; see the header comment.
template <auto F, std::size_t N>
constexpr FunctionDecl declare(Scope scope, const char* name, const ParamDecl (&params)[N], ResultType result) {
    static_assert(body_takes<F>(N), "a body takes one PyObject* per declared parameter, after the call context if any");
    return FunctionDecl(scope, name, params, result, &body_thunk<F>);
}

// Creates the function type; once, at start-up.
bool init_function_type();

// A new function object for `decl`, defined in `globals`, holding `closure` (may be null).
Ref make_function(const FunctionDecl& decl, PyObject* globals, PyObject* closure = nullptr);
// callable(*args) where `callable` is expected to be the module's own function for `decl`
// (a call-time lookup of a replaceable function): while it is, its body runs here directly,
// under the same argument and result conventions; anything else is called as any callable.
Ref call_function(PyObject* callable, const FunctionDecl& decl, std::initializer_list<PyObject*> args);
// Whether call_function(callable, decl, args) with `count` arguments runs decl's body directly,
// and checks none of them on the way (every parameter of `decl` unannotated or Any): a caller
// may then do the body's work itself, in a form of its own.
bool runs_in_place_unchecked(PyObject* callable, const FunctionDecl& decl, std::size_t count);

// staticmethod(make_function(...)): made by calling the staticmethod type, so that it
// carries the function's __name__, __qualname__, __doc__ and __annotations__.
Ref make_static_method(const FunctionDecl& decl, PyObject* globals);

}  // namespace quorvel
