#include "fast/unchanged_class.hpp"

#include <array>

#include "module/compat.hpp"

namespace quorvel::fast {
namespace {

// One earlier read: the class and `type` at their versions then, the name, and the object
// found (borrowed: the class's namespace holds it for as long as the class keeps its version).
struct Read {
    PyTypeObject* cls = nullptr;
    unsigned int cls_version = 0;
    unsigned int type_version = 0;
    PyObject* name = nullptr;
    PyObject* found = nullptr;
};

// The last reads of a few names (the runner uses about ten), each name in one place, the
// oldest replaced first; interpreter facts, not call state: the GIL orders every use.
constexpr std::size_t kReads = 16;
std::array<Read, kReads> reads;
std::size_t next_replaced = 0;

// The type's version, or 0 when it has none: a tag that its next change (or a base's) clears.
// From 3.13 a tag other than 0 is valid; before, the type's flag says so too.
unsigned int version_of(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

Read& slot_for(PyObject* name) {
    for (Read& read : reads) {
        if (read.name == name) return read;
    }
    Read& replaced = reads[next_replaced];
    next_replaced = (next_replaced + 1) % kReads;
    replaced = Read{};
    return replaced;
}

// type_lookup's answer, and whether it can be taken: not where an interpreter that may leave
// an error pending left one (getattr meets it on its own lookup).
bool looked_up(PyTypeObject* type, PyObject* name, Ref& found) {
    found = Ref::steal(compat::type_lookup(type, name));
    if constexpr (compat::type_lookup_may_leave_error) {
        if (!found && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Ref> unchanged_class_attribute(PyObject* cls, PyObject* name) {
    if (!Py_IS_TYPE(cls, &PyType_Type) || !PyUnicode_CheckExact(name)) return std::nullopt;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    const unsigned int cls_version = version_of(type);
    const unsigned int type_version = version_of(&PyType_Type);
    if (cls_version == 0 || type_version == 0) return std::nullopt;
    Read& read = slot_for(name);
    // Held while asked for its value: a __get__ of Python code may take it off the class.
    Ref held;
    if (read.cls == type && read.name == name && read.cls_version == cls_version && read.type_version == type_version) {
        held = Ref::borrow(read.found);
    } else {
        // type's own getattr for a class of metaclass `type`, its two lookups in its order: the
        // interpreter's lookup walks each MRO (holding it while a namespace key's comparison
        // runs code) and absorbs an error such a comparison raises, finding nothing.
        Ref on_type;
        if (!looked_up(&PyType_Type, name, on_type) || on_type) return std::nullopt;
        if (!looked_up(type, name, held) || !held) return std::nullopt;
        // Remembered only where no key's comparison changed a class on the way.
        if (version_of(type) == cls_version && version_of(&PyType_Type) == type_version)
            read = Read{type, cls_version, type_version, name, held.get()};
    }
    descrgetfunc get = Py_TYPE(held.get())->tp_descr_get;
    if (get == nullptr) return held;
    return Ref::own(get(held.get(), nullptr, cls));
}

}  // namespace quorvel::fast
