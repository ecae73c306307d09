"""Where one case's instructions go: the difference, function by function, between the
callgrind files of its REPS run and its 0 run (as kept in WORK/callgrind), per node or call.

    python -m bench profile WORK_DIR CASE [--side SIDE] [--inclusive] [--match TEXT] [--top N]

CASE is a case key (run/chain/100); SIDE is module or floor. Needs callgrind_annotate.
"""

import re
import shutil
import subprocess
from collections import Counter
from pathlib import Path

from . import cases

LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*?)\s*$")


def function_costs(out_file, inclusive):
    """{function: instructions} from callgrind_annotate, every function (no threshold)."""
    annotate = shutil.which("callgrind_annotate")
    if annotate is None:
        raise SystemExit("callgrind_annotate is not on PATH")
    command = [annotate, "--threshold=100", f"--inclusive={'yes' if inclusive else 'no'}", str(out_file)]
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    costs = Counter()
    in_table = False
    for line in output.splitlines():
        if line.rstrip().endswith("file:function"):
            in_table = True
            continue
        if not in_table:
            continue
        match = LINE.match(line)
        if match and "PROGRAM TOTALS" not in match.group(2):
            costs[_short(match.group(2))] += int(match.group(1).replace(",", ""))
    return costs


def _short(function):
    """file:function [object] without the build folder in front of the file."""
    function = re.sub(r"^\S*/(Python-[\d.]+)/", "", function)
    return re.sub(r"^/work/[^ ]*/src/", "src/", function)


def difference(work_dir, key, side, interface="full", inclusive=False):
    case = cases.find(key, interface)
    folder = Path(work_dir) / "callgrind"
    stem = "callgrind.out." + key.replace("/", "-") + f"_{side}_"
    measured = function_costs(folder / f"{stem}{case.reps}", inclusive)
    baseline = function_costs(folder / f"{stem}0", inclusive)
    scale = case.reps * case.per
    return {name: (measured[name] - baseline[name]) / scale for name in measured.keys() | baseline.keys()}, case


def report(work_dir, key, side, interface="full", inclusive=False, top=30, match=None):
    costs, case = difference(work_dir, key, side, interface, inclusive)
    lines = [
        f"{case.title}, {side}: instructions per {case.unit}, "
        f"{'inclusive' if inclusive else 'exclusive'}, top {top}"
        + (f" of the functions matching {match!r}" if match else "")
    ]
    if not inclusive:
        lines.append(f"{sum(costs.values()):>12,.0f}  total")
    if match:
        costs = {name: cost for name, cost in costs.items() if match in name}
    for name, cost in sorted(costs.items(), key=lambda item: -item[1])[:top]:
        lines.append(f"{cost:>12,.0f}  {name}")
    return "\n".join(lines)
