"""One interpreter's benchmark: the wall-clock phase (one process at a time, so that nothing
else of the harness runs beside it), the memory and start-up probes, then the callgrind
phase (independent processes in parallel: instruction counts do not depend on what else the
machine does)."""

import datetime
import json
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import callgrind, cases, fixtures, graphs, large, results, startup
from .env import ROOT

MEMORY_SIZE = 10000
MEMORY_RUNS = 3  # fresh processes per side; the median is taken
STARTUP_RUNS = 21


class Runner:
    def __init__(self, interface, module_dir, work_dir):
        self.interface = interface
        self.module_dir = Path(module_dir).resolve()
        self.work_dir = Path(work_dir).resolve()
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = str(self.module_dir)
        self.env.pop("PYTHONHASHSEED", None)

    def _python(self, *args, cwd=ROOT):
        result = subprocess.run([sys.executable, *args], cwd=cwd, env=self.env, capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}):\n{result.stderr[-4000:]}")
        return result.stdout

    def probe_args(self, mode, case_key, *rest):
        return ["-m", "bench.probe", str(self.work_dir), self.interface, mode, case_key, *map(str, rest)]

    # --- wall clock -------------------------------------------------------------------------
    def wall(self, case):
        return json.loads(self._python(*self.probe_args("wall", case.key)))

    def memory(self, case, runs):
        """Median peak growth (KiB) of one run, per side, each in `runs` fresh processes."""
        growth = {}
        for side in ("module", "floor"):
            samples = [
                int(self._python("-m", "bench.memory", str(self.work_dir), self.interface, case.key, side))
                for _ in range(runs)
            ]
            growth[side] = statistics.median(samples)
        return growth

    def startup_wall(self, runs):
        """Median wall time of each start-up program, in fresh processes, interleaved."""
        timings = {name: [] for name, _ in startup.programs(self.interface)}
        for _ in range(runs):
            for name, program in startup.programs(self.interface):
                start = time.perf_counter_ns()
                self._python("-c", program, cwd=self.work_dir)
                timings[name].append(time.perf_counter_ns() - start)
        return {name: statistics.median(values) for name, values in timings.items()}

    # --- callgrind --------------------------------------------------------------------------
    def callgrind_jobs(self, case_list, startup_processes=True):
        """(key, arguments, cwd, weight) for every callgrind process: per case and side, one with
        the case's repetitions and one without; and the three start-up processes."""
        jobs = []
        for case in case_list:
            for side in ("module", "floor") if case.floor else ("module",):
                for reps in (case.reps, 0):
                    jobs.append(
                        (
                            (case.key, side, reps),
                            self.probe_args("count", case.key, side, reps),
                            ROOT,
                            _weight(case, reps),
                        )
                    )
        for name, program in startup.programs(self.interface) if startup_processes else ():
            jobs.append((("startup", name, 0), ["-c", program], self.work_dir, 1))
        return jobs

    def counts(self, case_list, jobs_at_once, startup_processes=True):
        out_dir = self.work_dir / "callgrind"
        out_dir.mkdir(exist_ok=True)
        env = callgrind.environment(self.env)
        jobs = sorted(self.callgrind_jobs(case_list, startup_processes), key=lambda job: -job[3])

        def count(job):
            key, args, cwd, _ = job
            out_file = out_dir / ("callgrind.out." + "_".join(str(part) for part in key).replace("/", "-"))
            return key, callgrind.total([sys.executable, *args], out_file, env, cwd)

        with ThreadPoolExecutor(max_workers=jobs_at_once) as pool:
            return dict(pool.map(count, jobs))


def _weight(case, reps):
    """A rough instruction estimate, so that the longest callgrind jobs start first."""
    if "password" in case.key or "/seal/" in case.key:
        return (reps + 1) * 1e9
    per_unit = {1: 1.5e5, 2: 1.5e4}.get(case.row, 0)
    return (reps + 1) * (per_unit * case.per or 5e7)


def benchmark(interface, module_dir, work_dir, *, quick=False, use_callgrind=True, jobs=None, rows=None, log=None):
    """Measures every row for one interpreter (this one), or only the rows numbered in `rows`,
    and returns the figures as a dict."""
    started = time.monotonic()
    log = log or (
        lambda message: print(f"[{time.monotonic() - started:6.1f} s] {message}", file=sys.stderr, flush=True)
    )
    work_dir = Path(work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)
    runner = Runner(interface, module_dir, work_dir)
    text_sizes = {"1 KiB": fixtures.TEXT_SIZES["1 KiB"]} if quick else fixtures.TEXT_SIZES
    fixtures.prepare(work_dir, text_sizes)
    case_list = cases.cases_for(interface, quick)

    def wanted(row):
        return rows is None or row in rows

    case_list = [case for case in case_list if wanted(case.row)]

    measured = []
    for case in case_list:
        log(f"wall clock: {case.title}")
        measured.append(
            {
                "key": case.key,
                "row": case.row,
                "title": case.title,
                "per": case.per,
                "unit": case.unit,
                "target": case.target,
                "floor": case.floor,
                "wall": runner.wall(case),
                "reps": case.reps,
            }
        )

    memory_size = min(cases.QUICK_SIZES) if quick else MEMORY_SIZE
    memory = []
    for shape in (graphs.SHAPES[:1] if quick else graphs.SHAPES) if wanted(6) else ():
        case = cases.find(f"run/{shape}/{memory_size}", interface)
        log(f"peak memory: {case.title}")
        memory.append(
            {
                "title": f"peak memory, execute_subprompt {shape} {memory_size:,}",
                "kib": runner.memory(case, 1 if quick else MEMORY_RUNS),
            }
        )

    large_figures = None
    if not quick and (wanted(7) or wanted(8)):
        log("large document: peaks and the tool's verbs, fresh processes")
        large_figures = large.figures(work_dir.resolve(), runner.env)

    startup_figures = None
    if wanted(5):
        log("start-up: fresh processes")
        startup_figures = {
            "wall": runner.startup_wall(2 if quick else STARTUP_RUNS),
            "ir": None,
            "target": 1.02 if interface == "full" else None,
        }

    if use_callgrind:
        jobs = jobs or max(1, callgrind.cpu_count() - 1)
        log(f"callgrind: {len(runner.callgrind_jobs(case_list, wanted(5)))} processes, {jobs} at a time")
        counts = runner.counts(case_list, jobs, wanted(5))
        for entry in measured:
            sides = ("module", "floor") if entry["floor"] else ("module",)
            entry["ir"] = {
                side: (counts[(entry["key"], side, entry["reps"])] - counts[(entry["key"], side, 0)])
                / entry["reps"]
                / entry["per"]
                for side in sides
            }
        if startup_figures is not None:
            programs = startup.programs(interface)
            startup_figures["ir"] = {name: counts[("startup", name, 0)] for name, _ in programs}
    log("done")

    import cryptography

    return {
        "date": datetime.date.today().isoformat(),
        "commit": results.commit(),
        "interface": interface,
        "python": sys.version.split()[0],
        "implementation": sys.implementation.name,
        "cryptography": cryptography.__version__,
        "module_dir": str(Path(module_dir).resolve()),
        "quick": quick,
        "cases": measured,
        "memory": memory,
        "large": large_figures,
        "startup": startup_figures,
    }
