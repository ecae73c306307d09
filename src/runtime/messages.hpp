// The runtime's messages: every text BlackBoxRuntime raises with is assembled here, from fixed
// fragments and the str() of the values it names.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::runtime::messages {

// subgraph text
inline constexpr const char* subgraph_blank = "subgraph_json 为空";
inline constexpr const char* subgraph_without_sub_prompt = "subgraph_json 缺少 sub_prompt";

// links inside a node's inputs: "子图连线输出索引无效: {ref_id}[{index}]" and the negative form
Ref link_index_invalid(PyObject* ref_id, PyObject* index);
Ref link_index_negative(PyObject* ref_id, PyObject* index);

// output indices against actual and declared output counts
Ref output_index_out_of_range(PyObject* out_index, PyObject* actual_count);
Ref output_index_out_of_declared_range(PyObject* out_index, PyObject* declared_count);

// nodes of the sub-prompt
Ref node_not_found(PyObject* node_id);
Ref class_type_not_found(PyObject* class_type);
Ref link_cycle(PyObject* node_id);
// an inner node's result the execute road cannot take:
// "子图节点返回了异步结果，执行模式不支持: {node_id} [{class_type}]" (an awaitable) and
// "子图节点返回了展开图，执行模式不支持: {node_id} [{class_type}]" (an expansion)
Ref node_result_awaitable(PyObject* node_id, PyObject* class_type);
Ref node_result_expansion(PyObject* node_id, PyObject* class_type);
// an inner node the host would map over a list: "子图节点需按列表逐项执行，执行模式不支持: {node_id} [{class_type}]"
Ref node_mapped_over_list(PyObject* node_id, PyObject* class_type);
// check_lazy_status names no lazy input: "子图节点请求的惰性输入无效: {node_id}.{input_name} [{class_type}]"
Ref lazy_input_invalid(PyObject* node_id, PyObject* input_name, PyObject* class_type);

// exposed outputs; `position` is the entry's place in "exposed_outputs"
Ref output_source_malformed(PyObject* position);
Ref output_node_id_missing(PyObject* position);
Ref output_index_invalid(PyObject* node_id, PyObject* raw_index);
Ref output_index_negative(PyObject* node_id, PyObject* out_index, PyObject* actual_count);
Ref output_index_negative_declared(PyObject* node_id, PyObject* out_index, PyObject* declared_count);
Ref output_count_negative(PyObject* max_exposed_io);
// an exposed output that may hold other than one value for the host:
// "黑盒输出在宿主中不是单个值，不能用于展开模式: out_{i} <- {node_id}"
Ref output_not_single_value(PyObject* position, PyObject* node_id);

// a wired value the host would read as a link: "黑盒输入值会被宿主当作连线，不能用于展开模式: {name}"
Ref input_value_link_shaped(PyObject* name);

// the validation report of the wired values
inline constexpr const char* validation_failed_header = "黑盒输入校验失败:\n";
Ref input_missing_line(PyObject* name, PyObject* target_node_id, PyObject* target_input_name, PyObject* type_text);
Ref input_mismatch_line(PyObject* name, PyObject* fault, PyObject* target_node_id, PyObject* target_input_name);

// the shape check's fault texts
inline constexpr const char* value_is_none = "值为空";
Ref expected_type(PyObject* type_text, PyObject* type_name);

}  // namespace quorvel::runtime::messages
