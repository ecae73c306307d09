// What the runners of both builds and the plan builder read from a subgraph document in the
// same way: the typed sections, node lookups, the cycle mark and the slot count.
#pragma once
#include <Python.h>

#include "module/errors.hpp"
#include "module/ref.hpp"

namespace quorvel::runtime {

// payload.get("sub_prompt", {}): exactly a dict or None, else TypeError naming dict.
Ref read_sub_prompt(PyObject* payload);
// payload.get("exposed_outputs", []): exactly a list or None, else TypeError naming list.
Ref read_exposed_outputs(PyObject* payload);
// node_data.get("inputs", {}): exactly a dict or None, else TypeError naming dict.
Ref read_node_inputs(PyObject* node_data);

// int(raw) for an output index, as `try: int(raw) except Exception as e: raise
// ValueError(make_message()) from e`; anything outside Exception passes through unchanged.
template <class MakeMessage>
Ref index_or_value_error(PyObject* raw, MakeMessage&& make_message) {
    if (PyObject* converted = PyNumber_Long(raw)) return Ref::steal(converted);
    if (!pending_matches(PyExc_Exception)) throw_pending();
    raise_from_handled(PyExc_ValueError, fetch_exception(), make_message);
}

// ValueError "黑盒输出数量不能为负数: {max_exposed_io}" for a negative slot count.
void refuse_negative_output_count(PyObject* max_exposed_io);

// sub_prompt.get(node_id), or ValueError "子图中找不到节点 {node_id}" when that is None.
Ref find_node_entry(PyObject* sub_prompt, PyObject* node_id);
// nodes.NODE_CLASS_MAPPINGS.get(class_type), or ValueError "未找到节点类型 {class_type}".
Ref find_node_class(PyObject* nodes, PyObject* class_type);
// find_node_class's second step, for `mappings` just read as nodes.NODE_CLASS_MAPPINGS.
Ref find_registered_class(PyObject* mappings, PyObject* class_type);

// Marks a node as running on this thread within one call (`call`, that call's state) for the
// length of its run: reaching it again on the same thread within the same call is a link
// cycle, ValueError "子图存在循环连线: {node_id}". A node running on another thread is no cycle.
// The marks live in the module's own memory, out of reach of host objects, and clearing one
// cannot fail, nor call the interpreter (it may run while a thread is being ended). `node_id`
// must be an exact str that outlives the mark.
class RunningMark {
public:
    RunningMark(const void* call, PyObject* node_id);
    ~RunningMark();
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    const void* call_;
    PyObject* node_id_;
    Py_hash_t hash_;
};

}  // namespace quorvel::runtime
