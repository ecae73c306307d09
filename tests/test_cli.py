"""The command-line tool `quorvel` (package quorvel_cli), run as a subprocess of the interpreter
under test with that interpreter's build: sealing and opening, the password sources and the
terminal prompt, `info` on both payload layouts and on plain text, `graph` read back with a
strict DOT reader, and every refusal with its status and its one line on standard error."""

import ast
import fcntl
import json
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import termios
import textwrap
import time
import unicodedata
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from types import SimpleNamespace

import pytest

from conftest import INSTALLED, MODULE_PATH, ROOT, SANITIZED, subprocess_env
from dot_reader import label_lines, parse, unescaped
from payloads import PASSWORD_REQUIRED, WRONG_PASSWORD, b64, open_layout3, seal_layout3, seal_legacy, unb64

pytestmark = pytest.mark.both

# Installed, the tool is the wheel's console script; from a checkout, its package beside the build.
if INSTALLED:
    CLI_COMMAND = [os.path.join(sysconfig.get_path("scripts"), "quorvel")]
    CLI_PYTHONPATH = os.pathsep.join(MODULE_PATH)
else:
    CLI_COMMAND = [sys.executable, "-m", "quorvel_cli"]
    CLI_PYTHONPATH = os.pathsep.join([*MODULE_PATH, str(ROOT / "python")])
PASSWORD = "密码 pw ✓"
DOCUMENT = {
    "sub_prompt": {
        "1": {"class_type": "LoadImage", "inputs": {"image": {"$external_input": "picture"}}},
        "2": {"class_type": "模糊", "inputs": {"image": ["1", 0], "radius": 3}},
        "3": {"class_type": "模糊", "inputs": {"image": [2, 0], "mask": ["1", 1]}},
    },
    "exposed_inputs": [{"name": "picture", "type": "IMAGE"}],
    "exposed_outputs": [{"source": ["3", 0]}, {"source": ["2", 0]}],
}
DOCUMENT_TEXT = json.dumps(DOCUMENT, ensure_ascii=False, indent=1) + "\n"
# What `open` writes: each top-level key on a line, each node entry and exposed entry on one.
OPENED = """{
  "sub_prompt": {
    "1": {"class_type": "LoadImage", "inputs": {"image": {"$external_input": "picture"}}},
    "2": {"class_type": "模糊", "inputs": {"image": ["1", 0], "radius": 3}},
    "3": {"class_type": "模糊", "inputs": {"image": [2, 0], "mask": ["1", 1]}}
  },
  "exposed_inputs": [
    {"name": "picture", "type": "IMAGE"}
  ],
  "exposed_outputs": [
    {"source": ["3", 0]},
    {"source": ["2", 0]}
  ]
}
"""
DOCUMENT_SIZE = len(DOCUMENT_TEXT.encode("utf-8"))
NO_TERMINAL_HINT = "give it with --password-fd, --password-file or --password-env"
CONTENTS_SEALED = (
    "contents: sealed (give the password with --password-fd, --password-file or --password-env to count them)"
)
PLAIN_SUMMARY = {
    "nodes": 3,
    "exposed_inputs": 1,
    "exposed_outputs": 2,
    "class_types": [{"class_type": "模糊", "count": 2}, {"class_type": "LoadImage", "count": 1}],
    "entries_not_objects": 0,
    "problems": [],
}
PLAIN_LINES = [
    "nodes: 3",
    "exposed inputs: 1",
    "exposed outputs: 2",
    "class types:",
    '      2  "模糊"',
    '      1  "LoadImage"',
]
UNSAFE_CATEGORIES = {"Cc", "Cf", "Cs", "Zl", "Zp"}


@dataclass
class Outcome:
    status: int
    stdout: str
    stderr: str


def run_cli(*args, stdin=b"", env=None, pass_fds=(), cwd=None, timeout=60):
    """The tool in a new session (so it has no controlling terminal), standard input `stdin`."""
    environment = subprocess_env(PYTHONPATH=CLI_PYTHONPATH, LC_ALL="C.UTF-8", **(env or {}))
    result = subprocess.run(
        [*CLI_COMMAND, *map(str, args)],
        input=stdin,
        capture_output=True,
        env=environment,
        pass_fds=pass_fds,
        cwd=cwd,
        timeout=timeout,
        start_new_session=True,
    )
    _check_not_stopped_by_sanitizer(result.returncode, result.stderr)
    return Outcome(result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8"))


def _check_not_stopped_by_sanitizer(status, stderr):
    if SANITIZED and status == -signal.SIGABRT:
        pytest.fail(f"a sanitizer stopped the tool:\n{stderr[-20000:]!r}", pytrace=False)


def run_all(invocations):
    """Outcome of each (args, keywords) of `invocations`, run a few at a time: each run is an
    interpreter start and the module's import, so a table of them is run side by side."""
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda invocation: run_cli(*invocation[0], **invocation[1]), invocations))


def succeeded(outcome):
    assert (outcome.status, outcome.stderr) == (0, ""), outcome
    return outcome.stdout


def refused(outcome, status, line):
    """The run failed with `status` and said `line` alone on standard error, nothing on stdout."""
    assert outcome == Outcome(status, "", f"quorvel: {line}\n")


