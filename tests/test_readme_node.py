"""The README's black-box node as a node-pack author meets it: its code block, taken from the
README itself and run, registered with the stand-in host, in graphs the host validates and runs;
the box gives what the same nodes give run inline, on both roads."""

import json
import math
import re
import subprocess
import sys

import pytest

from conftest import ROOT, subprocess_env

pytestmark = [pytest.mark.both, pytest.mark.cryptography]

FULL = sys.version_info >= (3, 11)
ROADS = ["BlackBox", "BlackBoxExpanded"] if FULL else ["BlackBox"]
PASSWORD = "pw"


def readme_node_code():
    """The first python block of the README's section "A black-box node"."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## A black-box node\n", 1)[1].split("\n## ", 1)[0]
    (code, *_) = re.findall(r"```python\n(.*?)```", section, re.S)
    return code


@pytest.fixture
def box(host):
    """The README's node classes, registered as "BlackBox" and "BlackBoxExpanded" beside the
    stand-in's host nodes; returns the namespace the code block ran in."""
    namespace = {"__name__": "readme_node"}
    exec(compile(readme_node_code(), "README.md", "exec"), namespace)
    host.register_host_nodes()
    for road in ROADS:
        host.register(road, namespace[road])
    return namespace


def sealed(document):
    import quorvel

    return json.dumps(quorvel.encrypt_subgraph_json(json.dumps(document), PASSWORD))


def box_entry(road, document, **wired):
    return {"class_type": road, "inputs": {"blackbox_text": sealed(document), "blackbox_password": PASSWORD, **wired}}


# The length of a linked text divided by a literal divisor; the quotient and remainder feed a
# typed node outside the box. Inline, the inner nodes sit in the prompt itself.
DIVIDE = {
    "sub_prompt": {
        "2": {"class_type": "StringLength", "inputs": {"text": {"$external_input": "text"}}},
        "3": {"class_type": "DivMod", "inputs": {"a": ["2", 0], "b": {"$external_input": "divisor"}}},
    },
    "exposed_inputs": [{"name": "text", "type": "STRING"}, {"name": "divisor", "type": "INT"}],
    "exposed_outputs": [{"source": ["3", 0]}, {"source": ["3", 1]}],
}
TEXT = {"class_type": "String", "inputs": {"value": "hello world"}}
INLINE = {
    "1": TEXT,
    "2": {"class_type": "StringLength", "inputs": {"text": ["1", 0]}},
    "3": {"class_type": "DivMod", "inputs": {"a": ["2", 0], "b": 3}},
    "5": {"class_type": "DivMod", "inputs": {"a": ["3", 0], "b": ["3", 1]}},
}


@pytest.mark.parametrize("road", ROADS)
def test_the_box_gives_the_inline_outputs_with_literal_and_linked_inputs_into_typed_nodes(host, box, road):
    inline = host.run_prompt(INLINE, outputs=["5"])
    prompt = {
        "1": TEXT,
        "box": box_entry(road, DIVIDE, text=["1", 0], divisor=3),
        "5": {"class_type": "DivMod", "inputs": {"a": ["box", 0], "b": ["box", 1]}},
    }
    run = host.run_prompt(prompt, outputs=["5"])
    assert run.errors == inline.errors == []
    assert run.outputs["box"][:2] == inline.outputs["3"] == ([3], [2])
    assert run.outputs["box"][2:] == ([None],) * (box["SLOTS"] - 2)
    assert run.outputs["5"] == inline.outputs["5"] == ([1], [1])


@pytest.mark.parametrize("road", ROADS)
def test_exposed_inputs_named_like_the_old_parameters_arrive(host, box, road):
    names = ["stored", "password", "unique_id", "prompt", "extra_pnginfo", "dynprompt"]
    document = {
        "sub_prompt": {
            name: {"class_type": "String", "inputs": {"value": {"$external_input": name}}} for name in names
        },
        "exposed_inputs": [{"name": name, "type": "STRING"} for name in names],
        "exposed_outputs": [{"source": [name, 0]} for name in names],
    }
    prompt = {"box": box_entry(road, document, **{name: f"<{name}>" for name in names})}
    run = host.run_prompt(prompt, outputs=["box"])
    assert run.outputs["box"][: len(names)] == tuple([f"<{name}>"] for name in names)


