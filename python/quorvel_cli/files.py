"""Reading the input text and writing the output: a failed run writes nothing, and an existing
output file is replaced only when the whole output is ready (a temporary file beside it, then a
rename)."""

import os
import sys

from .errors import Refused
from .printable import without_controls

STANDARD_STREAM = "-"


def shown_path(path):
    return "standard input" if path == STANDARD_STREAM else without_controls(os.fsdecode(path))


def read_text(path):
    """The text of `path` (`-`: standard input), decoded as strict UTF-8, line ends kept."""
    try:
        if path == STANDARD_STREAM:
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as stream:
                data = stream.read()
    except OSError as error:
        raise Refused(f"cannot read {shown_path(path)}: {error.strerror or error}") from error
    return decode_utf8(data, shown_path(path))


def decode_utf8(data, what):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refused(f"{what} is not UTF-8 text (byte {error.start}: {error.reason})") from None


def write_output(data, path, *, private=False):
    """Writes the bytes `data` to `path`, or to standard output when `path` is None or `-`.
    A file is created with mode 0600 when `private`, else with the usual mode (0666 less the
    umask); it replaces an existing file only once it is complete."""
    if path is None or path == STANDARD_STREAM:
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            raise  # the reader went away: no message
        except OSError as error:
            raise Refused(f"cannot write standard output: {error.strerror or error}") from error
        return
    import tempfile  # only when writing a file: it is slow to import

    directory = os.path.dirname(os.path.abspath(path))
    try:
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=".quorvel-", suffix=".tmp")
    except OSError as error:
        raise Refused(f"cannot write {shown_path(path)}: {error.strerror or error}") from error
    try:
        with os.fdopen(descriptor, "wb") as stream:
            if not private and hasattr(os, "fchmod"):
                os.fchmod(stream.fileno(), 0o666 & ~_umask())
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException as error:
        _remove_quietly(temporary)
        if isinstance(error, OSError):
            raise Refused(f"cannot write {shown_path(path)}: {error.strerror or error}") from error
        raise


def _umask():
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass
