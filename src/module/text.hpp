// Message assembly: fixed UTF-8 fragments and the str() of values, joined by plain concatenation.
#pragma once
#include <Python.h>

#include <initializer_list>

#include "module/ref.hpp"

namespace quorvel {

// One piece of a message: a UTF-8 literal, or an object shown through str().
struct Piece {
    Piece(const char* literal) : literal(literal) {}
    Piece(PyObject* object) : object(object) {}
    Piece(const Ref& object) : object(object.get()) {}
    const char* literal = nullptr;
    PyObject* object = nullptr;
};

// The concatenation of the pieces; str() of an object may run its __str__ and raise.
Ref text(std::initializer_list<Piece> pieces);

}  // namespace quorvel
