"""What a subgraph document holds, counted: its nodes, exposed inputs and exposed outputs, and
the class types its nodes use. A part of the wrong kind is reported, not guessed at."""

import json
from dataclasses import dataclass, field
from typing import Any

from .json_values import kind_of


@dataclass
class ClassTypeCount:
    class_type: Any  # as written; null when a node entry has none
    count: int


@dataclass
class Summary:
    nodes: int | None
    exposed_inputs: int | None
    exposed_outputs: int | None
    class_types: list[ClassTypeCount] = field(default_factory=list)
    # node entries that are not objects, and so have no class type
    entries_not_objects: int = 0
    problems: list[str] = field(default_factory=list)


# the document's parts: key, the kind it must be, that kind's name
_PARTS = (
    ("sub_prompt", dict, "an object"),
    ("exposed_inputs", list, "an array"),
    ("exposed_outputs", list, "an array"),
)


def summarize(document):
    lengths, problems = {}, []
    for key, kind, expected in _PARTS:
        value = document.get(key, kind())  # the exposed lists read as empty when absent
        lengths[key] = len(value) if isinstance(value, kind) else None
        if lengths[key] is None:
            problems.append(f'"{key}" is {kind_of(value)}, not {expected}')
    summary = Summary(lengths["sub_prompt"], lengths["exposed_inputs"], lengths["exposed_outputs"], problems=problems)
    sub_prompt = document.get("sub_prompt")
    if isinstance(sub_prompt, dict):
        _count_class_types(summary, sub_prompt.values())
    return summary


def _count_class_types(summary, entries):
    counts = {}
    for entry in entries:
        if not isinstance(entry, dict):
            summary.entries_not_objects += 1
            continue
        class_type = entry.get("class_type")
        key = json.dumps(class_type, sort_keys=True)
        if key in counts:
            counts[key].count += 1
        else:
            counts[key] = ClassTypeCount(class_type, 1)
    # most used first; among equals, in the order of first use
    summary.class_types = sorted(counts.values(), key=lambda item: -item.count)
