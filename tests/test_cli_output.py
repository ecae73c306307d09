"""The tool's output file and the signals that can end it: what `-o OUT` does with each kind of
OUT (a rename over a plain file, a write in place into a FIFO, a device, a hard-linked file or
standard output's own file, a symlink followed), an OUT changed while the tool works on it, an
OUT that is the input itself, and SIGTERM, SIGHUP, SIGQUIT and SIGINT at the password prompt (the
echo restored) and while a file is being written (its temporary file removed). Each run is the
tool in a fresh interpreter."""

import fcntl
import json
import os
import resource
import select
import signal
import stat
import subprocess
import sys
import termios
import textwrap
import time
from contextlib import contextmanager

import pytest

from conftest import subprocess_env
from payloads import seal_layout3
from test_cli import (
    CLI_COMMAND,
    CLI_PYTHONPATH,
    DOCUMENT_TEXT,
    OPENED,
    PASSWORD,
    Outcome,
    _check_not_stopped_by_sanitizer,
    _read_until,
    refused,
    run_cli,
    succeeded,
    write,
)

pytestmark = [pytest.mark.both, pytest.mark.cryptography]

TIMEOUT = 30  # a bound for a run that hangs; each run takes a fraction of a second


def run_with_files(*args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, cwd=None):
    """The tool with standard input and output given as files (run_cli pipes them)."""
    result = subprocess.run(
        [*CLI_COMMAND, *map(str, args)],
        stdin=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        env=subprocess_env(PYTHONPATH=CLI_PYTHONPATH, LC_ALL="C.UTF-8"),
        cwd=cwd,
        timeout=TIMEOUT,
        start_new_session=True,
    )
    _check_not_stopped_by_sanitizer(result.returncode, result.stderr)
    return Outcome(result.returncode, (result.stdout or b"").decode("utf-8"), result.stderr.decode("utf-8"))


def names(folder):
    return sorted(path.name for path in folder.iterdir())


@pytest.fixture
def document(tmp_path):
    return write(tmp_path, "doc.json", DOCUMENT_TEXT)


# --- each kind of OUT -----------------------------------------------------------------------


@pytest.mark.parametrize("existing", [False, True], ids=["absent", "a regular file"])
def test_an_output_with_one_name_is_replaced_by_a_new_private_file(document, tmp_path, existing):
    output = tmp_path / "out" / "document.json"
    output.parent.mkdir()
    if existing:
        output.write_text("an older text")
        output.chmod(0o644)
        before = output.stat().st_ino
    assert succeeded(run_cli("open", document, "-o", output)) == ""
    assert output.read_text(encoding="utf-8") == OPENED
    assert stat.S_IMODE(output.stat().st_mode) == 0o600
    if existing:
        assert output.stat().st_ino != before  # renamed over it, never written into
    assert names(output.parent) == ["document.json"]


@pytest.mark.parametrize("verb, mode", [("open", 0o600), ("graph", 0o640)], ids=["open", "graph"])
def test_a_hard_linked_output_is_written_in_place(document, tmp_path, verb, mode):
    output = write(tmp_path, "out.txt", "an older text, longer than what the tool writes " * 100)
    other_name = tmp_path / "other_name.txt"
    os.link(output, other_name)
    output.chmod(0o640)
    before = output.stat()
    stdout = succeeded(run_cli(verb, document, "-o", output))
    assert stdout == ""
    after = output.stat()
    assert (after.st_ino, after.st_nlink) == (before.st_ino, 2)
    # Every name sees the whole new text and nothing of the old; the plaintext is private.
    expected = OPENED if verb == "open" else succeeded(run_cli(verb, document))
    assert other_name.read_text(encoding="utf-8") == output.read_text(encoding="utf-8") == expected
    assert stat.S_IMODE(after.st_mode) == mode
    assert names(tmp_path) == ["doc.json", "other_name.txt", "out.txt"]


