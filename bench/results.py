"""bench/RESULTS.md: the tables of one `scripts/bench` run, one per interpreter, under the
machine line."""

import os
import platform
import subprocess
from pathlib import Path

from . import table
from .env import ROOT


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def commit():
    def git(*args):
        return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True).stdout.strip()

    sha = git("rev-parse", "--short", "HEAD") or "unknown"
    dirty = git("status", "--porcelain", "--untracked-files=no", "--", "src", "CMakeLists.txt")
    return sha + (" (with uncommitted changes to src/)" if dirty else "")


def machine_line(results):
    interpreters = "; ".join(
        f"CPython {result['python']} ({result['label']}) with cryptography {result['cryptography']}"
        for result in results
    )
    return (
        f"Machine: {cpu_model()}, {len(os.sched_getaffinity(0))} CPUs, "
        f"Linux {platform.release()}. Interpreters: {interpreters}."
    )


def document(results):
    dates = ", ".join(sorted({result["date"] for result in results}))
    commits = ", ".join(sorted({result["commit"] for result in results}))
    lines = [
        "# Benchmark results",
        "",
        f"Measured on {dates} by `scripts/bench --write-results`, the modules built from commit {commits}.",
        "",
        machine_line(results),
        "",
        "Instruction counts (callgrind, `Ir`) are the figures of record and the targets are judged on",
        "them; wall-clock medians stand beside them. bench/README.md says how each figure is made",
        "and how to read the table.",
    ]
    for result in results:
        lines += ["", f"## {table.title(result, result['label'])}", "", table.markdown(result)]
    return "\n".join(lines) + "\n"


def write(path, results):
    Path(path).write_text(document(results))
