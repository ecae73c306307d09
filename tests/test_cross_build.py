"""A payload sealed by one build opens in the other: the other build runs in a subprocess of
its own interpreter, found beside this one (.venvs/ and build/<variant>/ of the repository, or,
for an installed module, the venv beside this one that scripts/test installed the other
build's wheel into)."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import BUILD, BUILD_DIR, INSTALLED, ROOT
from payloads import open_layout3

pytestmark = [pytest.mark.both, pytest.mark.cryptography]

OTHER = {"full": ("py310", "py310", "py310"), "py310": ("py311", "py311", "full")}
# this build -> (venv of the other interpreter, folder of the other module, the other build)
OTHER_VENV, OTHER_TAG, OTHER_BUILD = OTHER[BUILD]

DOCUMENT = {"sub_prompt": {"1": {"class_type": "节点", "inputs": {"text": "黑盒 ✓"}}}, "exposed_outputs": []}
DOCUMENT_TEXT = json.dumps(DOCUMENT, ensure_ascii=False)
PASSWORD = "密码 pw"

REPORT = """
    import json, sys, quorvel
    report = {"build": "full" if hasattr(quorvel, "CORE_API_VERSION") else "py310",
              "interpreter": "%d.%d" % sys.version_info[:2]}
"""


@pytest.fixture(scope="module")
def other_build():
    if INSTALLED:
        # Its own venv holds the module: nothing goes on its path.
        python = Path(sys.prefix).parent / OTHER_VENV / "bin" / "python"
        if not python.exists():
            pytest.skip(f"the other build's venv {python.parent.parent} is absent")
        env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    else:
        python = ROOT / ".venvs" / OTHER_VENV / "bin" / "python"
        module_dir = BUILD_DIR.parent / OTHER_TAG
        if not python.exists():
            pytest.skip(f"the other build's interpreter {python} is absent")
        if not any(module_dir.glob("quorvel*.so")):
            pytest.skip(f"the other build is not built in {module_dir}")
        env = dict(os.environ, PYTHONPATH=str(module_dir))

    def run(code, stdin=""):
        result = subprocess.run(
            [str(python), "-c", textwrap.dedent(REPORT) + textwrap.dedent(code)],
            input=stdin,
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        # The subprocess really ran the other build, not this one.
        assert report.pop("build") == OTHER_BUILD
        assert report.pop("interpreter") != "%d.%d" % sys.version_info[:2]
        return report

    return run


def test_sealed_here_opens_in_the_other_build(quorvel, other_build):
    sealed = quorvel.encrypt_subgraph_json(DOCUMENT_TEXT, PASSWORD)
    stored = json.dumps(sealed)
    report = other_build(
        """
        request = json.load(sys.stdin)
        payload = json.loads(request["stored"])
        report["opened"] = quorvel.decrypt_subgraph_json(payload, request["password"])
        report["document"] = quorvel.BlackBoxRuntime.materialize_payload(request["stored"], request["password"])
        print(json.dumps(report))
        """,
        json.dumps({"stored": stored, "password": PASSWORD}),
    )
    assert report == {"opened": DOCUMENT_TEXT, "document": DOCUMENT}


def test_sealed_in_the_other_build_opens_here(quorvel, other_build):
    report = other_build(
        """
        request = json.load(sys.stdin)
        report["stored"] = json.dumps(quorvel.encrypt_subgraph_json(request["text"], request["password"]))
        print(json.dumps(report))
        """,
        json.dumps({"text": DOCUMENT_TEXT, "password": PASSWORD}),
    )
    payload = json.loads(report["stored"])
    assert list(payload) == ["version", "encrypted", "cipher", "key_wrap", "payload"]
    assert open_layout3(payload, PASSWORD) == DOCUMENT_TEXT
    assert quorvel.decrypt_subgraph_json(payload, PASSWORD) == DOCUMENT_TEXT
    assert quorvel.BlackBoxRuntime.materialize_payload(report["stored"], PASSWORD) == DOCUMENT
