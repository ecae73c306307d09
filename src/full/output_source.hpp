// An exposed output's "source" as the runner and the plan builder both read it.
#pragma once
#include <Python.h>

#include "module/errors.hpp"
#include "module/pyops.hpp"
#include "module/ref.hpp"
#include "runtime/messages.hpp"
#include "runtime/subprompt.hpp"

namespace quorvel::full {

struct OutputSource {
    Ref node_id;    // str(source[0])
    Ref out_index;  // int(source[1]), not yet checked against any count
};

// The source of exposed output `position`: a list (a subclass included) of two, else
// ValueError "黑盒输出映射格式错误: out_{position}.source"; node_id = str(source[0]), which
// must pass `known(node_id)`, else ValueError "黑盒输出映射缺少节点ID: out_{position}.source";
// then int(source[1]), whose Exception becomes ValueError "黑盒输出映射索引无效: {node_id}[{raw}]"
// chained to it.
template <class Known>
OutputSource read_output_source(PyObject* source, Py_ssize_t position, Known&& known) {
    if (!isinstance(source, &PyList_Type) || length(source) != 2)
        raise(PyExc_ValueError, runtime::messages::output_source_malformed(from_size(position).get()));
    Ref first = item_at(source, 0);
    Ref node_id = str(first.get());
    if (!known(node_id.get()))
        raise(PyExc_ValueError, runtime::messages::output_node_id_missing(from_size(position).get()));
    Ref raw_index = item_at(source, 1);
    Ref out_index = runtime::index_or_value_error(
        raw_index.get(), [&] { return runtime::messages::output_index_invalid(node_id.get(), raw_index.get()); });
    return {std::move(node_id), std::move(out_index)};
}

}  // namespace quorvel::full