@pytest.mark.parametrize(
    "link, target",
    [
        ("out.json", "target.json"),  # in the same folder
        ("out.json", "../elsewhere/target.json"),  # in another folder, relative
        ("out.json", "second_link.json"),  # a link to a link
    ],
)
@pytest.mark.parametrize("target_exists", [True, False], ids=["to a file", "dangling"])
def test_a_symlink_is_kept_and_its_target_replaced(document, tmp_path, link, target, target_exists):
    folder = tmp_path / "folder"
    (tmp_path / "elsewhere").mkdir()
    folder.mkdir()
    output = folder / link
    output.symlink_to(target)
    if target == "second_link.json":
        (folder / target).symlink_to("../elsewhere/final.json")
    final = (folder / target).resolve()
    if target_exists:
        final.write_text("an older text")
        final.chmod(0o644)
        before = final.stat().st_ino
    assert succeeded(run_cli("open", document, "-o", output)) == ""
    assert os.readlink(output) == target
    assert final.read_text(encoding="utf-8") == OPENED
    # The target replaced by a rename (a new file), private; nothing left beside it.
    assert stat.S_IMODE(final.stat().st_mode) == 0o600
    if target_exists:
        assert final.stat().st_ino != before
    assert sorted(names(folder) + names(tmp_path / "elsewhere")) == sorted(
        [link, *(["second_link.json"] if target == "second_link.json" else []), final.name]
    )


def test_a_symlink_to_nowhere_reachable_is_refused(document, tmp_path):
    (tmp_path / "out.json").symlink_to("missing_folder/target.json")
    (tmp_path / "loop.json").symlink_to("loop.json")
    refused(
        run_cli("open", document, "-o", "out.json", cwd=tmp_path),
        1,
        "cannot write out.json: No such file or directory",
    )
    refused(
        run_cli("open", document, "-o", "loop.json", cwd=tmp_path),
        1,
        "cannot write loop.json: Too many levels of symbolic links",
    )
    assert os.readlink(tmp_path / "out.json") == "missing_folder/target.json"
    assert names(tmp_path) == ["doc.json", "loop.json", "out.json"]


@pytest.mark.parametrize("through_a_link", [False, True], ids=["the FIFO", "a link to it"])
def test_a_fifo_is_written_in_place(document, tmp_path, through_a_link):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    if through_a_link:
        (tmp_path / "link").symlink_to("fifo")
    # The reader is open before the tool starts (so the tool's open does not wait for one) and
    # the document fits in the pipe's buffer, so it is read once the tool is done.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        outcome = run_cli("open", document, "-o", tmp_path / ("link" if through_a_link else "fifo"))
        received = b""
        while chunk := os.read(reader, 65536):
            received += chunk
    finally:
        os.close(reader)
    assert succeeded(outcome) == ""
    assert received.decode("utf-8") == OPENED
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert names(tmp_path) == sorted(["doc.json", "fifo", *(["link"] if through_a_link else [])])


def test_a_character_device_is_written_in_place(document, tmp_path):
    device = tmp_path / "null"
    try:  # a null device of the test's own: the system's is never put at risk
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device needs privileges this run does not have")
    before = device.lstat()
    assert succeeded(run_cli("open", document, "-o", device)) == ""
    after = device.lstat()
    assert stat.S_ISCHR(after.st_mode) and (after.st_ino, after.st_rdev) == (before.st_ino, before.st_rdev)
    assert stat.S_IMODE(after.st_mode) == stat.S_IMODE(before.st_mode)  # a device is not made private
    assert names(tmp_path) == ["doc.json", "null"]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="no /proc/self/fd to name standard output by")
@pytest.mark.parametrize("standard_output", ["pipe", "file"])
def test_standard_output_by_its_name_is_written_in_place(document, tmp_path, standard_output):
    # The link is what /dev/stdout is on Linux: the test's own, so that the system's is never
    # put at risk.
    (tmp_path / "stdout").symlink_to("/proc/self/fd/1")
    if standard_output == "pipe":
        outcome = run_cli("open", document, "-o", "stdout", cwd=tmp_path)
        assert (outcome.status, outcome.stderr, outcome.stdout) == (0, "", OPENED)
    else:
        redirected = write(tmp_path, "redirected.txt", "")
        before = redirected.stat().st_ino
        with open(redirected, "wb") as stream:
            succeeded(run_with_files("open", document, "-o", "stdout", stdout=stream, cwd=tmp_path))
        assert redirected.read_text(encoding="utf-8") == OPENED
        assert redirected.stat().st_ino == before  # the file standard output was open on
    assert os.readlink(tmp_path / "stdout") == "/proc/self/fd/1"
    assert names(tmp_path) == sorted(["doc.json", "stdout", *(["redirected.txt"] if standard_output == "file" else [])])


