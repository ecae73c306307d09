#include "full/list_outputs.hpp"

#include <vector>

#include "fast/quiet_class_misses.hpp"
#include "full/class_attribute.hpp"
#include "module/fast_paths.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {
namespace {

// getattr(node_cls, name) with AttributeError as null. A miss learnt while nothing could have
// changed the class since is answered without a lookup; whatever else happens may run code,
// after which nothing learnt holds.
Ref read_list_flag(fast::QuietClassMisses& misses, PyObject* node_cls, PyObject* name) {
    if constexpr (kFastPaths)
        if (misses.quietly_missing(node_cls, name)) return Ref();
    misses.forget();
    return class_attribute_or_null(node_cls, name);
}

// Whether OUTPUT_IS_LIST on `node_cls` flags output `out_index`, read as the host's executor
// reads it when it merges a node's results: the flags zipped with the outputs (iterated, so a
// shorter sequence leaves the later outputs unflagged), each tested for truth. A class
// without the attribute flags nothing.
bool output_flagged(fast::QuietClassMisses& misses, PyObject* node_cls, PyObject* out_index) {
    Ref flags = read_list_flag(misses, node_cls, names.OUTPUT_IS_LIST);
    if (!flags) return false;
    Ref iterator = iter(flags.get());
    for (Py_ssize_t position = 0;; ++position) {
        Ref flag = next(iterator.get());
        if (!flag) return false;
        Ref at = from_size(position);
        if (compare(at.get(), out_index, Py_EQ)) return truthy(flag.get());
    }
}

// Whether the host calls the node at `start` once per element of a list: it lacks
// INPUT_IS_LIST and one of its links reads an output that may hold other than one value.
// Walked depth first with a stack of its own (a long chain costs no C stack), each node once
// per plan. A node is marked False while it is walked, so a cycle through it finds no list on
// its way back (the host refuses a cyclic graph before running it in any case).
bool mapped_over_list(PlanNodes& nodes, fast::QuietClassMisses& misses, Py_ssize_t start) {
    std::vector<PlanWalkStep>& stack = nodes.walk_stack();
    // Starts walking a node not walked before; false when it takes whole lists (not mapped).
    auto enter = [&](Py_ssize_t position) {
        PlanNode& node = nodes.at(position);
        node.mapped = false;
        // The host reads INPUT_IS_LIST on the node object, which an expansion does not have
        // before the host runs it: the class answers here, as bool(getattr(cls, name, False)).
        Ref node_cls = node.cls;
        Ref whole_lists = read_list_flag(misses, node_cls.get(), names.INPUT_IS_LIST);
        if (whole_lists && truthy(whole_lists.get())) return false;
        stack.push_back({position, node.first_link});
        return true;
    };

    if (auto answer = nodes.at(start).mapped) return *answer;
    if (!enter(start)) return false;
    // What the last step found: a link read a list (or a node just walked is mapped), a link
    // or node that is not, or a node entered whose links are to be walked now.
    enum class Found { list, single, walking } found = Found::walking;
    while (!stack.empty()) {
        PlanWalkStep& walk = stack.back();
        if (found == Found::list || walk.next_link < 0) {
            const bool mapped = found == Found::list;
            nodes.at(walk.position).mapped = mapped;
            stack.pop_back();
            found = mapped ? Found::list : Found::single;
            continue;
        }
        const PlanLink& link = nodes.link(walk.next_link);
        walk.next_link = link.next;
        const Py_ssize_t source = link.source;
        Ref source_index = link.out_index;
        Ref source_cls = nodes.at(source).cls;
        // `walk` and `link` are not used after this: entering a node may move the stack.
        if (output_flagged(misses, source_cls.get(), source_index.get())) {
            found = Found::list;
        } else if (auto answer = nodes.at(source).mapped) {
            found = *answer ? Found::list : Found::single;
        } else {
            found = enter(source) ? Found::walking : Found::single;
        }
    }
    return found == Found::list;
}

}  // namespace

bool may_hold_many(PlanNodes& nodes, Py_ssize_t position, PyObject* out_index) {
    // Host code ran before this call: what a walk learns holds within it at most.
    fast::QuietClassMisses misses;
    Ref node_cls = nodes.at(position).cls;
    return output_flagged(misses, node_cls.get(), out_index) || mapped_over_list(nodes, misses, position);
}

}  // namespace quorvel::full
