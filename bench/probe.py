"""One measurement in a process of its own.

python -m bench.probe WORK_DIR INTERFACE count CASE SIDE REPS
    makes the case's operation for SIDE ("module" or "floor"), calls it once to warm up,
    then REPS times; run under callgrind with REPS = 0 and REPS = N, the difference of the
    two totals is N calls.
python -m bench.probe WORK_DIR INTERFACE wall CASE
    makes both sides, calls each once and checks that they agree (in their results and,
    for a node graph, in the host's record of the run), then times them in
    alternating rounds; prints {"module": ns, "floor": ns}, each the median time of one call.
"""

import json
import statistics
import sys
import time

from . import cases
from .env import Env


def count(env, case, side, reps):
    op = case.make(env, side)
    op()
    for _ in range(reps):
        op()


def wall(env, case):
    sides = ("module", "floor") if case.floor else ("module",)
    ops = {side: case.make(env, side) for side in sides}
    results = {side: getattr(op, "observed", op)() for side, op in ops.items()}
    case.check(results["module"], results.get("floor"))
    del results
    timings = {side: [] for side in sides}
    clock = time.perf_counter_ns
    inner = range(case.inner)
    for round_number in range(case.rounds):
        # Alternate which side goes first, so that neither always follows the other.
        for side in sides if round_number % 2 == 0 else sides[::-1]:
            op = ops[side]
            start = clock()
            for _ in inner:
                op()
            timings[side].append((clock() - start) / case.inner)
    return {side: statistics.median(values) for side, values in timings.items()}


def main(argv):
    work_dir, interface, mode, key = argv[:4]
    env = Env(work_dir, interface)
    case = cases.find(key, interface)
    if mode == "count":
        count(env, case, argv[4], int(argv[5]))
    elif mode == "wall":
        print(json.dumps(wall(env, case)))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main(sys.argv[1:])
