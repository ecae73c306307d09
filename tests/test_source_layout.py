"""The source folders are the dependency graph: the framework includes nothing of the
features, shared code nothing of either build, and neither build anything of the other."""

import re
from pathlib import Path

import pytest

pytestmark = pytest.mark.both

SOURCE = Path(__file__).resolve().parent.parent / "src"
SHARED = {"module", "host", "crypto", "runtime"}
# The folders each folder's files may include headers from.
MAY_INCLUDE = {
    "module": {"module"},
    "host": {"module", "host"},
    "crypto": {"module", "crypto"},
    "runtime": SHARED,
    "fast": {"module", "fast"},
    "full": SHARED | {"full", "fast"},
    "build310": SHARED | {"build310"},
}
PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"', re.M)


def included_folders(path):
    return set(PROJECT_INCLUDE.findall(path.read_text(encoding="utf-8")))


def test_every_source_folder_has_a_rule():
    folders = {p.name for p in SOURCE.iterdir() if p.is_dir()}
    assert folders == set(MAY_INCLUDE)


@pytest.mark.parametrize("folder", sorted(MAY_INCLUDE))
def test_a_folder_includes_only_what_it_may(folder):
    files = sorted(p for p in (SOURCE / folder).iterdir() if p.suffix in {".cpp", ".hpp", ".def"})
    assert files, f"no sources in src/{folder}"
    offending = {str(path.relative_to(SOURCE)): sorted(included_folders(path) - MAY_INCLUDE[folder]) for path in files}
    assert {path: found for path, found in offending.items() if found} == {}


def test_the_rule_sees_an_include_from_another_folder(tmp_path):
    sample = tmp_path / "sample.cpp"
    sample.write_text('#include <Python.h>\n#include "module/ref.hpp"\n  #  include "full/runtime.hpp"\n')
    assert included_folders(sample) == {"module", "full"}
