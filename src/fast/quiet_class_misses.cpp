#include "fast/quiet_class_misses.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "fast/class_attribute.hpp"
#include "fast/exact_str_keys.hpp"
#include "module/compat.hpp"
#include "module/ref.hpp"

namespace quorvel::fast {
namespace {

// A name asked of a class by a reader, at the versions the class and `type` had then, and
// whether it was found quietly missing.
struct KeptRead {
    PyTypeObject* cls = nullptr;
    PyObject* name = nullptr;
    unsigned int cls_version = 0;
    unsigned int type_version = 0;
    int64_t interpreter = -1;  // version tags are no promise across interpreters
    bool missing = false;
};

// Interpreter facts, not call state (the GIL orders every use), one place per class and name
// pair by their addresses: a pair that shares its place with another replaces it.
constexpr std::size_t kKept = 64;
std::array<KeptRead, kKept> kept;

KeptRead& kept_place(PyObject* node_cls, PyObject* name) {
    const auto mixed =
        (reinterpret_cast<std::uintptr_t>(node_cls) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name) >> 3);
    return kept[mixed % kKept];
}

// The read kept for (node_cls, name), where the class and `type` still have its versions.
const KeptRead* kept_read(PyObject* node_cls, PyObject* name, int64_t interpreter) {
    const KeptRead& read = kept_place(node_cls, name);
    if (read.cls != reinterpret_cast<PyTypeObject*>(node_cls) || read.name != name) return nullptr;
    if (!Py_IS_TYPE(node_cls, &PyType_Type) || read.cls_version == 0) return nullptr;
    if (read.cls_version != compat::type_version(read.cls) || read.type_version != compat::type_version(&PyType_Type))
        return nullptr;
    if (read.interpreter != interpreter) return nullptr;
    return &read;
}

void keep_read(PyObject* node_cls, PyObject* name, bool missing, int64_t interpreter) {
    auto* cls = reinterpret_cast<PyTypeObject*>(node_cls);
    kept_place(node_cls, name) =
        KeptRead{cls, name, compat::type_version(cls), compat::type_version(&PyType_Type), interpreter, missing};
}

}  // namespace

bool QuietClassMisses::holds(const Read* reads, std::size_t count, Read read) {
    for (std::size_t i = 0; i < count; ++i)
        if (reads[i] == read) return true;
    return false;
}

void QuietClassMisses::add(Read* reads, std::size_t& count, Read read) {
    if (count < kRemembered) reads[count++] = read;
}

// Every namespace along the MRO of `node_cls` (a class of metaclass type) has only exact str
// keys. The namespaces of static types are the interpreter's own and hold only str keys.
bool QuietClassMisses::namespaces_plain(PyObject* node_cls) {
    for (std::size_t i = 0; i < plain_classes_; ++i)
        if (plain_[i] == node_cls) return true;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(node_cls)->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
        Ref namespace_ = Ref::steal(compat::type_dict(base));
        if (!namespace_ || !PyDict_CheckExact(namespace_.get()) || !keyed_by_exact_strs(namespace_.get())) return false;
    }
    if (plain_classes_ < kRemembered) plain_[plain_classes_++] = node_cls;
    return true;
}

bool QuietClassMisses::known_missing(PyObject* node_cls, PyObject* name) const {
    return holds(missing_, misses_, {node_cls, name});
}

bool QuietClassMisses::quietly_missing(PyObject* node_cls, PyObject* name) {
    const Read read{node_cls, name};
    if (holds(missing_, misses_, read)) return true;
    const KeptRead* earlier = kept_read(node_cls, name, interpreter_);
    if (earlier != nullptr && earlier->missing) {
        add(missing_, misses_, read);
        return true;
    }
    if (earlier == nullptr && !holds(asked_before_, asked_, read)) {
        add(asked_before_, asked_, read);
        if (Py_IS_TYPE(node_cls, &PyType_Type)) keep_read(node_cls, name, false, interpreter_);
        return false;
    }
    if (!Py_IS_TYPE(node_cls, &PyType_Type) || !PyUnicode_CheckExact(name) || !namespaces_plain(node_cls)) return false;
    const unsigned int cls_version = compat::type_version(reinterpret_cast<PyTypeObject*>(node_cls));
    std::optional<Ref> found = class_attribute(node_cls, name);
    if (!found || *found) return false;
    add(missing_, misses_, read);
    // Kept only where the lookup left the class as it found it.
    if (cls_version != 0 && compat::type_version(reinterpret_cast<PyTypeObject*>(node_cls)) == cls_version)
        keep_read(node_cls, name, true, interpreter_);
    return true;
}

}  // namespace quorvel::fast
