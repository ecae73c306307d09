"""The benchmark harness (scripts/bench runs it for every interpreter).

python -m bench run --interface full|310 --module-dir DIR --label TEXT --work DIR
                    [--json FILE] [--quick] [--no-callgrind] [--jobs N] [--rows N,...]
    measures every row (or the rows listed) under this interpreter and prints its table
python -m bench results OUTPUT.md RESULT.json...
    writes the results document from the runs' JSON files
python -m bench profile WORK_DIR CASE [--side module|floor] [--inclusive] [--match TEXT]
    where a measured case's instructions go, function by function (callgrind_annotate)
"""

import argparse
import json
import sys
from pathlib import Path

from . import callgrind, profile, results, table
from .run import benchmark


def _row_numbers(text):
    try:
        return frozenset(int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of row numbers: {text!r}") from None


def _run(args):
    use_callgrind = not args.no_callgrind
    if use_callgrind and not callgrind.available():
        raise SystemExit("valgrind is not on PATH (use --no-callgrind for wall-clock figures only)")
    result = benchmark(
        args.interface,
        args.module_dir,
        args.work,
        quick=args.quick,
        use_callgrind=use_callgrind,
        jobs=args.jobs,
        rows=args.rows,
    )
    result["label"] = args.label
    print(f"\n{table.title(result, args.label)}\n")
    print(table.markdown(result))
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=1))


def _results(args):
    runs = [json.loads(Path(path).read_text()) for path in args.runs]
    results.write(args.output, runs)
    print(f"wrote {args.output}")


def _profile(args):
    print(profile.report(args.work, args.case, args.side, args.interface, args.inclusive, args.top, args.match))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m bench")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="measure every row under this interpreter")
    run.add_argument("--interface", choices=("full", "310"), required=True)
    run.add_argument("--module-dir", required=True, help="the folder that holds the built module")
    run.add_argument("--label", required=True)
    run.add_argument("--work", required=True, help="a folder for fixtures and callgrind files")
    run.add_argument("--json", help="also write the figures to this file")
    run.add_argument("--quick", action="store_true", help="the smallest graphs and cheap rows only")
    run.add_argument("--no-callgrind", action="store_true", help="wall clock only")
    run.add_argument("--jobs", type=int, help="callgrind processes at a time (default: one fewer than the CPUs)")
    run.add_argument("--rows", type=_row_numbers, help="only these rows of the table, such as 1 or 1,2")
    run.set_defaults(handler=_run)
    write = commands.add_parser("results", help="write the results document")
    write.add_argument("output")
    write.add_argument("runs", nargs="+")
    write.set_defaults(handler=_results)
    where = commands.add_parser("profile", help="where a measured case's instructions go")
    where.add_argument("work", help="the --work folder of a run with callgrind")
    where.add_argument("case", help="a case key, such as run/chain/100")
    where.add_argument("--side", choices=("module", "floor"), default="module")
    where.add_argument("--interface", choices=("full", "310"), default="full")
    where.add_argument("--inclusive", action="store_true", help="costs with callees included")
    where.add_argument("--top", type=int, default=30)
    where.add_argument("--match", help="only the functions whose name holds this text (quorvel)")
    where.set_defaults(handler=_profile)
    args = parser.parse_args(argv)
    args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