def test_dash_writes_standard_output(document, tmp_path):
    outcome = run_cli("open", document, "-o", "-", cwd=tmp_path)
    assert (outcome.status, outcome.stderr, outcome.stdout) == (0, "", OPENED)
    assert names(tmp_path) == ["doc.json"]


def test_a_refused_open_leaves_an_in_place_output_untouched(tmp_path):
    sealed = write(tmp_path, "sealed.json", json.dumps(seal_layout3(DOCUMENT_TEXT, PASSWORD).payload))
    wrong = write(tmp_path, "wrong.txt", "not the password\n")
    output = write(tmp_path, "out.txt", "keep me")
    os.link(output, tmp_path / "other_name.txt")
    output.chmod(0o644)
    outcome = run_cli("open", sealed, "--password-file", wrong, "-o", output)
    assert (outcome.status, outcome.stdout) == (1, "")
    assert output.read_text() == "keep me" and stat.S_IMODE(output.stat().st_mode) == 0o644


@pytest.mark.parametrize("verb", ["seal", "open", "graph"])
def test_help_says_where_the_output_goes_and_what_force_does(verb):
    text = " ".join(succeeded(run_cli(verb, "--help")).split())
    assert "(by default, and with -o -: standard output)" in text
    assert "a FIFO, a device, a file with other hard links or /dev/stdout is written in place" in text
    assert "--force write OUT even when it is the input FILE itself" in text


# --- an output that is the input itself -----------------------------------------------------


@pytest.fixture
def sealed(tmp_path):
    return write(tmp_path, "sealed.json", json.dumps(seal_layout3(DOCUMENT_TEXT, PASSWORD).payload))


@pytest.mark.parametrize("verb", ["seal", "open", "graph"])
@pytest.mark.parametrize("spelled", ["same", "dotted", "symlink", "hard link", "standard input"])
def test_an_output_that_is_the_input_itself_is_refused(tmp_path, sealed, verb, spelled):
    source = sealed if verb == "open" else write(tmp_path, "doc.json", DOCUMENT_TEXT)
    before = source.read_bytes()
    output = source.name
    if spelled == "dotted":
        output = f"./{source.name}"
    elif spelled in ("symlink", "hard link"):
        output = "alias.json"
        if spelled == "symlink":
            (tmp_path / output).symlink_to(source.name)
        else:
            os.link(source, tmp_path / output)
    password = ["--password-env", "PW"] if verb != "graph" else []
    if spelled == "standard input":
        with open(source, "rb") as stream:
            outcome = run_with_files(verb, "-", *password, "-o", output, stdin=stream, cwd=tmp_path)
        what = "the file standard input reads"
    else:
        outcome = run_cli(verb, source.name, *password, "-o", output, cwd=tmp_path, env={"PW": PASSWORD})
        what = f"the input file {source.name} itself"
    # refused before any password is asked for or read (PW is not set for standard input)
    refused(outcome, 1, f"the output {output} is {what}: give --force to replace it")
    assert source.read_bytes() == before


def test_force_replaces_the_input_with_the_output(tmp_path, sealed):
    alias = tmp_path / "alias.json"
    alias.symlink_to(sealed.name)
    outcome = run_cli("open", sealed, "--password-env", "PW", "-o", alias, "--force", env={"PW": PASSWORD})
    assert succeeded(outcome) == ""
    assert sealed.read_text(encoding="utf-8") == OPENED
    assert stat.S_IMODE(sealed.stat().st_mode) == 0o600


def test_a_different_file_of_the_same_content_is_no_input(tmp_path, document):
    copy = write(tmp_path, "copy.json", DOCUMENT_TEXT)
    assert succeeded(run_cli("open", document, "-o", copy)) == ""
    assert copy.read_text(encoding="utf-8") == OPENED


