"""What the expansion plan refuses because the host would misread it: a wired value shaped as
a link (the host would look for a node of that name), and an exposed output that may hold other
than one value for the host (it would fill that many result slots and shift the later ones)."""

import pytest

pytestmark = pytest.mark.full

LINK_SHAPED = "黑盒输入值会被宿主当作连线，不能用于展开模式: "
NOT_SINGLE = "黑盒输出在宿主中不是单个值，不能用于展开模式: "


class Tags(list):
    pass


class Text(str):
    pass


class Posing:
    """Claims to be of another class through __class__, as isinstance lets it."""

    def __init__(self, claimed):
        self._claimed = claimed

    @property
    def __class__(self):
        return self._claimed


def node(class_type="One", **inputs):
    return {"class_type": class_type, "inputs": inputs}


def wired_document(value_names):
    """One node whose inputs are the wired values of `value_names`, exposed as "*"."""
    return {
        "exposed_inputs": [{"name": name, "type": "*", "required": False} for name in value_names],
        "sub_prompt": {"1": node(**{name: {"$external_input": name} for name in value_names})},
        "exposed_outputs": [{"source": ["1", 0]}],
    }


@pytest.fixture
def classes(host):
    host.register("One", type("One", (), {"RETURN_TYPES": ("INT",)}))
    return host


# --- wired values the host would read as links ------------------------------------------------

WIRED_VALUES = [
    ("list of str and int", ["red", 3], True),
    ("list of str and float", ["red", 0.5], True),
    ("list of str and bool", ["red", True], True),
    ("list subclass", Tags(["red", 3]), True),
    ("str subclass and int", [Text("red"), 3], True),
    ("elements posing as str and int", [Posing(str), Posing(int)], True),
    ("int and int", [1, 3], False),
    ("tuple of str and int", ("red", 3), False),
    ("three elements", ["red", 3, 4], False),
    ("one element", ["red"], False),
    ("str and str", ["red", "3"], False),
    ("str and None", ["red", None], False),
    ("list posing as a tuple", Posing(tuple), False),
]


@pytest.mark.parametrize("value, refused", [c[1:] for c in WIRED_VALUES], ids=[c[0] for c in WIRED_VALUES])
def test_wired_values_shaped_as_links_are_refused_before_the_builder_exists(runtime, classes, value, refused):
    document = wired_document(["plain", "wired"])
    wired = {"plain": 5, "wired": value}
    if refused:
        with pytest.raises(ValueError) as caught:
            runtime.build_expand_plan(document, wired, 1)
        assert type(caught.value) is ValueError
        assert str(caught.value) == LINK_SHAPED + "wired"
        assert classes.graph.calls == []  # before GraphBuilder()
        assert classes.lookups == []
    else:
        plan = runtime.build_expand_plan(document, wired, 1)
        (entry,) = plan["expand"].values()
        assert entry["inputs"]["wired"] is value


def test_the_first_link_shaped_input_in_the_order_of_the_exposed_inputs_is_named(runtime, classes):
    document = wired_document(["b", "a"])
    with pytest.raises(ValueError, match=f"^{LINK_SHAPED}b$"):
        runtime.build_expand_plan(document, {"a": ["x", 1], "b": ["y", 2]}, 1)


def test_an_unreferenced_wired_value_is_checked_too(runtime, classes):
    document = {"exposed_inputs": [{"name": "spare", "required": False}], "sub_prompt": {"1": node()}}
    with pytest.raises(ValueError, match=f"^{LINK_SHAPED}spare$"):
        runtime.build_expand_plan(document, {"spare": ["1", 0]}, 0)


def test_link_shape_is_checked_after_the_validation_report(runtime, classes):
    document = {
        "exposed_inputs": [{"name": "shaped", "type": "*"}, {"name": "missing", "type": "INT"}],
        "sub_prompt": {"1": node()},
    }
    with pytest.raises(ValueError, match="^黑盒输入校验失败:\n"):
        runtime.build_expand_plan(document, {"shaped": ["1", 0]}, 0)


def test_a_value_whose_shape_check_raises_propagates_that_error(runtime, classes):
    class Exploding(list):
        def __len__(self):
            raise RuntimeError("no length")

    with pytest.raises(RuntimeError, match="no length"):
        runtime.build_expand_plan(wired_document(["w"]), {"w": Exploding()}, 1)


def test_the_execute_road_passes_a_link_shaped_value_through(runtime, host):
    seen = []

    class Echo:
        RETURN_TYPES = ("*",)
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {"w": ("*",)}}

        def run(self, w):
            seen.append(w)
            return (w,)

    host.register("One", Echo)
    value = ["red", 3]
    outputs = runtime.execute_subprompt(wired_document(["w"]), {"w": value}, 1, {})
    assert outputs == (value,)
    assert seen == [value]


# --- exposed outputs that may hold other than one value ----------------------------------------


def node_class(name, outputs=("INT",), **attributes):
    return type(name, (), {"RETURN_TYPES": outputs, **attributes})


