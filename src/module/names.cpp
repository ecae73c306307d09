/*
 * Defines the shared name table and fills it by expanding the name list into one interning step
 * per entry.
 */
#include "module/names.hpp"

namespace quorvel {

Names names;

// Entries already filled are skipped, so a call after a failed one resumes at the first missing
// name.
bool intern_names() {
#define QV_NAME(id, text)                            \
    if (names.id == nullptr) {                       \
        names.id = PyUnicode_InternFromString(text); \
        if (names.id == nullptr) return false;       \
    }
#include "module/names.def"
#undef QV_NAME
    return true;
}

}  // namespace quorvel
