"""The benchmark harness runs: its quick mode (the smallest graphs, wall clock only) measures
every row of its table against the module under test, and its results document carries the
machine line and that table. No benchmark figure is judged here."""

import json
import re
import subprocess
import sys

import pytest

from conftest import BUILD, BUILD_DIR, ROOT

pytestmark = [pytest.mark.both, pytest.mark.slow]

INTERFACE = "full" if BUILD == "full" else "310"
ROWS_BY_BUILD = {"full": {"1", "2", "3", "4", "5", "6"}, "310": {"1", "3", "4", "5", "6"}}


def bench(*args):
    result = subprocess.run(
        [sys.executable, "-m", "bench", *args], cwd=ROOT, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-4000:]}"
    return result.stdout


def table_rows(text):
    """The cells of every body row of the markdown table in `text`."""
    rows = [
        [cell.strip() for cell in line.strip("|").split("|")]
        for line in text.splitlines()
        if line.startswith("| ") and not line.startswith("| # ")
    ]
    assert rows, text
    return rows


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    work = tmp_path_factory.mktemp("bench")
    output = bench(
        "run",
        "--interface",
        INTERFACE,
        "--module-dir",
        str(BUILD_DIR),
        "--label",
        "test run",
        "--work",
        str(work),
        "--json",
        str(work / "run.json"),
        "--quick",
        "--no-callgrind",
    )
    return output, work


@pytest.mark.cryptography
def test_the_quick_run_measures_every_row_of_its_build(quick_run):
    output, work = quick_run
    rows = table_rows(output)
    assert {row[0] for row in rows} == ROWS_BY_BUILD[INTERFACE]
    result = json.loads((work / "run.json").read_text())
    assert result["interface"] == INTERFACE and result["python"] == sys.version.split()[0]
    for entry in result["cases"]:
        for side, nanoseconds in entry["wall"].items():
            assert nanoseconds > 0, (entry["key"], side)
        assert ("floor" in entry["wall"]) == entry["floor"]
    assert all(value > 0 for value in result["startup"]["wall"].values())
    for entry in result["memory"]:
        assert entry["kib"]["module"] >= 0 and entry["kib"]["floor"] >= 0


def test_targets_apply_to_the_full_build_only(quick_run):
    output, _ = quick_run
    targets = {row[6] for row in table_rows(output)}
    if INTERFACE == "full":
        assert "≤ 1.05" in targets and "≤ 1.03" in targets
    else:
        assert targets == {"—"}


@pytest.mark.cryptography
def test_the_results_document_has_the_machine_line_and_the_table(quick_run):
    output, work = quick_run
    bench("results", str(work / "RESULTS.md"), str(work / "run.json"))
    document = (work / "RESULTS.md").read_text()
    python = re.escape(sys.version.split()[0])
    assert re.search(
        rf"^Machine: .+, \d+ CPUs, Linux \S+\. Interpreters: CPython {python} \(test run\) with "
        r"cryptography \S+\.$",
        document,
        re.M,
    )
    assert "## test run: " in document
    assert table_rows(document) == table_rows(output)
