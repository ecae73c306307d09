"""Instruction counts with callgrind. Python cannot switch callgrind's collection on and off,
so every figure is the difference of two whole-process totals: a process that makes the
operation, warms it up and then runs it N times, against the same process with N = 0."""

import os
import shutil
import subprocess
from pathlib import Path

VALGRIND = shutil.which("valgrind")


def available():
    return VALGRIND is not None


def total(command, out_file, env, cwd):
    """Runs `command` in `cwd` under callgrind and returns the process's total instruction count."""
    out_file = Path(out_file)
    result = subprocess.run(
        [VALGRIND, "--tool=callgrind", f"--callgrind-out-file={out_file}", *command],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        raise RuntimeError(f"callgrind run failed ({result.returncode}): {' '.join(command)}\n{result.stderr[-4000:]}")
    return read_total(out_file)


def read_total(out_file):
    for line in Path(out_file).read_text(errors="replace").splitlines():
        if line.startswith(("totals:", "summary:")):
            return int(line.split()[1])
    raise RuntimeError(f"no totals line in {out_file}")


def environment(base_env):
    """Counts depend on string hashes (dict layouts, collisions): one fixed seed makes them
    repeatable from run to run."""
    env = dict(base_env)
    env["PYTHONHASHSEED"] = "0"
    return env


def cpu_count():
    return len(os.sched_getaffinity(0))
