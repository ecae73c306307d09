// What a build's module offers, in start-up order: its imports, its constants, its functions
// and the static methods of BlackBoxRuntime. Each build's composition root defines
// module_layout(); start-up only walks it.
#pragma once
#include <Python.h>

#include <span>

#include "module/function.hpp"
#include "module/names.hpp"

namespace quorvel {

// `from module import name, ...`, each name bound under its own name.
struct FromImport {
    PyObject* Names::* module;
    std::span<PyObject * Names::* const> names;
};

struct Constant {
    PyObject* Names::* name;
    long value;
};

struct ModuleLayout {
    std::span<PyObject * Names::* const> standard_modules;      // `import x`, in order
    std::span<const std::span<const FromImport>> from_imports;  // then the from-imports, in order
    std::span<const Constant> constants;                        // then the constants, in order
    std::span<const FunctionDecl* const> functions;             // then the functions, in order
    std::span<const FunctionDecl* const> runtime_methods;       // then the class, its methods in order
    // Last, what the build remembers of the objects start-up bound (may be null).
    void (*remember)(PyObject* globals) = nullptr;
};

// `from typing import Any, Dict, List, Tuple`: the names the annotations are written in.
inline constexpr PyObject* Names::* kTypingNames[] = {&Names::Any, &Names::Dict, &Names::List, &Names::Tuple};
inline constexpr FromImport kTypingImports[] = {{&Names::typing, kTypingNames}};

const ModuleLayout& module_layout();

}  // namespace quorvel
