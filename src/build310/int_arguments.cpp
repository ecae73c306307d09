/*
 * Turns a call argument into an int, or raises an error that names the parameter.
 */
#include "build310/int_arguments.hpp"

#include "module/function.hpp"
#include "module/pyops.hpp"

namespace quorvel {

Ref convert_int_argument(PyObject* qualname, const char* parameter, PyObject* value) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    // Needed because int() also parses text: the str "7" has no number protocol and is refused
    // here, while 2.7 goes on and becomes 2.
    if (!PyNumber_Check(value)) raise_argument_type_error(qualname, parameter, "int", value);
    return to_int(value);
}

}  // namespace quorvel
