#include "full/list_outputs.hpp"

#include <optional>
#include <vector>

#include "full/node_rules.hpp"
#include "module/names.hpp"
#include "module/pyops.hpp"

namespace quorvel::full {
namespace {

// Whether OUTPUT_IS_LIST on `node_cls` flags output `out_index`, read as the host's executor
// reads it when it merges a node's results: the flags zipped with the outputs (iterated, so a
// shorter sequence leaves the later outputs unflagged), each tested for truth. A class
// without the attribute flags nothing.
bool output_flagged(PyObject* node_cls, PyObject* out_index) {
    Ref flags = getattr_or_null(node_cls, names.OUTPUT_IS_LIST);
    if (!flags) return false;
    Ref iterator = iter(flags.get());
    for (Py_ssize_t position = 0;; ++position) {
        Ref flag = next(iterator.get());
        if (!flag) return false;
        Ref at = from_size(position);
        if (compare(at.get(), out_index, Py_EQ)) return truthy(flag.get());
    }
}

}  // namespace

ListOutputs::ListOutputs() : classes_(new_dict()), links_(new_dict()), mapped_(new_dict()) {}

void ListOutputs::add_node(PyObject* node_id, PyObject* node_cls) { setitem(classes_.get(), node_id, node_cls); }

void ListOutputs::add_link(PyObject* node_id, PyObject* source_id, PyObject* out_index) {
    Ref links = mapping_get(links_.get(), node_id);
    if (links.get() == Py_None) {
        links = Ref::own(PyList_New(0));
        setitem(links_.get(), node_id, links.get());
    }
    Ref link = Ref::own(PyTuple_Pack(2, source_id, out_index));
    check(PyList_Append(links.get(), link.get()));
}

bool ListOutputs::may_hold_many(PyObject* node_id, PyObject* out_index) {
    Ref node_cls = getitem(classes_.get(), node_id);
    return output_flagged(node_cls.get(), out_index) || mapped_over_list(node_id);
}

// Whether the host calls node `start` once per element of a list: it lacks INPUT_IS_LIST and
// one of its links reads an output that may hold other than one value. Walked depth first with
// a stack of its own (a long chain costs no C stack), each node once per plan. A node is
// marked False while it is walked, so a cycle through it finds no list on its way back (the
// host refuses a cyclic graph before running it in any case).
bool ListOutputs::mapped_over_list(PyObject* start) {
    struct Walk {
        Ref node_id;
        Ref links;  // a list of (source id, output index), or None
        Py_ssize_t next = 0;
    };
    std::vector<Walk> stack;
    // Starts walking a node not walked before; false when it takes whole lists (not mapped).
    auto enter = [&](PyObject* node_id) {
        setitem(mapped_.get(), node_id, Py_False);
        // The host reads INPUT_IS_LIST on the node object, which an expansion does not have
        // before the host runs it: the class answers here.
        Ref node_cls = getitem(classes_.get(), node_id);
        if (input_is_list(node_cls.get())) return false;
        stack.push_back({Ref::borrow(node_id), mapping_get(links_.get(), node_id)});
        return true;
    };
    auto known = [&](PyObject* node_id) -> std::optional<bool> {
        Ref mark = mapping_get(mapped_.get(), node_id);
        if (mark.get() == Py_None) return std::nullopt;
        return mark.get() == Py_True;
    };

    if (auto answer = known(start)) return *answer;
    if (!enter(start)) return false;
    // What the last step found: a link read a list (or a node just walked is mapped), a link
    // or node that is not, or a node entered whose links are to be walked now.
    enum class Found { list, single, walking } found = Found::walking;
    while (!stack.empty()) {
        Walk& walk = stack.back();
        const bool links_left = walk.links.get() != Py_None && walk.next < PyList_GET_SIZE(walk.links.get());
        if (found == Found::list || !links_left) {
            const bool mapped = found == Found::list;
            setitem(mapped_.get(), walk.node_id.get(), mapped ? Py_True : Py_False);
            stack.pop_back();
            found = mapped ? Found::list : Found::single;
            continue;
        }
        Ref link = item_at(walk.links.get(), walk.next++);
        Ref source_id = item_at(link.get(), 0);
        Ref source_index = item_at(link.get(), 1);
        Ref source_cls = getitem(classes_.get(), source_id.get());
        if (output_flagged(source_cls.get(), source_index.get())) {
            found = Found::list;
        } else if (auto answer = known(source_id.get())) {
            found = *answer ? Found::list : Found::single;
        } else {
            // `walk` is not used after this: entering a node may move the stack.
            found = enter(source_id.get()) ? Found::walking : Found::single;
        }
    }
    return found == Found::list;
}

}  // namespace quorvel::full
