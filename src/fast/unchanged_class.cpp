#include "fast/unchanged_class.hpp"

#include <array>
#include <cstdint>

#include "fast/unchanged_entries.hpp"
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
    // The interpreter that made the read: version tags are no promise across interpreters.
    int64_t interpreter = -1;
};

// The last reads of a few names (the runner uses about ten), each name in one place, the
// oldest replaced first; interpreter facts, not call state: the GIL orders every use.
constexpr std::size_t kReads = 16;
std::array<Read, kReads> reads;
std::size_t next_replaced = 0;

Read& slot_for(PyObject* name, int64_t interpreter) {
    for (Read& read : reads) {
        if (read.name == name && read.interpreter == interpreter) return read;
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

// value = found as type's lookup hands it out: asked for its value as a descriptor, if it is
// one, and held meanwhile (a __get__ of Python code may take it off the class).
Ref value_of(PyObject* found, PyObject* cls) {
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return Ref::borrow(found);
    // A static method's __get__ is the interpreter's own, which runs no code: nothing can take
    // the method off the class while it answers.
    if (Py_IS_TYPE(found, &PyStaticMethod_Type)) return Ref::own(get(found, nullptr, cls));
    Ref held = Ref::borrow(found);
    return Ref::own(get(held.get(), nullptr, cls));
}

// One earlier read of a global class's attribute: the globals at their version then (which
// holds the class under the global name), and what the class's read found.
struct GlobalRead {
    PyObject* globals = nullptr;
    uint64_t globals_version = 0;
    PyObject* class_name = nullptr;
    Read read;
};

std::array<GlobalRead, kReads> global_reads;
std::size_t next_global_replaced = 0;

GlobalRead& global_slot_for(PyObject* globals, PyObject* class_name, PyObject* name, int64_t interpreter) {
    for (GlobalRead& global_read : global_reads) {
        if (global_read.read.name == name && global_read.class_name == class_name && global_read.globals == globals &&
            global_read.read.interpreter == interpreter)
            return global_read;
    }
    GlobalRead& replaced = global_reads[next_global_replaced];
    next_global_replaced = (next_global_replaced + 1) % kReads;
    replaced = GlobalRead{};
    return replaced;
}

}  // namespace

std::optional<Ref> unchanged_global_class_attribute(PyObject* globals, PyObject* class_name, PyObject* name) {
    return unchanged_global_class_attribute(globals, class_name, name, compat::running_interpreter());
}

std::optional<Ref> unchanged_global_class_attribute(PyObject* globals, PyObject* class_name, PyObject* name,
                                                    int64_t interpreter) {
    if (!PyDict_CheckExact(globals) || !PyUnicode_CheckExact(name)) return std::nullopt;
    const uint64_t globals_version = compat::dict_version(globals);
    GlobalRead& global_read = global_slot_for(globals, class_name, name, interpreter);
    const Read& read = global_read.read;
    if (global_read.globals == globals && global_read.read.interpreter == interpreter &&
        global_read.globals_version == globals_version && read.cls_version == compat::type_version(read.cls) &&
        read.type_version == compat::type_version(&PyType_Type))
        return value_of(read.found, reinterpret_cast<PyObject*>(read.cls));
    global_read = GlobalRead{};
    std::optional<PyObject*> cls = unchanged_entry(globals, class_name);
    if (!cls) return std::nullopt;
    std::optional<Ref> value = unchanged_class_attribute(*cls, name);
    // The class's read just made (or taken) is in its place: remembered with the globals as
    // they are now, unless a descriptor's code changed them (or the class) on the way.
    if (!value || compat::dict_version(globals) != globals_version) return value;
    const Read& class_read = slot_for(name, interpreter);
    if (class_read.cls == reinterpret_cast<PyTypeObject*>(*cls) && class_read.name == name &&
        class_read.cls_version == compat::type_version(class_read.cls) &&
        class_read.type_version == compat::type_version(&PyType_Type))
        global_read = GlobalRead{globals, globals_version, class_name, class_read};
    return value;
}

std::optional<Ref> unchanged_class_attribute(PyObject* cls, PyObject* name) {
    if (!Py_IS_TYPE(cls, &PyType_Type) || !PyUnicode_CheckExact(name)) return std::nullopt;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    const unsigned int cls_version = compat::type_version(type);
    const unsigned int type_version = compat::type_version(&PyType_Type);
    if (cls_version == 0 || type_version == 0) return std::nullopt;
    const int64_t interpreter = compat::running_interpreter();
    Read& read = slot_for(name, interpreter);
    Ref held;
    if (read.cls == type && read.name == name && read.interpreter == interpreter && read.cls_version == cls_version &&
        read.type_version == type_version) {
        held = Ref::borrow(read.found);
    } else {
        // type's own getattr for a class of metaclass `type`, its two lookups in its order: the
        // interpreter's lookup walks each MRO (holding it while a namespace key's comparison
        // runs code) and absorbs an error such a comparison raises, finding nothing.
        Ref on_type;
        if (!looked_up(&PyType_Type, name, on_type) || on_type) return std::nullopt;
        if (!looked_up(type, name, held) || !held) return std::nullopt;
        // Remembered only where no key's comparison changed a class on the way.
        if (compat::type_version(type) == cls_version && compat::type_version(&PyType_Type) == type_version)
            read = Read{type, cls_version, type_version, name, held.get(), interpreter};
    }
    return value_of(held.get(), cls);
}

}  // namespace quorvel::fast
