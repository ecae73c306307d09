// Interned strings, made once at start-up and kept for the life of the process (the module
// lives in one interpreter only, so they never cross interpreters).
#pragma once
#include <Python.h>

namespace quorvel {

struct Names {
#define QV_NAME(id, text) PyObject* id = nullptr;
#include "module/names.def"
#undef QV_NAME
};

// Filled by intern_names(); every entry is an interned str from then on.
extern Names names;

// Interns every name once; false with a Python error set on failure.
bool intern_names();

}  // namespace quorvel