@pytest.fixture
def list_graph(host):
    """Split flags its second output as a list; Each is mapped over it; Whole takes whole
    lists; Plain flags nothing."""
    host.register("Split", node_class("Split", ("INT", "INT"), OUTPUT_IS_LIST=(False, True)))
    host.register("Each", node_class("Each"))
    host.register("Whole", node_class("Whole", ("INT", "INT"), INPUT_IS_LIST=True, OUTPUT_IS_LIST=[0, 1]))
    host.register("Plain", node_class("Plain"))
    return host


SUB_PROMPT = {
    "split": node("Split"),
    "first": node("Each", x=["split", 0]),  # the unflagged output: one value
    "each": node("Each", x=["split", 1]),  # mapped over the list
    "after": node("Plain", x=["each", 0], y=["first", 0]),  # mapped, two links on
    "whole": node("Whole", x=["split", 1], y=["each", 0]),  # takes whole lists: called once
    "past": node("Each", x=["whole", 0]),
    "plain": node("Plain", x=5),
}

EXPOSED = [
    ("plain node", ["plain", 0], None),
    ("unflagged output of a node with a flagged one", ["split", 0], None),
    ("node reading the unflagged output", ["first", 0], None),
    ("flagged output", ["split", 1], "split"),
    ("node mapped over a flagged output", ["each", 0], "each"),
    ("node mapped two links on", ["after", 0], "after"),
    ("unflagged output of a node taking whole lists", ["whole", 0], None),
    ("flag given as a truthy int", ["whole", 1], "whole"),
    ("node reading a whole-list node's single output", ["past", 0], None),
    ("index past a one-output node reads the mapped output", ["each", 5], "each"),
]


@pytest.mark.parametrize("source, refused", [c[1:] for c in EXPOSED], ids=[c[0] for c in EXPOSED])
def test_exposed_outputs_that_may_hold_other_than_one_value_are_refused(runtime, list_graph, source, refused):
    payload = {"sub_prompt": SUB_PROMPT, "exposed_outputs": [{"source": ["plain", 0]}, {"source": source}]}
    if refused is None:
        plan = runtime.build_expand_plan(payload, {}, 2)
        assert plan["result"][1] == [f"g1.{source[0]}", min(source[1], 1)]
        assert list_graph.graph.calls_of("finalize") == [("finalize", "g1.")]
    else:
        with pytest.raises(ValueError) as caught:
            runtime.build_expand_plan(payload, {}, 2)
        assert type(caught.value) is ValueError
        assert str(caught.value) == f"{NOT_SINGLE}out_1 <- {refused}"
        # Found as the output pass maps that output: after out_0's reference, before its own.
        assert list_graph.graph.calls_of("out")[-1] == ("out", "g1.plain", 0)
        assert list_graph.graph.calls_of("finalize") == []


def test_a_flag_sequence_shorter_than_the_outputs_leaves_the_rest_unflagged(runtime, host):
    host.register("Short", node_class("Short", ("INT", "INT"), OUTPUT_IS_LIST=(True,)))
    payload = {"sub_prompt": {"1": node("Short")}, "exposed_outputs": [{"source": ["1", 1]}, {"source": ["1", 0]}]}
    with pytest.raises(ValueError, match=f"^{NOT_SINGLE}out_1 <- 1$"):
        runtime.build_expand_plan(payload, {}, 2)


def test_slots_beyond_the_count_are_not_checked(runtime, list_graph):
    payload = {"sub_prompt": SUB_PROMPT, "exposed_outputs": [{"source": ["plain", 0]}, {"source": ["split", 1]}]}
    assert runtime.build_expand_plan(payload, {}, 1)["result"] == (["g1.plain", 0],)


class Recorded(type):
    """A metaclass that records each read of the list flags of its classes."""

    reads = []

    def __getattribute__(cls, name):
        if name in ("INPUT_IS_LIST", "OUTPUT_IS_LIST"):
            Recorded.reads.append((type.__getattribute__(cls, "__name__"), name))
        return type.__getattribute__(cls, name)


def recorded_class(name, **attributes):
    return Recorded(name, (), {"RETURN_TYPES": ("INT",), **attributes})


