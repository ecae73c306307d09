// The argument and result conventions: what each declared parameter type accepts and the
// texts it carries, what each declared result type promises, and the int rule of the build.
#pragma once
#include <Python.h>

#include <cstddef>

#include "module/ref.hpp"

#ifndef QUORVEL_CONVERT_INT_ARGUMENTS
#error "the build sets QUORVEL_CONVERT_INT_ARGUMENTS to 0 or 1"
#endif

namespace quorvel {

// Whether int parameters convert a number with int() on entry (the earlier interface) instead
// of accepting only an exact int.
inline constexpr bool kConvertIntArguments = QUORVEL_CONVERT_INT_ARGUMENTS != 0;

// What a parameter accepts; each has one row in the table of parameter types.
enum class ParamType : unsigned char {
    Str,          // exactly str: "str"
    Bytes,        // exactly bytes: "bytes"
    Int,          // exactly int, never bool: "int" (or a number through int(), see above)
    Dict,         // exactly dict: "Dict[str, Any]"
    Tuple,        // exactly tuple: "Tuple[Any, ...]"
    DictOrNone,   // exactly dict, or None: "Dict[str, Any] | None"
    Any,          // every object: "Any"
    Unannotated,  // every object, no annotation
};

// What a function returns; each has one row in the table of result types.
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

struct ParamTypeRow {
    ParamType type;
    const char* annotation;  // its __annotations__ text; null for none
    const char* expected;    // the expected type a refusal names; null when every object passes
    bool (*accepts)(PyObject* value);
};

struct ResultTypeRow {
    ResultType type;
    const char* annotation;             // the "return" annotation; null for none
    const char* expected;               // the type a refused result is named against; null when unchecked
    bool (*accepts)(PyObject* result);  // None always passes a checked result
};

const ParamTypeRow& row_of(ParamType type);
const ResultTypeRow& row_of(ResultType type);

// Whether every object passes as an argument of `type`, or as a result of `type`: the rows
// without a check (arguments.cpp holds the tables to it), known where a call is bound.
constexpr bool takes_every_object(ParamType type) { return type == ParamType::Any || type == ParamType::Unannotated; }
constexpr bool returns_unchecked(ResultType type) {
    return type == ResultType::Tuple || type == ResultType::Int || type == ResultType::Any ||
           type == ResultType::Unannotated;
}

// Whether a parameter of `type` is converted on entry, before any argument is checked.
constexpr bool converts_on_entry(ParamType type) { return kConvertIntArguments && type == ParamType::Int; }
// The int rule: an exact int unchanged; another object with the number protocol through int()
// (its errors propagate); anything else the TypeError naming the parameter and int.
Ref convert_int_argument(PyObject* qualname, const char* parameter, PyObject* value);

// Raises the TypeError for an argument of the wrong type; returns when it is accepted.
void check_argument(ParamType type, PyObject* qualname, const char* parameter, PyObject* value);
// Raises the TypeError for a result of the wrong type; returns when it is accepted.
void check_result(ResultType type, PyObject* qualname, PyObject* result);

}  // namespace quorvel
