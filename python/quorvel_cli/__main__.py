"""The `quorvel` command: `python -m quorvel_cli`, or the console script `quorvel`."""

import os
import sys

from .errors import INTERRUPTED_STATUS, REFUSED_STATUS, CliError
from .printable import without_controls

_VERBS = {"seal": "verb_seal", "open": "verb_open", "info": "verb_info", "graph": "verb_graph"}


def _debug_requested(argv):
    return "--debug" in (argv[: argv.index("--")] if "--" in argv else argv)


def _report(message):
    sys.stderr.write(f"quorvel: {without_controls(message)}\n")
    sys.stderr.flush()


def _print_traceback():
    import traceback  # only with --debug: it is slow to import

    traceback.print_exc()


def _import_module():
    try:
        import quorvel
    except ImportError as error:
        raise CliError(f"cannot import the quorvel module: {error}") from error
    return quorvel


def _run(argv):
    from importlib import import_module

    from .arguments import parse

    args = parse(argv)
    verb = import_module(f".{_VERBS[args.verb]}", __package__)
    verb.run(args, _import_module())


def main(argv=None):
    """Runs one command; returns its exit status (0, 1 for a refused input, 2 for a usage error)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    debug = _debug_requested(argv)
    try:
        _run(argv)
        return 0
    except CliError as error:
        if debug:
            _print_traceback()
        _report(error.message)
        return error.status
    except KeyboardInterrupt:
        _report("interrupted")
        return INTERRUPTED_STATUS
    except BrokenPipeError:
        # The reader of standard output went away: nothing more can be said there, and the
        # interpreter's own flush at exit must not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return REFUSED_STATUS
    except Exception as error:  # noqa: BLE001 - a fault of the tool itself: still one line unless --debug
        if debug:
            _print_traceback()
        _report(f"unexpected {type(error).__name__}: {error} (run with --debug for the traceback)")
        return REFUSED_STATUS


if __name__ == "__main__":
    sys.exit(main())
