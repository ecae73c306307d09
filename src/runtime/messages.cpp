/*
 * Assembles the runtime's message texts. Each function places the values it is given between fixed
 * Chinese fragments and leaves the joining to text(), which applies str() to the objects. Nothing
 * is raised or checked for range here: the caller picks the message and the exception type.
 * Because str() can run Python code, building a message may itself raise.
 */
#include "runtime/messages.hpp"

#include "module/text.hpp"

namespace quorvel::runtime::messages {

Ref link_index_invalid(PyObject* ref_id, PyObject* index) {
    return text({"子图连线输出索引无效: ", ref_id, "[", index, "]"});
}

Ref link_index_negative(PyObject* ref_id, PyObject* index) {
    return text({"子图连线输出索引不能为负数: ", ref_id, "[", index, "]"});
}

Ref output_index_out_of_range(PyObject* out_index, PyObject* actual_count) {
    return text({"输出索引越界: [", out_index, "]，实际输出数量 ", actual_count});
}

// Differs from the text above only in naming the declared count (声明) instead of the actual one
// (实际).
Ref output_index_out_of_declared_range(PyObject* out_index, PyObject* declared_count) {
    return text({"输出索引越界: [", out_index, "]，声明输出数量 ", declared_count});
}

Ref node_not_found(PyObject* node_id) { return text({"子图中找不到节点 ", node_id}); }

Ref class_type_not_found(PyObject* class_type) { return text({"未找到节点类型 ", class_type}); }

Ref link_cycle(PyObject* node_id) { return text({"子图存在循环连线: ", node_id}); }

Ref node_result_awaitable(PyObject* node_id, PyObject* class_type) {
    return text({"子图节点返回了异步结果，执行模式不支持: ", node_id, " [", class_type, "]"});
}

Ref node_result_expansion(PyObject* node_id, PyObject* class_type) {
    return text({"子图节点返回了展开图，执行模式不支持: ", node_id, " [", class_type, "]"});
}

Ref node_mapped_over_list(PyObject* node_id, PyObject* class_type) {
    return text({"子图节点需按列表逐项执行，执行模式不支持: ", node_id, " [", class_type, "]"});
}

Ref lazy_input_invalid(PyObject* node_id, PyObject* input_name, PyObject* class_type) {
    return text({"子图节点请求的惰性输入无效: ", node_id, ".", input_name, " [", class_type, "]"});
}

// The position lands inside the field's path: 0 gives out_0.source.
Ref output_source_malformed(PyObject* position) { return text({"黑盒输出映射格式错误: out_", position, ".source"}); }

Ref output_node_id_missing(PyObject* position) { return text({"黑盒输出映射缺少节点ID: out_", position, ".source"}); }

Ref output_index_invalid(PyObject* node_id, PyObject* raw_index) {
    return text({"黑盒输出映射索引无效: ", node_id, "[", raw_index, "]"});
}

// A negative index is worded as out of range, with the count beside it: node 7, index -1 and count
// 2 give 7[-1] and 2.
Ref output_index_negative(PyObject* node_id, PyObject* out_index, PyObject* actual_count) {
    return text({"黑盒输出映射越界: ", node_id, "[", out_index, "]，实际输出数量 ", actual_count});
}

Ref output_index_negative_declared(PyObject* node_id, PyObject* out_index, PyObject* declared_count) {
    return text({"黑盒输出映射越界: ", node_id, "[", out_index, "]，声明输出数量 ", declared_count});
}

Ref output_count_negative(PyObject* max_exposed_io) { return text({"黑盒输出数量不能为负数: ", max_exposed_io}); }

Ref output_not_single_value(PyObject* position, PyObject* node_id) {
    return text({"黑盒输出在宿主中不是单个值，不能用于展开模式: out_", position, " <- ", node_id});
}

Ref input_value_link_shaped(PyObject* name) { return text({"黑盒输入值会被宿主当作连线，不能用于展开模式: ", name}); }

// Carries no line break, since the validator joins the lines itself.
Ref input_missing_line(PyObject* name, PyObject* target_node_id, PyObject* target_input_name, PyObject* type_text) {
    return text({name, " 未连接或为空 -> ", target_node_id, ".", target_input_name, " [", type_text, "]"});
}

// The fault goes in as finished text between the parentheses, as in seed 类型不匹配(期望 INT，实际 str) ->
// 5.seed.
Ref input_mismatch_line(PyObject* name, PyObject* fault, PyObject* target_node_id, PyObject* target_input_name) {
    return text({name, " 类型不匹配(", fault, ") -> ", target_node_id, ".", target_input_name});
}

// The shape check returns this as its fault, which then becomes part of a mismatch line.
Ref expected_type(PyObject* type_text, PyObject* type_name) { return text({"期望 ", type_text, "，实际 ", type_name}); }

}  // namespace quorvel::runtime::messages