@pytest.mark.parametrize("road", ROADS)
def test_a_document_using_the_nodes_own_prefix_is_refused(host, box, road):
    document = {"sub_prompt": {}, "exposed_inputs": [{"name": "blackbox_text", "required": False}]}
    with pytest.raises(ValueError, match="exposed input names may not start with 'blackbox_'"):
        host.run_prompt({"box": box_entry(road, document)}, outputs=["box"])


@pytest.mark.skipif(not FULL, reason="the 3.10 interface hands on no hidden values")
@pytest.mark.parametrize("road", ROADS)
def test_the_live_prompt_reaches_inner_nodes(host, box, road):
    document = {
        "sub_prompt": {"w": {"class_type": "WhoAmI", "inputs": {}}, "s": {"class_type": "SchemaWhoAmI", "inputs": {}}},
        "exposed_outputs": [{"source": ["w", 1]}, {"source": ["s", 1]}],
    }
    inline = host.run_prompt({"w": document["sub_prompt"]["w"], "s": document["sub_prompt"]["s"]}, outputs=["w", "s"])
    run = host.run_prompt({"box": box_entry(road, document)}, outputs=["box"])
    assert run.outputs["box"][:2] == (inline.outputs["w"][1], inline.outputs["s"][1]) == (["DynamicPrompt"],) * 2


def clock_class():
    """A node class with an IS_CHANGED of its own."""

    class Clock:
        RETURN_TYPES = ("INT",)
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {}}

        @classmethod
        def IS_CHANGED(cls):
            return 1

        def run(self):
            return (1,)

    return Clock


def test_is_changed_asks_the_inner_classes(host, box):
    host.register("Clock", clock_class())
    is_changed = box["BlackBox"].IS_CHANGED
    steady = {"sub_prompt": {"1": {"class_type": "String", "inputs": {"value": "x"}}}}
    ticking = {"sub_prompt": {**steady["sub_prompt"], "2": {"class_type": "Clock", "inputs": {}}}}
    assert is_changed(blackbox_text=sealed(steady), blackbox_password=PASSWORD) == ""
    assert math.isnan(is_changed(blackbox_text=sealed(ticking), blackbox_password=PASSWORD))
    assert math.isnan(is_changed(blackbox_text=sealed(steady), blackbox_password="wrong"))


@pytest.mark.parametrize("road", ROADS)
def test_the_hosts_cache_reuses_the_box_unless_an_inner_class_has_is_changed(host, box, road):
    host.register("Clock", clock_class())
    host.enable_cache()
    steady = {
        "sub_prompt": {"1": {"class_type": "String", "inputs": {"value": "x"}}},
        "exposed_outputs": [{"source": ["1", 0]}],
    }
    ticking = {**steady, "sub_prompt": {**steady["sub_prompt"], "2": {"class_type": "Clock", "inputs": {}}}}
    for document, reused in [(steady, True), (ticking, False)]:
        prompt = {"box": box_entry(road, document)}
        first = host.run_prompt(prompt, outputs=["box"])
        again = host.run_prompt(prompt, outputs=["box"])
        assert "box" not in first.cached
        assert ("box" in again.cached) is reused
        assert again.outputs["box"][0] == first.outputs["box"][0] == ["x"]


def test_typed_node_holds_the_readme_node():
    assert readme_node_code() in (ROOT / "examples" / "typed_node.py").read_text(encoding="utf-8")


def test_typed_node_plays_both_roads_as_a_script():
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "typed_node.py")],
        env=subprocess_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "inline: divmod(len('hello world'), 3) = ([3], [2]), then divmod of those = ([1], [1])" in lines
    for road in ROADS:
        assert f"{road}: out_0, out_1 = ([3], [2]), then divmod of those = ([1], [1])" in lines
