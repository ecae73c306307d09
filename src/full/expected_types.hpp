// The types a node class declares for its inputs, as the runner asks them of
// BlackBoxRuntime._extract_expected_input_types, and reads them back input by input.
#pragma once
#include <Python.h>

#include "module/ref.hpp"

namespace quorvel::full {

// expected_input_types = extract(node_cls), then expected_input_types.get(key, "*") for each
// input. While `extract` is the module's own method, its map is kept as a tuple of pairs of
// exact strs (one that no collector tracks: it holds only strs), compared as the dict would
// compare them, without the dict: a dict is made of them (running no code) once a name or a
// key is no exact str, or the pairs are more than a few, and asked from then on. Any other
// `extract` is called and its result asked. Small: it stays on the C stack while the node's
// inputs run their source nodes.
class ExpectedTypes {
public:
    ExpectedTypes() = default;
    ExpectedTypes(PyObject* extract, PyObject* node_cls);

    // What the map gives `key`, else "*".
    Ref get(PyObject* key);

private:
    void make_dict();

    Ref dict_;
    Ref pairs_;  // name, type text, name, type text, ...
};

}  // namespace quorvel::full
