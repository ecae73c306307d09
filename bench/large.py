"""A document of more than 50 MB: the peak memory of `materialize_payload` against one
`json.loads` of it and of `encrypt_subgraph_json` against the direct calls, each side in fresh
processes, measured both by tracemalloc (the peak of the blocks Python allocated during the
call) and by the process's high-water mark (VmHWM, reset before the call); and the wall time
of the command-line tool's verbs on it, against `materialize_payload` plus writing compact JSON.

    python -m bench.large WORK_DIR CASE SIDE MEASURE    prints the growth in KiB
    python -m bench.large WORK_DIR INTERFACE            prints rows 7 and 8 of the table
                                                        (and writes them to WORK_DIR/large.json)
"""

import json
import os
import statistics
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

from . import crypto_floors, table
from .env import ROOT
from .fixtures import PASSWORD
from .memory import peak_growth

MIN_BYTES = 50 * 1024 * 1024
RUNS = 3  # fresh processes per side and measure; the median is taken
TOOL_RUNS = 3


def document(min_bytes=MIN_BYTES):
    """A chain of node entries, each with a link, a text, a seed and a float, until the JSON
    text holds at least `min_bytes` bytes; three exposed inputs, one exposed output."""
    sub_prompt = {}
    size = 0
    i = 0
    while size < min_bytes:
        i += 1
        inputs = {"x": [str(i - 1), 0]} if i > 1 else {"value": 1}
        inputs.update({"text": f"a prompt for node {i}, at some length", "seed": i * 7919, "cfg": 7.5})
        sub_prompt[str(i)] = {"class_type": "BenchStep" if i > 1 else "BenchValue", "inputs": inputs}
        size += 150  # about the length of one entry in the text
    exposed_inputs = [
        {"name": f"in{n}", "type": "INT", "target_node_id": "1", "target_input_name": "value"} for n in range(3)
    ]
    return {"sub_prompt": sub_prompt, "exposed_inputs": exposed_inputs, "exposed_outputs": [{"source": [str(i), 0]}]}


def document_path(work_dir):
    path = Path(work_dir) / "large-document.json"
    if not path.exists():
        text = json.dumps(document())
        assert len(text.encode("utf-8")) >= MIN_BYTES
        path.write_text(text, encoding="utf-8")
    return path


def _operation(case, side, text):
    if case == "materialize":
        if side == "floor":
            return lambda: json.loads(text)
        import quorvel

        return lambda: quorvel.BlackBoxRuntime.materialize_payload(text, "")
    if side == "floor":
        return lambda: crypto_floors.seal(text, PASSWORD)
    import quorvel

    return lambda: quorvel.encrypt_subgraph_json(text, PASSWORD)


def traced_growth(op):
    """The peak of the blocks allocated during the call above those alive before it, in KiB."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    before, _ = tracemalloc.get_traced_memory()
    result = op()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return (peak - before) // 1024


def probe(work_dir, case, side, measure):
    text = document_path(work_dir).read_text(encoding="utf-8")
    op = _operation(case, side, text)
    return traced_growth(op) if measure == "traced" else peak_growth(op)


def _python(args, env):
    return subprocess.run([sys.executable, *args], cwd=ROOT, env=env, capture_output=True, text=True, check=True)


# The baseline of the tool's `open`: the module's materialisation and one compact dump, written.
_MATERIALIZE_AND_WRITE = """
import json, sys, quorvel
with open(sys.argv[1], encoding="utf-8") as source:
    text = source.read()
document = quorvel.BlackBoxRuntime.materialize_payload(text, "")
with open(sys.argv[2], "wb") as out:
    out.write(json.dumps(document, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
"""


def _seconds(args, env):
    started = time.perf_counter()
    _python(args, env)
    return time.perf_counter() - started


def tool_figures(work_dir, env):
    """Median seconds of each verb and of the baseline, in fresh processes, run in turn."""
    path = document_path(work_dir)
    out = Path(work_dir) / "large-out.json"
    tool_env = dict(env, PYTHONPATH=os.pathsep.join([env["PYTHONPATH"], str(ROOT / "python")]))
    programs = {
        "materialize + compact write": ["-c", _MATERIALIZE_AND_WRITE, str(path), str(out)],
        "quorvel open": ["-m", "quorvel_cli", "open", str(path), "-o", str(out)],
        "quorvel info": ["-m", "quorvel_cli", "info", str(path)],
        "quorvel graph": ["-m", "quorvel_cli", "graph", str(path), "-o", str(out)],
    }
    timings = {name: [] for name in programs}
    for _ in range(TOOL_RUNS):
        for name, args in programs.items():
            timings[name].append(_seconds(args, tool_env))
    _python(programs["quorvel open"], tool_env)  # what it wrote is the same document
    assert json.loads(out.read_text(encoding="utf-8")) == json.loads(path.read_text(encoding="utf-8"))
    out.unlink()
    return {name: statistics.median(samples) for name, samples in timings.items()}


def figures(work_dir, env):
    """Every figure of the large document: peaks in KiB per case, side and measure, and seconds."""
    size = document_path(work_dir).stat().st_size
    peaks = {}
    for case in ("materialize", "seal"):
        for measure in ("traced", "hwm"):
            for side in ("module", "floor"):
                samples = [
                    int(_python(["-m", "bench.large", str(work_dir), case, side, measure], env).stdout)
                    for _ in range(RUNS)
                ]
                peaks[f"{case}/{measure}/{side}"] = statistics.median(samples)
    return {"bytes": size, "peaks": peaks, "seconds": tool_figures(work_dir, env)}


def main(argv):
    if len(argv) == 4:
        print(probe(*argv))
    else:
        work_dir = Path(argv[0]).resolve()
        env = dict(os.environ)
        env.setdefault("PYTHONPATH", "")
        large = figures(work_dir, env)
        (work_dir / "large.json").write_text(json.dumps(large, indent=1))
        print(table.large_markdown(large, argv[1]))


if __name__ == "__main__":
    main(sys.argv[1:])
