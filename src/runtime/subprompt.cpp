#include "runtime/subprompt.hpp"

#include <functional>
#include <vector>

#include "host/host.hpp"
#include "module/errors.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"
#include "runtime/messages.hpp"

namespace quorvel::runtime {
namespace {

[[noreturn]] void raise_section_type_error(const char* section, const char* expected, PyObject* found) {
    Ref shown = type_name(found);
    raise_format(PyExc_TypeError, "%s must be %s or None, not %S", section, expected, shown.get());
}

}  // namespace

Ref read_sub_prompt(PyObject* payload) {
    Ref empty = new_dict();
    Ref sub_prompt = mapping_get(payload, names.sub_prompt, empty.get());
    // A missing key yields the empty dict, but an explicit null stays None and passes, so callers
    // must be ready for None.
    if (sub_prompt.get() != Py_None && !PyDict_CheckExact(sub_prompt.get()))
        raise_section_type_error("sub_prompt", "dict", sub_prompt.get());
    return sub_prompt;
}

Ref read_exposed_outputs(PyObject* payload) {
    Ref empty = Ref::own(PyList_New(0));
    Ref exposed_outputs = mapping_get(payload, names.exposed_outputs, empty.get());
    if (exposed_outputs.get() != Py_None && !PyList_CheckExact(exposed_outputs.get()))
        raise_section_type_error("exposed_outputs", "list", exposed_outputs.get());
    return exposed_outputs;
}

Ref read_node_inputs(PyObject* node_data) {
    Ref inputs = section_get(node_data, names.inputs);
    if (!inputs) inputs = new_dict();  // the default, for an exact dict without the key
    if (inputs.get() != Py_None && !PyDict_CheckExact(inputs.get()))
        raise_section_type_error("inputs", "dict", inputs.get());
    return inputs;
}

void refuse_negative_output_count(PyObject* max_exposed_io) {
    Ref zero = from_size(0);
    // Compared as Python objects, so a huge count is not narrowed: -1 is refused, 0 passes.
    if (compare(max_exposed_io, zero.get(), Py_LT))
        raise(PyExc_ValueError, messages::output_count_negative(max_exposed_io));
}

Ref find_node_entry(PyObject* sub_prompt, PyObject* node_id) {
    Ref node_data = mapping_get(sub_prompt, node_id);
    // An absent id and an id stored with null both end here.
    if (node_data.get() == Py_None) raise(PyExc_ValueError, messages::node_not_found(node_id));
    return node_data;
}

Ref find_node_class(PyObject* nodes, PyObject* class_type) {
    Ref mappings = host::node_class_mappings(nodes);
    return find_registered_class(mappings.get(), class_type);
}

Ref find_registered_class(PyObject* mappings, PyObject* class_type) {
    Ref node_cls = mapping_get(mappings, class_type);
    if (node_cls.get() == Py_None) raise(PyExc_ValueError, messages::class_type_not_found(class_type));
    return node_cls;
}

namespace {

struct Mark {
    const void* call = nullptr;   // null: a free slot
    PyObject* node_id = nullptr;  // exact str: hashing and comparing it run no Python code
    Py_hash_t hash = 0;
};

// The marks of one thread: an open-addressed table (linear probing, at most half full) that
// allocates only when it grows, and whose removal compares pointers alone.
class MarkTable {
public:
    // Adds `mark`; false when an equal mark (the same call, an equal node id) is there.
    bool insert(const Mark& mark) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        for (std::size_t i = home(mark);; i = (i + 1) & mask()) {
            Mark& slot = slots_[i];
            if (slot.call == nullptr) {
                slot = mark;
                ++used_;
                return true;
            }
            if (slot.call == mark.call && slot.hash == mark.hash &&
                (slot.node_id == mark.node_id || PyUnicode_Compare(slot.node_id, mark.node_id) == 0))
                return false;
        }
    }

    // Removes the mark `insert` added for this very node id object; then closes the gap, so
    // that every mark stays reachable from its home slot.
    void erase(const Mark& mark) noexcept {
        std::size_t i = home(mark);
        while (slots_[i].call != mark.call || slots_[i].node_id != mark.node_id) i = (i + 1) & mask();
        slots_[i] = Mark{};
        --used_;
        for (std::size_t j = (i + 1) & mask(); slots_[j].call != nullptr; j = (j + 1) & mask()) {
            const std::size_t k = home(slots_[j]);
            // Slot j moves into the gap unless its home lies cyclically in (i, j].
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            slots_[j] = Mark{};
            i = j;
        }
    }

private:
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(const Mark& mark) const {
        const auto h = static_cast<std::size_t>(mark.hash) ^ std::hash<const void*>()(mark.call);
        return (h ^ (h >> 17)) & mask();
    }
    void grow() {
        std::vector<Mark> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Mark{});
        used_ = 0;
        for (const Mark& mark : old) {
            if (mark.call == nullptr) continue;
            std::size_t i = home(mark);
            while (slots_[i].call != nullptr) i = (i + 1) & mask();
            slots_[i] = mark;
            ++used_;
        }
    }

    std::vector<Mark> slots_;
    std::size_t used_ = 0;
};

thread_local MarkTable running_marks;

}  // namespace

RunningMark::RunningMark(const void* call, PyObject* node_id)
    : call_(call), node_id_(node_id), hash_(PyObject_Hash(node_id)) {
    if (!running_marks.insert(Mark{call, node_id, hash_})) raise(PyExc_ValueError, messages::link_cycle(node_id));
}

// Uses the stored hash, so nothing is hashed again during unwinding.
RunningMark::~RunningMark() { running_marks.erase(Mark{call_, node_id_, hash_}); }

}  // namespace quorvel::runtime