def test_flags_are_read_depth_first_along_the_links_and_each_node_walked_once(runtime, host):
    for name in "ABCD":
        host.register(name, recorded_class(name))
    host.register("L", recorded_class("L", INPUT_IS_LIST=True))
    payload = {
        "sub_prompt": {
            "d": node("D", x=["b", 0], y=["c", 0]),
            "b": node("B", x=["a", 0]),
            "c": node("C", x=["a", 0], z=["l", 0]),
            "a": node("A", v=1),
            "l": node("L", x=["a", 0]),
        },
        "exposed_outputs": [{"source": ["d", 0]}, {"source": ["c", 0]}],
    }
    Recorded.reads.clear()
    runtime.build_expand_plan(payload, {}, 2)
    assert Recorded.reads == [
        ("D", "OUTPUT_IS_LIST"),
        ("D", "INPUT_IS_LIST"),
        ("B", "OUTPUT_IS_LIST"),  # the link d.x
        ("B", "INPUT_IS_LIST"),
        ("A", "OUTPUT_IS_LIST"),  # the link b.x
        ("A", "INPUT_IS_LIST"),
        ("C", "OUTPUT_IS_LIST"),  # the link d.y
        ("C", "INPUT_IS_LIST"),
        ("A", "OUTPUT_IS_LIST"),  # the link c.x; node a was walked already
        ("L", "OUTPUT_IS_LIST"),  # the link c.z
        ("L", "INPUT_IS_LIST"),  # takes whole lists: its links are not walked
        ("C", "OUTPUT_IS_LIST"),  # out_1; node c was walked already
    ]


def test_the_flags_are_read_as_the_output_pass_maps_each_output(runtime, host):
    calls = host.graph.calls

    class Noted(type):
        def __getattribute__(cls, name):
            if name in ("INPUT_IS_LIST", "OUTPUT_IS_LIST"):
                calls.append(("read", type.__getattribute__(cls, "__name__"), name))
            return type.__getattribute__(cls, name)

    host.register("A", Noted("A", (), {"RETURN_TYPES": ("INT",)}))
    host.register("B", Noted("B", (), {"RETURN_TYPES": ("INT",)}))
    payload = {
        "sub_prompt": {"1": node("A"), "2": node("B", x=["1", 0])},
        "exposed_outputs": [{"source": ["2", 0]}, {"source": ["1", 0]}],
    }
    runtime.build_expand_plan(payload, {}, 2)
    assert calls == [
        ("GraphBuilder", "g1."),
        ("node", "A", "1"),
        ("node", "B", "2"),
        ("out", "g1.1", 0),
        ("set_input", "g1.2", "x", ["g1.1", 0]),
        ("read", "B", "OUTPUT_IS_LIST"),
        ("read", "B", "INPUT_IS_LIST"),
        ("read", "A", "OUTPUT_IS_LIST"),
        ("read", "A", "INPUT_IS_LIST"),
        ("out", "g1.2", 0),
        ("read", "A", "OUTPUT_IS_LIST"),
        ("out", "g1.1", 0),
        ("finalize", "g1."),
    ]


def test_a_cycle_ends_the_walk(runtime, host):
    host.register("One", node_class("One"))
    payload = {"sub_prompt": {"1": node(a=["2", 0]), "2": node(a=["1", 0])}, "exposed_outputs": [{"source": ["1", 0]}]}
    assert runtime.build_expand_plan(payload, {}, 1)["result"] == (["g1.1", 0],)


def test_a_long_chain_is_walked_without_recursion(runtime, host):
    host.register("One", node_class("One"))
    host.register("Split", node_class("Split", OUTPUT_IS_LIST=[True]))
    count = 100_000
    sub_prompt = {"0": node("Split")}
    sub_prompt.update({str(i): node(x=[str(i - 1), 0]) for i in range(1, count)})
    payload = {"sub_prompt": sub_prompt, "exposed_outputs": [{"source": [str(count - 1), 0]}]}
    with pytest.raises(ValueError, match=f"^{NOT_SINGLE}out_0 <- {count - 1}$"):
        runtime.build_expand_plan(payload, {}, 1)


class Untestable:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class FlagLookupFails(type):
    @property
    def INPUT_IS_LIST(cls):
        raise LookupError("flag")


FLAG_FAULTS = [
    ("OUTPUT_IS_LIST not iterable", node_class("C", OUTPUT_IS_LIST=None), TypeError),
    ("a flag whose truth raises", node_class("C", OUTPUT_IS_LIST=[Untestable()]), ZeroDivisionError),
    (
        "INPUT_IS_LIST lookup raising other than AttributeError",
        FlagLookupFails("C", (), {"RETURN_TYPES": ()}),
        LookupError,
    ),
]


@pytest.mark.parametrize("node_cls, error", [c[1:] for c in FLAG_FAULTS], ids=[c[0] for c in FLAG_FAULTS])
def test_errors_of_the_flags_propagate(runtime, host, node_cls, error):
    host.register("C", node_cls)
    payload = {"sub_prompt": {"1": node("C")}, "exposed_outputs": [{"source": ["1", 0]}]}
    with pytest.raises(error):
        runtime.build_expand_plan(payload, {}, 1)
    assert host.graph.calls_of("finalize") == []


def test_a_missing_flag_attribute_counts_as_no_flag(runtime, host):
    class Meta(type):
        def __getattr__(cls, name):
            raise AttributeError(name)

    host.register("Meta", Meta("Meta", (), {"RETURN_TYPES": ("INT",)}))
    payload = {"sub_prompt": {"1": node("Meta", x=["1", 0])}, "exposed_outputs": [{"source": ["1", 0]}]}
    assert runtime.build_expand_plan(payload, {}, 1)["result"] == (["g1.1", 0],)
