"""Where the password comes from. Never the command line (it would show in the process list
and the shell history): the terminal, a file descriptor, a file or an environment variable.
Every source is decoded as strict UTF-8; from a descriptor or a file, one trailing "\\n" or
"\\r\\n" is removed and nothing else."""

import os

from . import terminal
from .errors import Refused
from .files import decode_utf8, shown_path
from .printable import without_controls

PROMPT = "Password: "
REPEAT_PROMPT = "Repeat the password: "
OPTIONS_HINT = "--password-fd, --password-file or --password-env"


def from_options(args):
    """The password given by an option, or None when no password option was given."""
    if args.password_fd is not None:
        return _from_descriptor(args.password_fd)
    if args.password_file is not None:
        return _from_file(args.password_file)
    if args.password_env is not None:
        return _from_environment(args.password_env)
    return None


def given(args):
    return args.password_fd is not None or args.password_file is not None or args.password_env is not None


def for_opening(args, what):
    """The password for a sealed input `what`: from its option, else asked once on the terminal."""
    password = from_options(args)
    if password is not None:
        return password
    _require_terminal(f"{what} is sealed and needs a password")
    return terminal.ask(PROMPT)


def for_sealing(args):
    """The password to seal with: from its option, else typed twice on the terminal."""
    password = from_options(args)
    if password is not None:
        return password
    _require_terminal("sealing needs a password")
    password = terminal.ask(PROMPT)
    if password and terminal.ask(REPEAT_PROMPT) != password:
        raise Refused("the two passwords typed differ")
    return password


def _require_terminal(need):
    if not terminal.terminal_available():
        raise Refused(f"{need}, and there is no terminal to ask on: give it with {OPTIONS_HINT}")


def _without_line_end(data):
    if data.endswith(b"\r\n"):
        return data[:-2]
    if data.endswith(b"\n"):
        return data[:-1]
    return data


def _from_descriptor(descriptor):
    chunks = []
    try:
        while True:
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as error:
        raise Refused(
            f"cannot read the password from file descriptor {descriptor}: {error.strerror or error}"
        ) from error
    return decode_utf8(_without_line_end(b"".join(chunks)), f"the password from file descriptor {descriptor}")


def _from_file(path):
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        raise Refused(f"cannot read the password file {shown_path(path)}: {error.strerror or error}") from error
    return decode_utf8(_without_line_end(data), f"the password file {shown_path(path)}")


def _from_environment(name):
    if hasattr(os, "environb"):
        value = os.environb.get(os.fsencode(name))
        if value is None:
            raise Refused(f"the environment variable {without_controls(name)} is not set")
        return decode_utf8(value, f"the environment variable {without_controls(name)}")
    value = os.environ.get(name)
    if value is None:
        raise Refused(f"the environment variable {without_controls(name)} is not set")
    return value