# --- signals --------------------------------------------------------------------------------

# (signal, the exit status it gives, what the tool says): SIGINT is the tool's own interruption.
SIGNALS = [
    pytest.param(signal.SIGTERM, -signal.SIGTERM, "", id="SIGTERM"),
    pytest.param(signal.SIGHUP, -signal.SIGHUP, "", id="SIGHUP"),
    pytest.param(signal.SIGQUIT, -signal.SIGQUIT, "", id="SIGQUIT"),
    pytest.param(signal.SIGINT, 130, "quorvel: interrupted\n", id="SIGINT"),
]


def _start_as_a_foreground_job():
    # SIGQUIT's default action dumps core: not from a test.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # The signals the tests send at their default action, as in a shell's foreground job: a
    # background job of a shell without job control inherits SIGINT and SIGQUIT ignored, which
    # the tool rightly keeps ignoring.
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def _wait(process):
    try:
        process.wait(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


@contextmanager
def at_the_prompt(*args, ignoring=()):
    """The tool started with a pseudo-terminal as its controlling terminal, the signals
    `ignoring` ignored, once it shows its password prompt: yields (process, the terminal's
    master side). The process is ended afterwards if it still runs."""
    master, slave = os.openpty()

    def start_in_the_terminal():  # in the child, after it started a new session
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        _start_as_a_foreground_job()
        for number in ignoring:
            signal.signal(number, signal.SIG_IGN)

    try:
        process = subprocess.Popen(
            [*CLI_COMMAND, *map(str, args)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=subprocess_env(PYTHONPATH=CLI_PYTHONPATH, LC_ALL="C.UTF-8"),
            start_new_session=True,
            pass_fds=(slave,),
            preexec_fn=start_in_the_terminal,
        )
        try:
            _read_until(master, b"Password: ", time.monotonic() + TIMEOUT)
            yield process, master
        finally:
            _wait(process)
    finally:
        os.close(master)
        os.close(slave)


def _echo_on(master):
    return bool(termios.tcgetattr(master)[3] & termios.ECHO)


@pytest.mark.parametrize("number, status, said", SIGNALS)
def test_a_signal_at_the_password_prompt_restores_the_echo(tmp_path, sealed, number, status, said):
    output_folder = tmp_path / "out"
    output_folder.mkdir()
    with at_the_prompt("open", sealed, "-o", output_folder / "document.json") as (process, master):
        assert not _echo_on(master)  # the prompt's own state
        assert names(output_folder) == []  # nothing on disk before the password is checked
        process.send_signal(number)
        stdout, stderr = process.communicate(timeout=TIMEOUT)
        assert _echo_on(master)
    _check_not_stopped_by_sanitizer(process.returncode, stderr)
    assert (process.returncode, stdout, stderr.decode("utf-8")) == (status, b"", said)
    assert names(output_folder) == []


def test_a_signal_ignored_at_start_stays_ignored_at_the_prompt(tmp_path, sealed):
    output = tmp_path / "document.json"
    with at_the_prompt("open", sealed, "-o", output, ignoring=[signal.SIGHUP]) as (process, master):
        process.send_signal(signal.SIGHUP)  # as under nohup: the tool carries on
        time.sleep(0.1)
        assert process.poll() is None
        os.write(master, PASSWORD.encode("utf-8") + b"\n")
        stdout, stderr = process.communicate(timeout=TIMEOUT)
        assert _echo_on(master)
    _check_not_stopped_by_sanitizer(process.returncode, stderr)
    assert (process.returncode, stdout, stderr) == (0, b"", b"")
    assert output.read_text(encoding="utf-8") == OPENED


# Runs the tool with one call of the os module held (the first one, or the first whose first
# argument is the path given) until the test lets it go on or a signal ends the tool: the test
# then knows where the tool is, and can change the files around it.
_HELD = textwrap.dedent(
    """
    import os, sys
    ready, go, name, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    real = getattr(os, name)
    waiting = [True]

    def held(*args, **keywords):
        if waiting and (not path or args[0] == path):
            waiting.clear()
            os.write(ready, b"held")
            os.read(go, 1)
        return real(*args, **keywords)

    setattr(os, name, held)
    from quorvel_cli.__main__ import main
    sys.exit(main(sys.argv[5:]))
    """
)


@contextmanager
def held_at(call, path, *args):
    """The tool run with `args`, held at its call `os.<call>` (of `path`, unless empty): yields
    (the process, a function that lets it go on) once it is held there."""
    ready_read, ready_write = os.pipe()
    go_read, go_write = os.pipe()
    parent_ends = [ready_read, go_write]
    try:
        process = subprocess.Popen(
            [sys.executable, "-c", _HELD, str(ready_write), str(go_read), call, str(path), *map(str, args)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=subprocess_env(PYTHONPATH=CLI_PYTHONPATH, LC_ALL="C.UTF-8"),
            start_new_session=True,
            pass_fds=(ready_write, go_read),
            preexec_fn=_start_as_a_foreground_job,
        )
        try:
            # the child's ends closed here, so that a tool that ends without being held is seen
            os.close(ready_write)
            os.close(go_read)
            ready_write = go_read = None
            assert select.select([ready_read], [], [], TIMEOUT)[0], f"the tool never reached os.{call}"
            assert os.read(ready_read, 100) == b"held", f"the tool ended before os.{call}: {_outcome(process)}"
            yield process, lambda: os.write(go_write, b"go")
        finally:
            _wait(process)
    finally:
        for descriptor in (*parent_ends, ready_write, go_read):
            if descriptor is not None:
                os.close(descriptor)


def _outcome(process):
    stdout, stderr = process.communicate(timeout=TIMEOUT)
    _check_not_stopped_by_sanitizer(process.returncode, stderr)
    return Outcome(process.returncode, stdout.decode("utf-8"), stderr.decode("utf-8"))


@pytest.mark.parametrize("number, status, said", SIGNALS)
def test_a_signal_while_writing_removes_the_temporary_file(document, tmp_path, number, status, said):
    output_folder = tmp_path / "out"
    output_folder.mkdir()
    output = write(output_folder, "document.json", "keep me")
    # held at the flushing of the temporary file to disk: written, not renamed yet
    with held_at("fsync", "", "open", document, "-o", output) as (process, _):
        temporary = [name for name in names(output_folder) if name != "document.json"]
        assert len(temporary) == 1 and temporary[0].startswith(".quorvel-")
        process.send_signal(number)
        assert _outcome(process) == Outcome(status, "", said)
    assert names(output_folder) == ["document.json"]
    assert output.read_text() == "keep me"


@pytest.mark.parametrize("swapped_in", ["a symlink to another file", "another file"])
def test_an_output_swapped_before_it_is_opened_in_place_is_refused(document, tmp_path, swapped_in):
    output = tmp_path / "out"
    os.mkfifo(output)
    victim = write(tmp_path, "victim.txt", "not to be written")
    with held_at("open", output, "open", document, "-o", output) as (process, go_on):
        os.unlink(output)
        if swapped_in == "another file":
            os.link(victim, output)
        else:
            output.symlink_to("victim.txt")
        go_on()
        refused(_outcome(process), 1, f"cannot write {output}: it changed while it was being written")
    assert victim.read_text() == "not to be written"


def test_a_folder_swapped_before_the_rename_does_not_move_the_output(document, tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    output = write(folder, "out.json", "an older text")
    (tmp_path / "victim").mkdir()
    victim = write(tmp_path / "victim", "out.json", "not to be written")
    with held_at("replace", "", "open", document, "-o", output) as (process, go_on):
        folder.rename(tmp_path / "moved")
        folder.symlink_to("victim")
        go_on()
        assert succeeded(_outcome(process)) == ""
    # The rename was made in the folder the tool looked at, wherever it is now.
    assert (tmp_path / "moved" / "out.json").read_text(encoding="utf-8") == OPENED
    assert names(tmp_path / "moved") == ["out.json"]
    assert victim.read_text() == "not to be written" and names(tmp_path / "victim") == ["out.json"]
