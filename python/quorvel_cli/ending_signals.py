"""Tidying up when a signal ends the tool: the terminal's echo restored at the password prompt,
a half-written temporary file removed. SIGINT needs nothing here (it raises KeyboardInterrupt,
and the `finally` blocks run); for the signals whose default action ends the process, the
handler tidies up, then raises the signal again with its default action, so the exit status
still says which signal ended the tool."""

import signal
from contextlib import contextmanager

ENDING = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP", "SIGQUIT") if hasattr(signal, name))


@contextmanager
def tidied_up_by(tidy_up):
    """Within the block, SIGTERM, SIGHUP and SIGQUIT call `tidy_up()` before they end the tool.
    A signal that was ignored stays ignored (`nohup`), and one with a handler of its own keeps it."""
    installed = {}

    def handler(number, frame):
        try:
            tidy_up()
        finally:  # whatever the tidying met: the signal still ends the tool
            signal.signal(number, signal.SIG_DFL)
            signal.raise_signal(number)

    try:
        for number in ENDING:
            if signal.getsignal(number) == signal.SIG_DFL:
                installed[number] = signal.signal(number, handler)
    except ValueError:  # not the main thread: no handler can be set there
        pass
    try:
        yield
    finally:
        for number, previous in installed.items():
            signal.signal(number, previous)