@contextmanager
def password_descriptor(data):
    """A descriptor to read `data` from (a pipe whose writing end is closed)."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    os.close(write_end)
    try:
        yield read_end
    finally:
        os.close(read_end)


def without_unsafe_characters(text):
    """Whether `text` has no character a terminal would act on, apart from line feeds."""
    return all(c == "\n" or unicodedata.category(c) not in UNSAFE_CATEGORIES for c in text)


def write(directory, name, content):
    path = directory / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8", "surrogatepass"))
    return path


def tampered(text):
    """One byte changed: still valid Base64, no longer authentic."""
    raw = bytearray(unb64(text))
    raw[-1] ^= 0x01
    return b64(bytes(raw))


@pytest.fixture(scope="module")
def sealed_by_cli(tmp_path_factory):
    """DOCUMENT_TEXT sealed by the tool once (text from standard input, password from a
    descriptor, payload to standard output): PBKDF2 at the module's full count is slow."""
    with password_descriptor(PASSWORD.encode("utf-8") + b"\n") as descriptor:
        outcome = run_cli(
            "seal", "-", "--password-fd", descriptor, stdin=DOCUMENT_TEXT.encode("utf-8"), pass_fds=(descriptor,)
        )
    path = tmp_path_factory.mktemp("sealed") / "sealed.json"
    path.write_text(succeeded(outcome), encoding="utf-8")
    return SimpleNamespace(path=path, text=outcome.stdout, payload=json.loads(outcome.stdout))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A folder of inputs, good and bad, that the tests run in."""
    folder = tmp_path_factory.mktemp("inputs")
    write(folder, "doc.json", DOCUMENT_TEXT)
    write(folder, "broken.json", '{\n  "sub_prompt": {},\n  "x": [1,, 2]\n}\n')
    write(folder, "blank.json", "  \n  ")
    write(folder, "no_sub_prompt.json", '{"exposed_inputs": []}')
    write(folder, "array.json", "[1, 2]")
    write(folder, "number.json", "5")
    write(folder, "not_utf8.json", b'{"\xff": 1}')
    write(folder, "already_sealed.json", '{"sub_prompt": {}, "encrypted": true}')
    sealed = seal_layout3(DOCUMENT_TEXT, PASSWORD)
    write(folder, "sealed.json", json.dumps(sealed.payload))
    damaged = json.loads(json.dumps(sealed.payload))
    damaged["payload"]["ciphertext"] = tampered(damaged["payload"]["ciphertext"])
    write(folder, "damaged.json", json.dumps(damaged))
    no_salt = json.loads(json.dumps(sealed.payload))
    del no_salt["key_wrap"]["salt"]
    write(folder, "no_salt.json", json.dumps(no_salt))
    legacy = seal_legacy(DOCUMENT_TEXT, PASSWORD).payload
    write(folder, "legacy_bad_nonce.json", json.dumps(dict(legacy, nonce="abc")))
    huge = json.loads(json.dumps(sealed.payload))
    huge["key_wrap"]["iterations"] = 2**31 - 1
    write(folder, "huge_count.json", json.dumps(huge))
    huge["key_wrap"]["salt"] = "abc"
    write(folder, "huge_count_bad_salt.json", json.dumps(huge))
    write(folder, "huge_count_legacy.json", json.dumps(dict(legacy, iterations="10000001")))
    write(folder, "holds_no_document.json", json.dumps(seal_layout3('{"a": 1}', PASSWORD).payload))
    write(folder, "pw.txt", PASSWORD + "\n")
    write(folder, "wrong.txt", "not the password\n")
    write(folder, "empty.txt", "\n")
    (folder / "empty_path").mkdir()
    return folder


# --- sealing and opening --------------------------------------------------------------------


@pytest.mark.cryptography
def test_seal_writes_the_payload_as_json_text_in_the_module_key_order(sealed_by_cli):
    payload = sealed_by_cli.payload
    assert sealed_by_cli.text == json.dumps(payload) + "\n"
    assert list(payload) == ["version", "encrypted", "cipher", "key_wrap", "payload"]
    assert list(payload["key_wrap"]) == ["method", "iterations", "salt", "nonce", "ciphertext"]
    assert list(payload["payload"]) == ["nonce", "ciphertext"]
    # Opened by independent code: the exact text read from standard input, with the password
    # whose one trailing line feed was removed.
    assert open_layout3(payload, PASSWORD) == DOCUMENT_TEXT


@pytest.mark.cryptography
def test_open_gives_back_the_document_one_entry_a_line_in_a_private_file(sealed_by_cli, tmp_path):
    output = write(tmp_path, "document.json", "an older file")
    output.chmod(0o644)
    with password_descriptor(PASSWORD.encode("utf-8")) as descriptor:
        outcome = run_cli("open", sealed_by_cli.path, "--password-fd", descriptor, "-o", output, pass_fds=(descriptor,))
    assert succeeded(outcome) == ""
    text = output.read_text(encoding="utf-8")
    assert text == OPENED
    assert json.loads(text) == DOCUMENT
    assert list(json.loads(text)) == list(DOCUMENT)
    assert stat.S_IMODE(output.stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["document.json"]


@pytest.mark.cryptography
def test_graph_creates_its_file_with_the_usual_mode(inputs, tmp_path):
    output = tmp_path / "graph.dot"
    succeeded(run_cli("graph", "doc.json", "-o", output, cwd=inputs))
    assert stat.S_IMODE(output.stat().st_mode) == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@pytest.mark.cryptography
@pytest.mark.parametrize(
    ("document", "expected"),
    [
        pytest.param(
            {"sub_prompt": {}, "exposed_outputs": [], "exposed_inputs": None},
            '{\n  "sub_prompt": {},\n  "exposed_outputs": [],\n  "exposed_inputs": null\n}\n',
            id="empty members and null stay on their key's line",
        ),
        pytest.param(
            {"z": 1.5, "sub_prompt": "text", "a": [[1, 2], {"k": []}], "m": {"b": {"c": [3]}, "a": True}},
            '{\n  "z": 1.5,\n  "sub_prompt": "text",\n  "a": [\n    [1, 2],\n    {"k": []}\n  ],\n'
            '  "m": {\n    "b": {"c": [3]},\n    "a": true\n  }\n}\n',
            id="any key order, scalars, nested values compact",
        ),
    ],
)
def test_open_writes_one_line_per_member_under_each_key(tmp_path, document, expected):
    path = write(tmp_path, "doc.json", json.dumps(document))
    output = succeeded(run_cli("open", path))
    assert output == expected
    decoded = json.loads(output)
    assert decoded == document
    assert list(decoded) == list(document)
    assert [list(value) for value in decoded.values() if isinstance(value, dict)] == [
        list(value) for value in document.values() if isinstance(value, dict)
    ]


@pytest.mark.cryptography
def test_open_keeps_non_ascii_text_and_escapes_what_a_terminal_would_act_on(tmp_path):
    texts = ["节点 ✓", "rtl\u202eoverride", "c1\x85next", "del\x7f", "lone\ud800", "tag\U000e0001", "nl\nesc\x1b"]
    document = {"sub_prompt": {text: {"class_type": text} for text in texts}}
    document["exposed_outputs"] = texts  # a text in an array's member line as well
    document["note"] = "".join(texts)  # and one text with every character on a key's line
    path = write(tmp_path, "hostile.json", json.dumps(document))
    output = succeeded(run_cli("open", path))
    assert json.loads(output) == document
    assert without_unsafe_characters(output)
    assert '"节点 ✓"' in output
    for escape in ("\\u202e", "\\u0085", "\\u007f", "\\ud800", "\\udb40\\udc01", "\\n", "\\u001b"):
        assert escape in output


# The tool's document text against JSONEncoder.encode of each member on its own, with and
# without the C encoder, in the tool's own interpreter.
_DOCUMENT_TEXT_CHECK = textwrap.dedent(
    """
    import json, json.encoder, sys
    if sys.argv[1] == "without":
        json.encoder.c_make_encoder = None
    from quorvel_cli.json_values import document_text
    members = [1.5, -0.0, 1e300, float("nan"), float("-inf"), 10**40, True, None, "节点 ✓", 'a"b\\\\c\\n', [], {},
               [[1, {"k": [2.5]}]]]
    document = {
        "sub_prompt": {"1": {"class_type": "节点", "inputs": {"x": [1, 2], "y": 0.1}}, "2": {}, "": members},
        "exposed_outputs": members,
        "keys": {1: "int key", 2.5: "float key", True: "bool key", None: "null key"},
        "plain": "text",
        "empty": {},
    }
    encode = json.JSONEncoder(ensure_ascii=False).encode
    def member_lines(value):
        if isinstance(value, dict) and value:
            return "{\\n" + ",\\n".join(f"    {encode(k)}: {encode(v)}" for k, v in value.items()) + "\\n  }"
        if isinstance(value, list) and value:
            return "[\\n" + ",\\n".join(f"    {encode(v)}" for v in value) + "\\n  ]"
        return encode(value)
    expected = "{\\n" + ",\\n".join(f"  {encode(k)}: {member_lines(v)}" for k, v in document.items()) + "\\n}"
    assert document_text(document) == expected, (document_text(document), expected)
    assert document_text({}) == "{}"
    try:
        document_text({"sub_prompt": {"1": object()}})
    except TypeError as error:
        assert "is not JSON serializable" in str(error), error
    else:
        raise AssertionError("an object was encoded")
    print("same")
    """
)


@pytest.mark.cryptography
@pytest.mark.parametrize("c_encoder", ["with", "without"])
def test_open_text_is_what_encoding_each_member_on_its_own_gives(c_encoder):
    environment = subprocess_env(PYTHONPATH=CLI_PYTHONPATH, LC_ALL="C.UTF-8")
    result = subprocess.run(
        [sys.executable, "-c", _DOCUMENT_TEXT_CHECK, c_encoder],
        env=environment,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "same\n", "")


# --- password sources -----------------------------------------------------------------------


@pytest.mark.cryptography
@pytest.mark.parametrize(
    "source, given, password",
    [
        ("fd", b"pw\n", "pw"),
        ("fd", b"pw\r\n", "pw"),
        ("fd", b"pw", "pw"),
        ("file", b"pw\n\n", "pw\n"),
        ("file", b"pw\r\n\r\n", "pw\r\n"),
        ("file", b"pw\r", "pw\r"),
        ("file", b" pw \t\n", " pw \t"),
        ("file", "密码 ✓\n".encode(), "密码 ✓"),
        ("env", b"pw\n", "pw\n"),
        ("env", "密码 ✓".encode(), "密码 ✓"),
    ],
)
def test_each_password_source_gives_the_exact_password(tmp_path, source, given, password):
    sealed = write(tmp_path, "sealed.json", json.dumps(seal_layout3(DOCUMENT_TEXT, password).payload))
    if source == "fd":
        with password_descriptor(given) as descriptor:
            outcome = run_cli("open", sealed, "--password-fd", descriptor, pass_fds=(descriptor,))
    elif source == "file":
        outcome = run_cli("open", sealed, "--password-file", write(tmp_path, "pw", given))
    else:
        outcome = run_cli("open", sealed, "--password-env", "BLACK_BOX_PW", env={"BLACK_BOX_PW": os.fsdecode(given)})
    assert json.loads(succeeded(outcome)) == DOCUMENT


@pytest.mark.cryptography
@pytest.mark.parametrize("source", ["fd", "file", "env"])
def test_a_password_that_is_not_utf8_is_refused(inputs, source):
    given = b"pw\xff\n"
    if source == "fd":
        with password_descriptor(given) as descriptor:
            outcome = run_cli("open", "sealed.json", "--password-fd", descriptor, pass_fds=(descriptor,), cwd=inputs)
        what = f"the password from file descriptor {descriptor}"
    elif source == "file":
        write(inputs, "latin1.txt", given)
        outcome = run_cli("open", "sealed.json", "--password-file", "latin1.txt", cwd=inputs)
        what = "the password file latin1.txt"
    else:
        outcome = run_cli("open", "sealed.json", "--password-env", "PW", env={"PW": os.fsdecode(given)}, cwd=inputs)
        what = "the environment variable PW"
    refused(outcome, 1, f"{what} is not UTF-8 text (byte 2: invalid start byte)")


# --- info -----------------------------------------------------------------------------------


@pytest.mark.cryptography
def test_info_on_a_layout_3_payload_needs_no_password(sealed_by_cli):
    sizes = {"key_wrap.salt": 16, "key_wrap.nonce": 12, "key_wrap.ciphertext": 48, "payload.nonce": 12}
    sizes["payload.ciphertext"] = DOCUMENT_SIZE + 16
    assert succeeded(run_cli("info", sealed_by_cli.path)).splitlines() == [
        "sealed payload, layout 3 (version 3)",
        'cipher: "AES-256-GCM"',
        'key wrap: "PBKDF2-SHA256+AES-256-GCM"',
        "PBKDF2 iterations: 200000",
        "fields:",
        *(f"  {path:<19}  {size} bytes" for path, size in sizes.items()),
        CONTENTS_SEALED,
    ]
    assert json.loads(succeeded(run_cli("info", sealed_by_cli.path, "--json"))) == {
        "sealed": True,
        "layout": 3,
        "version": 3,
        "version_recorded": True,
        "cipher": "AES-256-GCM",
        "key_wrap_method": "PBKDF2-SHA256+AES-256-GCM",
        "iterations": 200000,
        "iterations_recorded": True,
        "iterations_above_cap": False,
        "fields": sizes,
        "document": None,
        "warnings": [],
    }


@pytest.mark.cryptography
@pytest.mark.parametrize(
    "version, shown",
    [(None, "no version: counts as 2"), (2, "version 2"), ("1", "version 1")],
)
def test_info_on_an_earlier_layout_payload(tmp_path, version, shown):
    payload = seal_legacy(DOCUMENT_TEXT, PASSWORD, iterations=1500, salt_length=20).payload
    if version is not None:
        payload["version"] = version
    path = write(tmp_path, "legacy.json", json.dumps(payload))
    sizes = {"salt": 20, "nonce": 12, "ciphertext": DOCUMENT_SIZE + 16}
    assert succeeded(run_cli("info", path)).splitlines() == [
        f"sealed payload, earlier layout ({shown})",
        "cipher: AES-256-GCM (the earlier layout records none)",
        "key wrap: none (the password key encrypts the text itself)",
        "PBKDF2 iterations: 1500",
        "fields:",
        *(f"  {path:<10}  {size} bytes" for path, size in sizes.items()),
        CONTENTS_SEALED,
    ]
    # With a password, the contents are counted too.
    report = json.loads(succeeded(run_cli("info", path, "--json", "--password-env", "PW", env={"PW": PASSWORD})))
    assert report == {
        "sealed": True,
        "layout": 2,
        "version": 2 if version is None else int(version),
        "version_recorded": version is not None,
        "cipher": "AES-256-GCM",
        "key_wrap_method": None,
        "iterations": 1500,
        "iterations_recorded": True,
        "iterations_above_cap": False,
        "fields": sizes,
        "document": PLAIN_SUMMARY,
        "warnings": [],
    }


@pytest.mark.cryptography
def test_info_on_plain_text_counts_what_the_document_holds(inputs):
    assert succeeded(run_cli("info", "doc.json", cwd=inputs)).splitlines() == ["plain subgraph text", *PLAIN_LINES]
    report = json.loads(succeeded(run_cli("info", "doc.json", "--json", cwd=inputs)))
    assert report == {"sealed": False, "document": PLAIN_SUMMARY, "warnings": []}


@pytest.mark.cryptography
def test_info_with_a_password_counts_a_layout_3_payload(inputs):
    lines = succeeded(run_cli("info", "sealed.json", "--password-file", "pw.txt", cwd=inputs)).splitlines()
    assert lines[0] == "sealed payload, layout 3 (version 3)"
    assert lines[-len(PLAIN_LINES) :] == PLAIN_LINES


@pytest.mark.cryptography
def test_info_reports_parts_of_the_wrong_kind(tmp_path):
    document = {"sub_prompt": {"1": {"class_type": 7}, "2": "not an entry", "3": {}}, "exposed_inputs": {"a": 1}}
    path = write(tmp_path, "odd.json", json.dumps(document))
    assert succeeded(run_cli("info", path)).splitlines() == [
        "plain subgraph text",
        "nodes: 3",
        "exposed inputs: unknown",
        "exposed outputs: 0",
        "class types:",
        "      1  7",
        "      1  (none)",
        "node entries that are not objects: 1",
        'warning: "exposed_inputs" is an object, not an array',
    ]


# Payloads whose "encrypted" and "version" vary: (changes, what info says: sealed and layout).
# Every one also has a "sub_prompt", so that a text the module takes as plain parses as plain.
CLASSIFIED = [
    ({}, (True, 2)),
    ({"version": 2.9}, (True, 2)),
    ({"version": "2"}, (True, 2)),
    ({"version": False}, (True, 2)),
    ({"version": -1}, (True, 2)),
    ({"version": 3}, (True, 3)),
    ({"version": "3"}, (True, 3)),
    ({"version": 3.5}, (True, 3)),
    ({"version": " 10 "}, (True, 3)),
    ({"version": "x"}, (True, None)),
    ({"version": None}, (True, None)),
    ({"encrypted": 1}, (False, None)),
    ({"encrypted": "true"}, (False, None)),
    ({"encrypted": False}, (False, None)),
]


def module_classification(runtime, text):
    """(sealed, layout) as the module itself shows them: an earlier-layout payload opens with
    the password; the layout-3 route finds no "key_wrap" salt; an unconvertible "version"
    fails its conversion; plain text comes back as it is."""
    try:
        document = runtime.materialize_payload(text, PASSWORD)
    except KeyError as error:
        assert error.args == ("salt",)
        return True, 3
    except (TypeError, ValueError) as error:
        assert "int()" in str(error)
        return True, None
    return ("salt" not in document), (2 if "salt" not in document else None)


@pytest.fixture(scope="module")
def classified(tmp_path_factory):
    """The texts of CLASSIFIED, each with what `info --json` said of it."""
    folder = tmp_path_factory.mktemp("classified")
    legacy = seal_legacy(DOCUMENT_TEXT, PASSWORD).payload
    texts = [json.dumps(dict(legacy, sub_prompt={}, **changes)) for changes, _ in CLASSIFIED]
    paths = [write(folder, f"payload{n}.json", text) for n, text in enumerate(texts)]
    return list(zip(texts, run_all([(("info", path, "--json"), {}) for path in paths]), strict=True))


@pytest.mark.cryptography
@pytest.mark.parametrize("case", range(len(CLASSIFIED)), ids=lambda n: repr(CLASSIFIED[n][0]))
def test_info_classifies_a_text_exactly_as_the_module_does(runtime, classified, case):
    expected = CLASSIFIED[case][1]
    text, outcome = classified[case]
    assert module_classification(runtime, text) == expected
    report = json.loads(succeeded(outcome))
    assert (report["sealed"], report.get("layout")) == expected


@pytest.mark.cryptography
@pytest.mark.parametrize(
    "layout, iterations, flagged",
    [
        (3, 10_000_000, False),
        (3, 10_000_001, True),
        (3, "10000001", True),
        (3, 2**31, True),
        (2, 2**40, True),
        (2, 200_000, False),
    ],
)
def test_info_flags_an_iteration_count_above_the_cap(tmp_path, layout, iterations, flagged):
    if layout == 3:
        payload = seal_layout3(DOCUMENT_TEXT, PASSWORD).payload
        payload["key_wrap"]["iterations"] = iterations
    else:
        payload = dict(seal_legacy(DOCUMENT_TEXT, PASSWORD).payload, iterations=iterations)
    path = write(tmp_path, "payload.json", json.dumps(payload))
    count = int(iterations)
    report = json.loads(succeeded(run_cli("info", path, "--json")))
    assert (report["iterations"], report["iterations_above_cap"]) == (count, flagged)
    warning = (
        f"the PBKDF2 iteration count {count} is above the cap of 10000000 that the module allows "
        "a stored payload: the module refuses to open it"
    )
    assert report["warnings"] == ([warning] if flagged else [])
    if flagged and layout == 3:
        lines = succeeded(run_cli("info", path)).splitlines()
        assert f"PBKDF2 iterations: {count} (above the cap of 10000000)" in lines
        assert lines[-1] == f"warning: {warning}"


HOSTILE_TEXTS = [
    "\x1b[2Jcleared",
    "a\u202eb",
    "lone\ud800",
    "tab\there\nline",
    'back\\slash"quote',
    "c1\x85next\x9b",
    "zero\u200bwidth\u2028sep",
    "普通 ✓",
]


@pytest.mark.cryptography
def test_info_escapes_control_characters_from_the_input(tmp_path):
    document = {"sub_prompt": {str(n): {"class_type": text} for n, text in enumerate(HOSTILE_TEXTS)}}
    path = write(tmp_path, "hostile.json", json.dumps(document))
    text = succeeded(run_cli("info", path))
    assert without_unsafe_characters(text)
    shown = [re.fullmatch(r" +1  (.*)", line).group(1) for line in text.splitlines()[5:]]
    assert [ast.literal_eval(line) for line in shown] == HOSTILE_TEXTS
    assert '"\\x1b[2Jcleared"' in shown and '"back\\\\slash\\"quote"' in shown
    output = succeeded(run_cli("info", path, "--json"))
    assert without_unsafe_characters(output)
    assert [item["class_type"] for item in json.loads(output)["document"]["class_types"]] == HOSTILE_TEXTS


# --- graph ----------------------------------------------------------------------------------


def identities(graph):
    """What each DOT node stands for, read from its label: ("node", id, class type),
    ("input", name, type) or ("output", position); and whether it is drawn dashed."""
    found = {}
    for name, attributes in graph.nodes.items():
        lines = [unescaped(line) for line in label_lines(attributes["label"])]
        shape = attributes.get("shape")
        if shape == "invhouse":
            assert lines[0].startswith("in: ")
            found[name] = ("input", lines[0][4:], lines[1])
        elif shape == "house":
            found[name] = ("output", lines[0])
        else:
            assert shape is None and len(lines) == 2
            found[name] = ("node", lines[0], lines[1])
        if attributes.get("style") == "dashed":
            found[name] += ("dashed",)
    return found


def drawn_edges(graph):
    nodes = identities(graph)
    edges = []
    for tail, head, attributes in graph.edges:
        label = attributes.get("label")
        edges.append((nodes[tail], nodes[head], None if label is None else unescaped(label_lines(label)[0])))
    return sorted(edges, key=repr)


@pytest.mark.cryptography
def test_graph_draws_nodes_links_and_the_boundary(inputs):
    graph = parse(succeeded(run_cli("graph", "doc.json", cwd=inputs)))
    assert graph.defaults == {"node": {"shape": "box"}}
    picture, load = ("input", "picture", "IMAGE"), ("node", "1", "LoadImage")
    blur_2, blur_3 = ("node", "2", "模糊"), ("node", "3", "模糊")
    assert sorted(identities(graph).values(), key=repr) == sorted(
        [picture, load, blur_2, blur_3, ("output", "out_0"), ("output", "out_1")], key=repr
    )
    assert drawn_edges(graph) == sorted(
        [
            (picture, load, None),
            (load, blur_2, "0"),
            (blur_2, blur_3, "0"),
            (load, blur_3, "1"),
            (blur_3, ("output", "out_0"), "0"),
            (blur_2, ("output", "out_1"), "0"),
        ],
        key=repr,
    )


HOSTILE_IDS = [
    'quote"d',
    "back\\slash\\",
    "new\nline",
    "ctl\x1b[31m\x07",
    "}{;->//#[]=,",
    "节点 ✓ \U0001f642",
    "\\N\\G\\l\\n",
    "",
    " ",
    "node:1",
    "input:0",
    "rtl\u202e\ud800",
]
HOSTILE_DOCUMENT = {
    "sub_prompt": {
        node_id: {
            "class_type": f'{node_id}"]; evil [label="x',
            # each node links to the one before it; the first to a node that does not exist
            "inputs": {"in": [HOSTILE_IDS[n - 1] if n else 'ghost\n"', n if n % 2 else f'{n}"\\']},
        }
        for n, node_id in enumerate(HOSTILE_IDS)
    },
    "exposed_inputs": [{"name": 'in"put\n{', "type": "\\IMAGE\x00"}],
    "exposed_outputs": [{"source": [HOSTILE_IDS[-1], 0]}, {"source": "not a link"}],
}
HOSTILE_DOCUMENT["sub_prompt"]["1"] = {
    "class_type": "x",
    "inputs": {"a": {"$external_input": 'in"put\n{'}, "b": {"$external_input": "nobody\x1b"}},
}


@pytest.mark.cryptography
def test_graph_with_hostile_ids_and_labels_still_parses_and_reads_back(tmp_path):
    path = write(tmp_path, "hostile.json", json.dumps(HOSTILE_DOCUMENT))
    text = succeeded(run_cli("graph", path))
    assert without_unsafe_characters(text)
    graph = parse(text)
    nodes = {("node", node_id, entry["class_type"]) for node_id, entry in HOSTILE_DOCUMENT["sub_prompt"].items()}
    picture = ("input", 'in"put\n{', "\\IMAGE\x00")
    ghost, nobody = (
        ("node", 'ghost\n"', "(not in the sub-prompt)", "dashed"),
        ("input", "nobody\x1b", "(not exposed)", "dashed"),
    )
    assert sorted(identities(graph).values(), key=repr) == sorted(
        [*nodes, picture, ghost, nobody, ("output", "out_0"), ("output", "out_1")], key=repr
    )
    by_id = {identity[1]: identity for identity in nodes}
    expected = [
        (picture, by_id["1"], None),
        (nobody, by_id["1"], None),
        (by_id[HOSTILE_IDS[-1]], ("output", "out_0"), "0"),
    ]
    for n, node_id in enumerate(HOSTILE_IDS):
        source = by_id[HOSTILE_IDS[n - 1]] if n else ghost
        expected.append((source, by_id[node_id], str(n) if n % 2 else json.dumps(f'{n}"\\', ensure_ascii=False)))
    assert drawn_edges(graph) == sorted(expected, key=repr)


@pytest.fixture
def hostile_graph(tmp_path):
    path = write(tmp_path, "hostile.json", json.dumps(HOSTILE_DOCUMENT))
    return path, succeeded(run_cli("graph", path))


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_graphviz_reads_the_hostile_graph_as_the_reader_does(hostile_graph, tmp_path):
    path, text = hostile_graph
    read = json.loads(subprocess.run(["dot", "-Tjson0"], input=text.encode(), capture_output=True, check=True).stdout)
    graph = parse(text)
    assert {obj["name"]: obj["label"] for obj in read["objects"]} == {
        name: a["label"] for name, a in graph.nodes.items()
    }
    names = [obj["name"] for obj in read["objects"]]
    # Graphviz gives an edge without a label the empty one.
    assert sorted((names[e["tail"]], names[e["head"]], e.get("label") or None) for e in read["edges"]) == sorted(
        (tail, head, attributes.get("label")) for tail, head, attributes in graph.edges
    )
    output = tmp_path / "hostile.svg"
    succeeded(run_cli("graph", path, "--svg", "-o", output))
    svg = ElementTree.parse(output).getroot()
    assert svg.tag == "{http://www.w3.org/2000/svg}svg"


def fake_dot(folder, script):
    program = folder / "dot"
    program.write_text("#!/bin/sh\n" + script)
    program.chmod(0o755)
    return folder


@pytest.mark.cryptography
def test_svg_goes_through_the_dot_program(inputs, tmp_path):
    folder = fake_dot(tmp_path, 'echo "<svg args=\'$*\'>"; /bin/cat; echo "</svg>"\n')
    dot_text = succeeded(run_cli("graph", "doc.json", cwd=inputs))
    output = succeeded(run_cli("graph", "doc.json", "--svg", cwd=inputs, env={"PATH": str(folder)}))
    assert output == f"<svg args='-Tsvg'>\n{dot_text}</svg>\n"


# --- refusals -------------------------------------------------------------------------------

SEALED_NO_TERMINAL = f"is sealed and needs a password, and there is no terminal to ask on: {NO_TERMINAL_HINT}"
NO_PASSWORD_OPTION = (
    "there is no {} option: a password on the command line shows in the process list and the shell "
    "history; type it when asked, or give it with --password-fd, --password-file or --password-env"
)
EXCESSIVE_COUNT = "PBKDF2 迭代次数超出上限: {} (the payload asks for more PBKDF2 iterations than the module allows)"
MISSING_SUB_PROMPT = 'subgraph_json 缺少 sub_prompt (not a subgraph document: the key "sub_prompt" is missing)'

REFUSALS = [
    # the command line: status 2
    ([], 2, "the following arguments are required: VERB (see: quorvel --help)"),
    (["open"], 2, "the following arguments are required: FILE (see: quorvel open --help)"),
    (["open", "doc.json", "--password=hunter2"], 2, NO_PASSWORD_OPTION.format("--password")),
    (["open", "doc.json", "--password", "hunter2"], 2, NO_PASSWORD_OPTION.format("--password")),
    (["seal", "doc.json", "--passwd=hunter2"], 2, NO_PASSWORD_OPTION.format("--passwd")),
    (["info", "--password", "hunter2", "doc.json"], 2, NO_PASSWORD_OPTION.format("--password")),
    (
        ["open", "doc.json", "--password-fd", "3", "--password-env", "X"],
        2,
        "argument --password-env: not allowed with argument --password-fd (see: quorvel open --help)",
    ),
    (
        ["open", "doc.json", "--password-fd", "-1"],
        2,
        "argument --password-fd: not a file descriptor number: '-1' (see: quorvel open --help)",
    ),
    (["seal", "-", "--password-fd", "0"], 2, "standard input cannot carry both the input text and the password"),
    (["info", "doc.json", "-o", "x"], 2, "unrecognized arguments: -o x (see: quorvel --help)"),
    # the input: status 1
    (["open", "missing.json"], 1, "cannot read missing.json: No such file or directory"),
    (["open", "bad\x1bname\u202e.json"], 1, "cannot read bad\\x1bname\\u202e.json: No such file or directory"),
    (["info", "empty_path"], 1, "cannot read empty_path: Is a directory"),
    (["open", "not_utf8.json"], 1, "not_utf8.json is not UTF-8 text (byte 2: invalid start byte)"),
    (["open", "broken.json"], 1, "broken.json: not valid JSON: Expecting value at line 3, column 11"),
    (["seal", "broken.json"], 1, "broken.json: not valid JSON: Expecting value at line 3, column 11"),
    (["info", "blank.json"], 1, "blank.json: not valid JSON: Expecting value at line 2, column 3"),
    (["seal", "blank.json"], 1, "blank.json: subgraph_json 为空 (the subgraph text is empty)"),
    (["open", "no_sub_prompt.json"], 1, f"no_sub_prompt.json: {MISSING_SUB_PROMPT}"),
    (["seal", "no_sub_prompt.json"], 1, f"no_sub_prompt.json: {MISSING_SUB_PROMPT}"),
    (["info", "no_sub_prompt.json"], 1, f"no_sub_prompt.json: {MISSING_SUB_PROMPT}"),
    (["graph", "no_sub_prompt.json"], 1, f"no_sub_prompt.json: {MISSING_SUB_PROMPT}"),
    (
        ["open", "array.json"],
        1,
        "array.json: subgraph_json 缺少 sub_prompt (not a subgraph document: the text is an array, not an object)",
    ),
    (["seal", "number.json"], 1, "number.json: not a subgraph document: the text is a number, not an object"),
    (
        ["seal", "already_sealed.json", "--password-file", "pw.txt"],
        1,
        'already_sealed.json: already sealed: its "encrypted" is true, so it is read as a sealed payload',
    ),
    # passwords
    (
        ["open", "sealed.json", "--password-file", "wrong.txt"],
        1,
        f"sealed.json: {WRONG_PASSWORD} (wrong password or damaged data)",
    ),
    (
        ["open", "sealed.json", "--password-file", "empty.txt"],
        1,
        f"sealed.json: {PASSWORD_REQUIRED} (the text is sealed: a password is needed)",
    ),
    (["seal", "doc.json", "--password-file", "empty.txt"], 1, "密码不能为空 (the password must not be empty)"),
    (["open", "sealed.json"], 1, f"sealed.json {SEALED_NO_TERMINAL}"),
    (["graph", "sealed.json"], 1, f"sealed.json {SEALED_NO_TERMINAL}"),
    (["seal", "doc.json"], 1, f"sealing needs a password, and there is no terminal to ask on: {NO_TERMINAL_HINT}"),
    (["open", "sealed.json", "--password-env", "UNSET_PW"], 1, "the environment variable UNSET_PW is not set"),
    (
        ["open", "sealed.json", "--password-file", "missing.txt"],
        1,
        "cannot read the password file missing.txt: No such file or directory",
    ),
    (
        ["open", "sealed.json", "--password-fd", "9"],
        1,
        "cannot read the password from file descriptor 9: Bad file descriptor",
    ),
    # sealed payloads that do not open
    (
        ["open", "damaged.json", "--password-file", "pw.txt"],
        1,
        "damaged.json: damaged data: the payload section fails its authentication check (InvalidTag)",
    ),
    (
        ["open", "no_salt.json", "--password-file", "pw.txt"],
        1,
        "no_salt.json: the sealed payload's key_wrap.salt is missing (KeyError: 'salt')",
    ),
    (
        ["graph", "legacy_bad_nonce.json", "--password-file", "pw.txt"],
        1,
        "legacy_bad_nonce.json: the sealed payload's nonce is not valid Base64 (Incorrect padding)",
    ),
    (
        ["open", "holds_no_document.json", "--password-file", "pw.txt"],
        1,
        f"holds_no_document.json: the sealed payload opens, but what it holds is refused: {MISSING_SUB_PROMPT}",
    ),
    # a count above the module's cap: refused before any password is asked for, at once,
    # unless a fault the module meets first comes before it
    (["open", "huge_count.json"], 1, f"huge_count.json: {EXCESSIVE_COUNT.format(2**31 - 1)}"),
    (
        ["graph", "huge_count_legacy.json", "--password-file", "pw.txt"],
        1,
        f"huge_count_legacy.json: {EXCESSIVE_COUNT.format(10000001)}",
    ),
    (
        ["open", "huge_count_bad_salt.json", "--password-file", "pw.txt"],
        1,
        "huge_count_bad_salt.json: the sealed payload's key_wrap.salt is not valid Base64 (Incorrect padding)",
    ),
    # drawing
    (
        ["graph", "doc.json", "--svg"],
        1,
        "--svg needs Graphviz's dot program, which is not installed (or not on PATH): "
        "install Graphviz, or leave out --svg to get the DOT text",
    ),
]


@pytest.fixture(scope="module")
def refusal_outcomes(inputs):
    # PATH leads nowhere: --svg finds no dot program; the tool needs none otherwise.
    keywords = {"cwd": inputs, "env": {"PATH": str(inputs / "empty_path")}}
    return run_all([(args, keywords) for args, _, _ in REFUSALS])


@pytest.mark.cryptography
@pytest.mark.parametrize("case", range(len(REFUSALS)), ids=lambda n: " ".join(REFUSALS[n][0])[:50])
def test_every_refusal_is_one_line_with_its_status(refusal_outcomes, case):
    _, status, line = REFUSALS[case]
    refused(refusal_outcomes[case], status, line)
    assert "hunter2" not in refusal_outcomes[case].stderr


def test_an_unknown_verb_is_a_usage_error(inputs):
    outcome = run_cli("frob", cwd=inputs)
    assert (outcome.status, outcome.stdout) == (2, "")
    assert outcome.stderr.startswith("quorvel: argument VERB: invalid choice: 'frob'")
    assert outcome.stderr.count("\n") == 1


@pytest.mark.cryptography
def test_a_failing_dot_program_is_reported(inputs, tmp_path):
    folder = fake_dot(tmp_path, "echo 'Error: out of ink' >&2; echo partial; exit 3\n")
    refused(
        run_cli("graph", "doc.json", "--svg", cwd=inputs, env={"PATH": str(folder)}),
        1,
        "dot failed (status 3): Error: out of ink",
    )


@pytest.mark.cryptography
def test_debug_shows_the_traceback(inputs):
    outcome = run_cli("--debug", "open", "damaged.json", "--password-file", "pw.txt", cwd=inputs)
    assert (outcome.status, outcome.stdout) == (1, "")
    assert "Traceback (most recent call last)" in outcome.stderr and "InvalidTag" in outcome.stderr
    assert outcome.stderr.splitlines()[-1] == (
        "quorvel: damaged.json: damaged data: the payload section fails its authentication check (InvalidTag)"
    )


FAILING_WITH_OUTPUT = [
    ["seal", "no_sub_prompt.json", "--password-file", "pw.txt"],
    ["seal", "doc.json", "--password-file", "empty.txt"],
    ["open", "sealed.json", "--password-file", "wrong.txt"],
    ["open", "damaged.json", "--password-file", "pw.txt"],
    ["graph", "doc.json", "--svg"],
]


@pytest.mark.cryptography
@pytest.mark.parametrize("args", FAILING_WITH_OUTPUT, ids=lambda args: " ".join(args[:2]))
def test_a_failed_run_writes_no_output_and_keeps_an_existing_one(inputs, tmp_path, args):
    environment = {"PATH": str(inputs / "empty_path")}
    absent = tmp_path / "absent" / "out.json"
    absent.parent.mkdir()
    assert run_cli(*args, "-o", absent, cwd=inputs, env=environment).status == 1
    assert list(absent.parent.iterdir()) == []
    existing = write(tmp_path, "out.json", "keep me")
    assert run_cli(*args, "-o", existing, cwd=inputs, env=environment).status == 1
    assert existing.read_text() == "keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["absent", "out.json"]


@pytest.mark.cryptography
def test_an_output_that_cannot_be_written_is_refused(inputs, tmp_path):
    refused(
        run_cli("graph", "doc.json", "-o", tmp_path / "no" / "such" / "folder.dot", cwd=inputs),
        1,
        f"cannot write {tmp_path / 'no' / 'such' / 'folder.dot'}: No such file or directory",
    )


@pytest.mark.parametrize("verb", ["seal", "open", "info", "graph"])
def test_help_of_each_verb_shows_an_example(verb):
    text = succeeded(run_cli(verb, "--help"))
    assert text.startswith(f"usage: quorvel {verb} ")
    assert f"\nexamples:\n  quorvel {verb} " in text


# --- the terminal ---------------------------------------------------------------------------


def _read_until(master, wanted, deadline):
    seen = b""
    while wanted not in seen:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([master], [], [], remaining)[0]:
            raise AssertionError(f"the terminal never showed {wanted!r}; it showed {seen!r}")
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the tool closed the terminal
            chunk = b""
        if not chunk:
            raise AssertionError(f"the terminal closed before {wanted!r}; it showed {seen!r}")
        seen += chunk
    return seen


def _drain(master):
    seen = b""
    while select.select([master], [], [], 0.2)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def run_on_terminal(*args, answers, cwd=None, timeout=60):
    """The tool with a pseudo-terminal as its controlling terminal (standard streams elsewhere);
    each (prompt, answer) pair: wait for the prompt, then type the answer. Returns the Outcome
    and everything the terminal showed."""
    master, slave = os.openpty()

    def take_the_terminal():  # runs in the child, after it started a new session
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    try:
        process = subprocess.Popen(
            [*CLI_COMMAND, *map(str, args)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=subprocess_env(PYTHONPATH=CLI_PYTHONPATH, LC_ALL="C.UTF-8"),
            cwd=cwd,
            start_new_session=True,
            pass_fds=(slave,),
            preexec_fn=take_the_terminal,
        )
        os.close(slave)
        slave = None
        deadline = time.monotonic() + timeout
        shown = b""
        try:
            for prompt, answer in answers:
                shown += _read_until(master, prompt.encode(), deadline)
                os.write(master, answer.encode("utf-8") + b"\n")
            stdout, stderr = process.communicate(timeout=timeout)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        shown += _drain(master)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    _check_not_stopped_by_sanitizer(process.returncode, stderr)
    return Outcome(process.returncode, stdout.decode("utf-8"), stderr.decode("utf-8")), shown.decode("utf-8")


PROMPTS = ("Password: ", "Repeat the password: ")


@pytest.mark.cryptography
def test_seal_asks_twice_on_the_terminal_without_echo(inputs, tmp_path):
    output = tmp_path / "sealed.json"
    typed = "终端 secret"
    outcome, shown = run_on_terminal(
        "seal", "doc.json", "-o", output, answers=zip(PROMPTS, [typed, typed], strict=True), cwd=inputs
    )
    assert succeeded(outcome) == ""
    assert typed not in shown and "secret" not in shown
    assert shown.replace("\r", "") == "Password: \nRepeat the password: \n"
    assert open_layout3(json.loads(output.read_text()), typed) == DOCUMENT_TEXT


@pytest.mark.cryptography
def test_seal_refuses_two_different_passwords(inputs, tmp_path):
    output = tmp_path / "sealed.json"
    outcome, shown = run_on_terminal(
        "seal",
        "doc.json",
        "-o",
        output,
        answers=zip(PROMPTS, ["first secret", "second secret"], strict=True),
        cwd=inputs,
    )
    refused(outcome, 1, "the two passwords typed differ")
    assert "secret" not in shown
    assert not output.exists()


@pytest.mark.cryptography
def test_open_asks_once_on_the_terminal(inputs):
    outcome, shown = run_on_terminal("open", "sealed.json", answers=[(PROMPTS[0], PASSWORD)], cwd=inputs)
    assert json.loads(succeeded(outcome)) == DOCUMENT
    assert shown.replace("\r", "") == "Password: \n"


@pytest.mark.cryptography
def test_info_never_asks_on_the_terminal(inputs):
    outcome, shown = run_on_terminal("info", "sealed.json", answers=[], cwd=inputs)
    assert succeeded(outcome).splitlines()[-1] == CONTENTS_SEALED
    assert shown == ""


# --- running from a checkout ----------------------------------------------------------------


@pytest.mark.cryptography
@pytest.mark.skipif(INSTALLED, reason="runs the checkout's own build; the other tests run the installed console script")
def test_scripts_quorvel_runs_the_tool_against_the_release_build(inputs):
    build = "py310" if sys.version_info[:2] == (3, 10) else "py311"
    if not list((ROOT / "build" / "release" / build).glob("quorvel.*")):
        pytest.skip("no release build to run against (scripts/quorvel would build it)")
    result = subprocess.run(
        [str(ROOT / "scripts" / "quorvel"), "info", "doc.json", "--json"],
        capture_output=True,
        cwd=inputs,
        env=subprocess_env(QUORVEL_PYTHON=sys.executable),
        timeout=60,
        start_new_session=True,
    )
    _check_not_stopped_by_sanitizer(result.returncode, result.stderr)
    assert (result.returncode, result.stderr) == (0, b"")
    assert json.loads(result.stdout)["document"] == PLAIN_SUMMARY
