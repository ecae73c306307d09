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

// The object the first class of `type`'s MRO holds under `name` (borrowed from its namespace),
// null when none does; false when a namespace key raised when compared (absorbed).
bool find_in_mro(PyTypeObject* type, PyObject* name, PyObject*& found) {
    found = nullptr;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        Ref namespace_ = Ref::steal(compat::type_dict(base));
        found = PyDict_GetItemWithError(namespace_.get(), name);
        if (found != nullptr) return true;
        if (PyErr_Occurred()) {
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
    PyObject* found = nullptr;
    if (read.cls == type && read.name == name && read.cls_version == cls_version && read.type_version == type_version) {
        found = read.found;
    } else {
        PyObject* on_type = nullptr;
        if (!find_in_mro(&PyType_Type, name, on_type) || on_type != nullptr) return std::nullopt;
        if (!find_in_mro(type, name, found) || found == nullptr) return std::nullopt;
        // A namespace key compared by running code may have changed a class on the way: then
        // the versions read above no longer hold, and getattr decides.
        if (version_of(type) != cls_version || version_of(&PyType_Type) != type_version) return std::nullopt;
        read = Read{type, cls_version, type_version, name, found};
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return Ref::borrow(found);
    return Ref::own(get(found, nullptr, cls));
}

}  // namespace quorvel::fast
