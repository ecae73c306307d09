// What the module offers, in order: its start-up imports, its constants, its functions and
// the static methods of BlackBoxRuntime. The full build and the 3.10 build each have one.
#pragma once
#include <Python.h>

#include <span>

#include "module/function.hpp"
#include "module/names.hpp"

namespace quorvel {

struct Constant {
    PyObject* Names::*name;
    long value;
};

struct ModuleLayout {
    std::span<PyObject* Names::* const> standard_modules;  // step 2: `import x`, in order
    std::span<const Constant> constants;                   // step 5, in order
    std::span<const FunctionDecl* const> functions;        // step 6, in order
    std::span<const FunctionDecl* const> runtime_methods;  // step 7, in class order
};

const ModuleLayout& module_layout();

}  // namespace quorvel
