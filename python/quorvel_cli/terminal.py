"""Asking for a password on the controlling terminal, with echo off. The answer is read as
bytes and decoded as strict UTF-8, whatever the locale says."""

import os
import sys

from . import ending_signals
from .errors import Refused
from .files import decode_utf8

try:
    import termios
except ImportError:  # not a POSIX system
    termios = None


def terminal_available():
    """Whether there is a terminal to ask on (a process without one must not wait for input)."""
    if termios is None:
        return sys.stdin is not None and sys.stdin.isatty()
    try:
        descriptor = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return False
    try:
        termios.tcgetattr(descriptor)
        return True
    except termios.error:
        return False
    finally:
        os.close(descriptor)


def ask(prompt):
    """One answer typed on the terminal, without echo, its line end removed."""
    if termios is None:
        import getpass

        return getpass.getpass(prompt)
    descriptor = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    try:
        saved = termios.tcgetattr(descriptor)
        quiet = list(saved)
        quiet[3] &= ~termios.ECHO  # the local modes

        def restore():
            termios.tcsetattr(descriptor, termios.TCSAFLUSH, saved)
            os.write(descriptor, b"\n")  # the Enter key was not echoed either

        # A signal that ends the tool at the prompt (SIGTERM, SIGHUP, SIGQUIT) restores the echo
        # too; the handlers are in place before the echo goes off.
        with ending_signals.tidied_up_by(restore):
            try:
                # Echo goes off before the prompt shows, so nothing typed after it is echoed.
                termios.tcsetattr(descriptor, termios.TCSAFLUSH, quiet)
                os.write(descriptor, prompt.encode("utf-8"))
                line = _read_line(descriptor)
            finally:
                restore()
    finally:
        os.close(descriptor)
    if not line.endswith(b"\n"):
        raise Refused("no password was typed (end of input on the terminal)")
    return decode_utf8(line[:-1].removesuffix(b"\r"), "the typed password")


def _read_line(descriptor):
    line = b""
    while not line.endswith(b"\n"):
        chunk = os.read(descriptor, 1024)
        if not chunk:
            break
        line += chunk
    return line
