"""Reading the input text and writing the output. A failed run writes nothing: the output is
written only once it is complete, and a file is replaced only by renaming a finished temporary
file beside it over it. What cannot be replaced so without losing what it is (a FIFO, a device,
a file with other hard links, the file standard output or standard error is open on) is opened
and written in place; such a write that fails part way leaves what it wrote."""

import errno
import os
import stat
import sys

from . import ending_signals
from .errors import Refused
from .printable import without_controls

STANDARD_STREAM = "-"
_MOST_LINKS_FOLLOWED = 40  # as the kernel's own limit: more is a loop
_FLAGS = os.O_CLOEXEC | os.O_NOCTTY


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


def refuse_replacing_the_input(path, output, force):
    """An output that is the input file itself (the same file, whatever the name: a symlink, a
    hard link; standard input's file for `-`) is refused unless `force`: `open` would replace a
    sealed file with its plaintext. Only regular files are compared; a path that cannot be
    looked at is left to the reading or the writing to report."""
    if force or output is None or output == STANDARD_STREAM:
        return
    if path == STANDARD_STREAM:
        source, what = _standard_input_file(), "the file standard input reads"
    else:
        source, what = _regular_file(os.stat, path), f"the input file {shown_path(path)} itself"
    if source is not None and _same_file(source, _regular_file(os.stat, output)):
        raise Refused(f"the output {shown_path(output)} is {what}: give --force to replace it")


def _standard_input_file():
    if sys.stdin is None:
        return None
    try:
        descriptor = sys.stdin.fileno()
    except (OSError, ValueError):  # closed, or not a file
        return None
    return _regular_file(os.fstat, descriptor)


def _regular_file(look, target):
    """The status of the regular file `look(target)` finds, else None."""
    try:
        found = look(target)
    except OSError:
        return None
    return found if stat.S_ISREG(found.st_mode) else None


def write_output(data, path, *, private=False):
    """Writes the bytes `data` to `path`, or to standard output when `path` is None or `-`.
    A new file gets mode 0600 when `private`, else the usual mode (0666 less the umask); an
    existing regular file with one link (at the end of any symlinks: a link is kept and its
    target replaced) is replaced only once the new one is complete. Anything else is written in
    place: a FIFO, a device, a regular file with other hard links (its other names see the new
    text) or the file a standard stream is open on (`/dev/stdout`); a regular file so written
    is made mode 0600 first when `private`."""
    if path is None or path == STANDARD_STREAM:
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            raise  # the reader went away: no message
        except OSError as error:
            raise Refused(f"cannot write standard output: {error.strerror or error}") from error
        return
    try:
        _write_file(data, path, private)
    except OSError as error:
        raise Refused(f"cannot write {shown_path(path)}: {error.strerror or error}") from error


class _Changed(Exception):
    """The output changed between the looks at it (another process renamed or replaced it)."""


def _write_file(data, path, private):
    try:
        found = os.stat(path)  # the kernel follows every link, /dev/stdout's too
    except FileNotFoundError:
        found = None  # absent, or a symlink to nothing: the link's target is created
    try:
        if found is not None and not _replaceable(found):
            _write_in_place(data, path, found, private)
            return
        directory, name, entry = _last_entry(path)
        try:
            if not _same_file(entry, found):
                raise _Changed
            _replace(data, directory, name, private)
        finally:
            os.close(directory)
    except _Changed:
        raise Refused(f"cannot write {shown_path(path)}: it changed while it was being written") from None


def _replaceable(found):
    """Whether a rename over the file loses nothing: a regular file with one name, which no
    standard stream of the tool writes to."""
    if not stat.S_ISREG(found.st_mode) or found.st_nlink != 1:
        return False
    for stream in (1, 2):
        try:
            if _same_file(os.fstat(stream), found):
                return False
        except OSError:  # that stream is closed
            pass
    return True


def _same_file(one, other):
    if one is None or other is None:
        return one is other
    return (one.st_dev, one.st_ino) == (other.st_dev, other.st_ino)


def _last_entry(path):
    """(a descriptor of the folder, the name in it, its lstat or None when absent) of the entry
    `path` names once the symlinks at its end are followed. Every later step works on that
    folder's descriptor and that name, so a folder renamed or a symlink swapped in meanwhile
    cannot move the write elsewhere."""
    for _ in range(_MOST_LINKS_FOLLOWED):
        folder, name = os.path.split(path)
        if not name:
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        directory = os.open(folder or os.curdir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            try:
                entry = os.lstat(name, dir_fd=directory)
            except FileNotFoundError:
                return directory, name, None
            if not stat.S_ISLNK(entry.st_mode):
                return directory, name, entry
            path = os.path.join(folder, os.readlink(name, dir_fd=directory))
        except BaseException:
            os.close(directory)
            raise
        os.close(directory)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))


def _replace(data, directory, name, private):
    """A temporary file beside `name`, written, flushed to disk and renamed over it; removed
    instead when anything fails or a signal ends the tool before the rename. The signal
    handlers are in place before the file exists and until it is renamed or removed."""
    created = []
    with ending_signals.tidied_up_by(lambda: _remove_quietly(created, directory)):
        created.append(_create_temporary(directory, 0o600 if private else 0o666))
        name_now, descriptor = created[0]
        try:
            try:
                _write_all(descriptor, data)
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
            os.replace(name_now, name, src_dir_fd=directory, dst_dir_fd=directory)
            created.clear()
        except BaseException:
            _remove_quietly(created, directory)
            raise


def _create_temporary(directory, mode):
    """(name, descriptor) of a new file of a random name in `directory`, never an existing file
    or a symlink's target (its mode is `mode` less the umask)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | _FLAGS
    for _ in range(100):
        name = f".quorvel-{os.urandom(6).hex()}.tmp"
        try:
            return name, os.open(name, flags, mode, dir_fd=directory)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no unused temporary file name")


def _write_in_place(data, path, found, private):
    """Opens `path` (following its links) and writes `data` into it, after checking that what
    was opened is the file looked at: never one swapped in meanwhile."""
    descriptor = os.open(path, os.O_WRONLY | _FLAGS)
    try:
        opened = os.fstat(descriptor)
        if not _same_file(opened, found):
            raise _Changed
        regular = stat.S_ISREG(opened.st_mode)
        if regular:
            if private:
                os.fchmod(descriptor, 0o600)  # before any of the plaintext is in it
            os.ftruncate(descriptor, 0)
        _write_all(descriptor, data)
        if regular:
            os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]


def _remove_quietly(created, directory):
    """Removes the temporary file of `created` (empty when it was not made yet), once."""
    while created:
        try:
            os.unlink(created.pop()[0], dir_fd=directory)
        except OSError:
            pass
