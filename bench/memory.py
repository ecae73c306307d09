"""Peak memory of one run, in a fresh process: the resident set before the run (after
imports, the stand-in host and the graph are set up), the peak reset to it through
/proc/self/clear_refs, one run, then the peak (VmHWM). The figure is the growth of the peak,
in KiB: everything the run needed at its height, the C stack of a deep chain included.

    python -m bench.memory WORK_DIR INTERFACE CASE SIDE     prints the growth in KiB
"""

import re
import sys

from . import cases
from .env import Env


def _status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


def peak_growth(op):
    before = _status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # resets VmHWM to the current resident set
    result = op()
    peak = _status_kib("VmHWM")
    del result
    return peak - before


def main(argv):
    work_dir, interface, key, side = argv
    env = Env(work_dir, interface)
    op = cases.find(key, interface).make(env, side)
    print(peak_growth(op))


if __name__ == "__main__":
    main(sys.argv[1:])
