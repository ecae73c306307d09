"""Prints, one a line, the distributions that the given dependency groups of pyproject.toml, and
everything they need, take from outside the running venv: from its base interpreter's own
site-packages, which a venv made with --system-site-packages sees. scripts/setup runs it in
each venv: in the system interpreter's venv only cryptography may come from there, in the
others nothing.

    python outside_inputs.py PYPROJECT GROUP...
"""

import sys
from importlib import metadata
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

try:
    import tomllib
except ModuleNotFoundError:  # CPython 3.10: pytest brings tomli there
    import tomli as tomllib


def group_requirements(pyproject, groups):
    """The requirement texts of the groups, included groups followed."""
    table = tomllib.loads(Path(pyproject).read_text(encoding="utf-8"))["dependency-groups"]
    texts, pending = [], list(groups)
    while pending:
        for entry in table[pending.pop()]:
            if isinstance(entry, dict):
                pending.append(entry["include-group"])
            else:
                texts.append(entry)
    return texts


def outside_inputs(requirement_texts):
    venv = Path(sys.prefix).resolve()
    installed = {}
    for dist in metadata.distributions():  # in sys.path order: the first one is the one imported
        installed.setdefault(canonicalize_name(dist.metadata["Name"]), dist)
    outside, seen = set(), set()
    pending = [Requirement(text) for text in requirement_texts]
    while pending:
        requirement = pending.pop()
        name = canonicalize_name(requirement.name)
        if name in seen or name not in installed:
            continue
        seen.add(name)
        dist = installed[name]
        if venv not in Path(dist.locate_file("")).resolve().parents:
            outside.add(name)
            continue
        for text in dist.requires or ():
            needed = Requirement(text)
            if needed.marker is None or needed.marker.evaluate({"extra": ""}):
                pending.append(needed)
    return sorted(outside)


if __name__ == "__main__":
    print("\n".join(outside_inputs(group_requirements(sys.argv[1], sys.argv[2:]))))
