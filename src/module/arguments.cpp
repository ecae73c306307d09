#include "module/arguments.hpp"

#include <iterator>

#include "module/errors.hpp"
#include "module/pyops.hpp"

namespace quorvel {
namespace {

// The tests are exact, so subclasses are refused: an OrderedDict fails Dict and True fails Int. A
// null test lets every object through.
constexpr ParamTypeRow kParamTypes[] = {
    {ParamType::Str, "str", "str", [](PyObject* v) { return PyUnicode_CheckExact(v) != 0; }},
    {ParamType::Bytes, "bytes", "bytes", [](PyObject* v) { return PyBytes_CheckExact(v) != 0; }},
    {ParamType::Int, "int", "int", [](PyObject* v) { return PyLong_CheckExact(v) != 0; }},
    {ParamType::Dict, "Dict[str, Any]", "dict", [](PyObject* v) { return PyDict_CheckExact(v) != 0; }},
    {ParamType::Tuple, "Tuple[Any, ...]", "tuple", [](PyObject* v) { return PyTuple_CheckExact(v) != 0; }},
    {ParamType::DictOrNone,
     "Dict[str, Any] | None",
     "dict or None",
     [](PyObject* v) { return v == Py_None || PyDict_CheckExact(v); }},
    {ParamType::Any, "Any", nullptr, nullptr},
    {ParamType::Unannotated, nullptr, nullptr, nullptr},
};

// StrDict looks only at the container, not at its keys or values. Tuple and Int carry an
// annotation but no test, so a wrong result passes unnoticed.
constexpr ResultTypeRow kResultTypes[] = {
    {ResultType::Str, "str", "str", [](PyObject* v) { return PyUnicode_CheckExact(v) != 0; }},
    {ResultType::Bytes, "bytes", "bytes", [](PyObject* v) { return PyBytes_CheckExact(v) != 0; }},
    {ResultType::Dict, "Dict[str, Any]", "dict", [](PyObject* v) { return PyDict_CheckExact(v) != 0; }},
    {ResultType::StrDict, "Dict[str, str]", "dict", [](PyObject* v) { return PyDict_CheckExact(v) != 0; }},
    {ResultType::Tuple, "Tuple[Any, ...]", nullptr, nullptr},
    {ResultType::Int, "int", nullptr, nullptr},
    {ResultType::Any, "Any", nullptr, nullptr},
    {ResultType::Unannotated, nullptr, nullptr, nullptr},
};

// Each table holds one row per enumerator, at the enumerator's own position.
template <class Row, std::size_t N>
constexpr bool rows_in_order(const Row (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].type) != i) return false;
        if ((rows[i].expected == nullptr) != (rows[i].accepts == nullptr)) return false;
    }
    return true;
}
// takes_every_object and returns_unchecked name exactly the rows without a check.
template <class Row, std::size_t N, class Unchecked>
constexpr bool unchecked_rows_named(const Row (&rows)[N], Unchecked&& unchecked) {
    for (const Row& row : rows) {
        if ((row.accepts == nullptr) != unchecked(row.type)) return false;
    }
    return true;
}
static_assert(unchecked_rows_named(kParamTypes, [](ParamType type) { return takes_every_object(type); }));
static_assert(unchecked_rows_named(kResultTypes, [](ResultType type) { return returns_unchecked(type); }));
static_assert(rows_in_order(kParamTypes) && std::size(kParamTypes) == 1 + std::size_t(ParamType::Unannotated));
static_assert(rows_in_order(kResultTypes) && std::size(kResultTypes) == 1 + std::size_t(ResultType::Unannotated));

// TypeError "f() argument 'x' must be <expected>, not <type name>".
[[noreturn]] void raise_argument_type_error(PyObject* qualname, const char* parameter, const char* expected,
                                            PyObject* value) {
    Ref shown = type_name(value);
    raise_format(PyExc_TypeError, "%U() argument '%s' must be %s, not %S", qualname, parameter, expected, shown.get());
}

}  // namespace

// There is no range check: the value must be a declared enumerator.
const ParamTypeRow& row_of(ParamType type) { return kParamTypes[static_cast<std::size_t>(type)]; }

const ResultTypeRow& row_of(ResultType type) { return kResultTypes[static_cast<std::size_t>(type)]; }

Ref convert_int_argument(PyObject* qualname, const char* parameter, PyObject* value) {
    // True is not an exact int, so it goes on to the conversion, as does 2.5. The text "5" lacks
    // the number protocol and is refused, although int("5") would parse it.
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    if (!PyNumber_Check(value)) raise_argument_type_error(qualname, parameter, row_of(ParamType::Int).expected, value);
    return to_int(value);
}

void check_argument(ParamType type, PyObject* qualname, const char* parameter, PyObject* value) {
    const ParamTypeRow& row = row_of(type);
    if (row.accepts != nullptr && !row.accepts(value))
        raise_argument_type_error(qualname, parameter, row.expected, value);
}

void check_result(ResultType type, PyObject* qualname, PyObject* result) {
    const ResultTypeRow& row = row_of(type);
    // None passes even where str is declared, unlike in check_argument, where a tested type
    // accepts it only as DictOrNone.
    if (row.accepts == nullptr || result == Py_None || row.accepts(result)) return;
    Ref shown = type_name(result);
    raise_format(PyExc_TypeError, "%U() must return %s, not %S", qualname, row.expected, shown.get());
}

}  // namespace quorvel
