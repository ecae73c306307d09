"""A subgraph document as a Graphviz DOT graph: one box per node, labelled with its id and class
type; an edge per link, labelled with the output index; the exposed inputs and outputs as
boundary nodes. Every id and label is a DOT quoted string of printable text: a text from the
document is first escaped as `info` shows it (backslashes doubled, control characters as
escapes), then written so that neither DOT nor Graphviz's label escapes change it."""

from .json_values import json_preview
from .printable import escaped

_LINE_BREAK = "\\n"  # a line break inside a Graphviz label


def dot_string(text):
    """`text` as a DOT quoted string whose value, rendered as a label, is `text` itself.
    Graphviz reads a backslash in a label as the start of an escape (\\n, \\l, \\N, ...), so
    each one is doubled; a double quote is the one character DOT escapes."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def label(*lines):
    """A label of several lines, each a text shown as is."""
    return '"' + _LINE_BREAK.join(dot_string(line)[1:-1] for line in lines) + '"'


def _reference_text(value):
    """A node reference (a link's or an exposed output's source) as the module reads it: its
    string form."""
    return str(value)


def _index_text(index):
    """An output index as its edge label: an integer as is, anything else (a string too) as
    JSON, so that the index 0 and the text "0" look different."""
    return str(index) if isinstance(index, int) and not isinstance(index, bool) else escaped(json_preview(index))


def _is_link(value):
    return isinstance(value, list) and len(value) == 2


def _is_marker(value):
    return isinstance(value, dict) and "$external_input" in value


class _Graph:
    """The statements of one DOT graph. Its DOT names: "node:" + the shown id for a node,
    "input:N" and "output:N" for the boundary, "input:unknown:" + the name for a marker that
    names no exposed input; so no node id can take a boundary node's name."""

    def __init__(self, sub_prompt):
        self.sub_prompt = sub_prompt
        self.lines = []
        self.input_names = {}  # exposed-input name -> DOT name of its boundary node
        self.drawn = set()  # DOT names of placeholders drawn already

    def node(self, name, *label_lines, shape=None, style=None):
        attributes = [f"label={label(*label_lines)}"]
        if shape:
            attributes.append(f"shape={shape}")
        if style:
            attributes.append(f"style={style}")
        self.lines.append(f"  {dot_string(name)} [{', '.join(attributes)}];")

    def edge(self, tail, head, edge_label=None):
        suffix = f" [label={label(edge_label)}]" if edge_label is not None else ""
        self.lines.append(f"  {dot_string(tail)} -> {dot_string(head)}{suffix};")

    @staticmethod
    def node_name(node_id):
        return "node:" + escaped(node_id)

    def source_name(self, reference):
        """The DOT name of a link's source; a source missing from the sub-prompt is drawn once,
        dashed."""
        source_id = _reference_text(reference)
        name = self.node_name(source_id)
        if source_id not in self.sub_prompt and name not in self.drawn:
            self.drawn.add(name)
            self.node(name, escaped(source_id), "(not in the sub-prompt)", style="dashed")
        return name

    def input_name(self, marker):
        """The DOT name of the exposed input a marker names; a name that no exposed input has
        is drawn once, dashed."""
        if isinstance(marker, str) and marker in self.input_names:
            return self.input_names[marker]
        shown = _text(marker)
        name = f"input:unknown:{shown}"
        if name not in self.drawn:
            self.drawn.add(name)
            self.node(name, f"in: {shown}", "(not exposed)", shape="invhouse", style="dashed")
        return name


def render(document):
    """The DOT text of `document` (a subgraph document)."""
    sub_prompt = document.get("sub_prompt")
    sub_prompt = sub_prompt if isinstance(sub_prompt, dict) else {}
    exposed_inputs = _list(document.get("exposed_inputs"))
    exposed_outputs = _list(document.get("exposed_outputs"))
    graph = _Graph(sub_prompt)

    for position, entry in enumerate(exposed_inputs):
        entry = entry if isinstance(entry, dict) else {}
        name = entry.get("name")
        if isinstance(name, str):
            graph.input_names.setdefault(name, f"input:{position}")
        graph.node(f"input:{position}", f"in: {_text(name)}", _text(entry.get("type", "*")), shape="invhouse")
    for node_id, entry in sub_prompt.items():
        class_type = entry.get("class_type") if isinstance(entry, dict) else None
        graph.node(graph.node_name(node_id), escaped(node_id), _text(class_type))
    for position in range(len(exposed_outputs)):
        graph.node(f"output:{position}", f"out_{position}", shape="house")

    for node_id, entry in sub_prompt.items():
        inputs = entry.get("inputs") if isinstance(entry, dict) else None
        for value in inputs.values() if isinstance(inputs, dict) else ():
            if _is_marker(value):
                graph.edge(graph.input_name(value["$external_input"]), graph.node_name(node_id))
            elif _is_link(value):
                graph.edge(graph.source_name(value[0]), graph.node_name(node_id), _index_text(value[1]))
    for position, entry in enumerate(exposed_outputs):
        source = entry.get("source") if isinstance(entry, dict) else None
        if _is_link(source):
            graph.edge(graph.source_name(source[0]), f"output:{position}", _index_text(source[1]))

    head = ["digraph black_box {", "  rankdir=LR;", "  node [shape=box];"]
    return "\n".join(head + graph.lines + ["}"]) + "\n"


def _list(value):
    return value if isinstance(value, list) else []


def _text(value):
    """A value from the document as label text: a string shown escaped, anything else as
    (short) JSON text, escaped the same way."""
    return escaped(value if isinstance(value, str) else json_preview(value))
