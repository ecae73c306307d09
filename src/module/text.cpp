/*
 * Turns each piece into a str in the order given, gathers them in a list and joins that list once
 * at the end.
 */
#include "module/text.hpp"

#include "module/pyops.hpp"

namespace quorvel {

Ref text(std::initializer_list<Piece> pieces) {
    Ref parts = Ref::own(PyList_New(0));
    for (const Piece& piece : pieces) {
        Ref part = piece.literal != nullptr ? from_utf8(piece.literal) : str(piece.object);
        check(PyList_Append(parts.get(), part.get()));
    }
    Ref empty = from_utf8("");
    return Ref::own(PyUnicode_Join(empty.get(), parts.get()));
}

}  // namespace quorvel
