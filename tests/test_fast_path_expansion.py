"""The expansion plan's shortcuts, against the general path on the same inputs.

A node class's `RETURN_TYPES`, `INPUT_IS_LIST` and `OUTPUT_IS_LIST` are read with one lookup
along the MRO for a class whose metaclass is exactly `type` while the value found is no
descriptor; the same classes made with a metaclass that changes nothing take getattr as it is.
The input pass finds a node by its position where the sub-prompt's key is the identical exact
str the node pass recorded there, and by its id otherwise (keys that str() turns into new
text, a repeated id). Whether a link's or an output's
index is negative is read from the value of an exact int. A handle's set_input is looked up as
the interpreter's method call looks it up (a plain function on the type is kept unbound),
against handle classes whose __getattribute__ sends that lookup to getattr. Each observation holds every
builder and handle call, every attribute read a class's descriptors note, and the outcome."""

import itertools

import pytest

from fast_path_harness import Meta, assert_same, document, node, note, observe

pytestmark = pytest.mark.full

METACLASSES = {"type": type, "trivial metaclass": Meta}


class NotedValue:
    """A non-data descriptor whose reads are noted; raises `error` instead when given."""

    def __init__(self, value, error=None):
        self.value = value
        self.error = error

    def __get__(self, instance, owner):
        note("read", owner.__name__, self.value if self.error is None else repr(self.error))
        if self.error is not None:
            raise self.error
        return self.value


class NotedFlags:
    """OUTPUT_IS_LIST as an iterable whose steps are noted."""

    def __init__(self, *flags):
        self.flags = flags

    def __iter__(self):
        for position, flag in enumerate(self.flags):
            note("flag", position)
            yield flag


def plain(value):
    return lambda: value


def described(value, error=None):
    return lambda: NotedValue(value, error)


# What each class attribute may be: absent, a plain value (own or inherited), a descriptor.
ATTRIBUTE_LAYOUTS = [
    ("RETURN_TYPES", "absent", None, False),
    ("RETURN_TYPES", "one output", plain(("INT",)), False),
    ("RETURN_TYPES", "two outputs", plain(("INT", "INT")), False),
    ("RETURN_TYPES", "empty list", plain([]), False),
    ("RETURN_TYPES", "None", plain(None), False),
    ("RETURN_TYPES", "inherited two outputs", plain(("INT", "INT")), True),
    ("RETURN_TYPES", "no length", plain(5), False),
    ("RETURN_TYPES", "descriptor", described(("INT", "INT")), False),
    ("RETURN_TYPES", "descriptor raising AttributeError", described(None, AttributeError("gone")), False),
    ("RETURN_TYPES", "descriptor raising another error", described(None, LookupError("refused")), False),
    ("INPUT_IS_LIST", "absent", None, False),
    ("INPUT_IS_LIST", "true", plain(True), False),
    ("INPUT_IS_LIST", "false", plain(False), False),
    ("INPUT_IS_LIST", "inherited true", plain(True), True),
    ("INPUT_IS_LIST", "descriptor", described(True), False),
    ("INPUT_IS_LIST", "descriptor raising AttributeError", described(None, AttributeError("gone")), False),
    ("INPUT_IS_LIST", "descriptor raising another error", described(None, LookupError("refused")), False),
    ("OUTPUT_IS_LIST", "absent", None, False),
    ("OUTPUT_IS_LIST", "first flagged", plain((True,)), False),
    ("OUTPUT_IS_LIST", "none flagged", plain((False, False)), False),
    ("OUTPUT_IS_LIST", "inherited flagged", plain([True]), True),
    ("OUTPUT_IS_LIST", "noted iterable", lambda: NotedFlags(False, True), False),
    ("OUTPUT_IS_LIST", "not iterable", plain(3), False),
    ("OUTPUT_IS_LIST", "descriptor", described((True,)), False),
    ("OUTPUT_IS_LIST", "descriptor raising AttributeError", described(None, AttributeError("gone")), False),
    ("OUTPUT_IS_LIST", "descriptor raising another error", described(None, LookupError("refused")), False),
]


def plan_observation(runtime, host, metaclass, classes, sub_prompt, outputs, slots=2):
    """Observes build_expand_plan with node classes made by `classes(scenario)`, the
    builder's calls included."""

    def build(scenario):
        classes(scenario)
        return (document(sub_prompt, outputs), {}, slots, "7")

    fresh_builders(host)
    observed = observe(runtime, host, build, metaclass=metaclass, call=runtime.build_expand_plan, probe=False)
    observed.events.append(("builder calls", list(host.graph.calls)))
    return observed


def fresh_builders(host):
    """No call recorded yet, and the next builder's ids prefixed as the first one's were."""
    host.graph.calls.clear()
    host.graph._numbers = itertools.count(1)


@pytest.mark.parametrize(
    "attribute, value, inherited",
    [(attribute, value, inherited) for attribute, _, value, inherited in ATTRIBUTE_LAYOUTS],
    ids=[f"{layout[0]} {layout[1]}" for layout in ATTRIBUTE_LAYOUTS],
)
def test_class_attributes_read_alike_on_both_paths(runtime, host, attribute, value, inherited):
    """A source node with the attribute feeds a step whose outputs are exposed: the node pass
    reads RETURN_TYPES, and the exposed outputs' check reads both list flags along the link."""

    def classes(scenario):
        namespace = {} if value is None else {attribute: value()}
        if inherited:
            base = scenario.base("Base", **namespace)
            scenario.node("Source", bases=(base,))
        else:
            scenario.node("Source", **namespace)
        scenario.node("Step", RETURN_TYPES=("INT",))

    sub_prompt = {"1": node("Source"), "2": node("Step", x=["1", 1])}
    outputs = (["2", 0], ["1", 1])
    fast, slow = (
        plan_observation(runtime, host, METACLASSES[name], classes, sub_prompt, outputs) for name in METACLASSES
    )
    assert_same(fast, slow)


def key_text(text):
    return text


class KeyText(str):
    """A str subclass key: str() of it is a new exact str."""


class Id:
    """A key that str() turns into the id it stands for."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __hash__(self):
        return hash(("Id", self.text))


KEY_KINDS = {
    "exact str": key_text,
    "int": int,
    "str subclass": KeyText,
    "object with __str__": Id,
}


def three_nodes(key):
    """Nodes 1 to 3 under keys made by `key`; node 3 reads node 2, node 2 reads node 1."""
    return {
        key("1"): node("One", value=4),
        key("2"): node("One", x=["1", 0]),
        key("3"): node("One", x=["2", 0], y=["1", 5]),
    }


def builder_calls(runtime, host, sub_prompt, outputs=(["3", 0],)):
    fresh_builders(host)
    try:
        outcome = ("returned", runtime.build_expand_plan(document(sub_prompt, outputs), {}, 1, "7"))
    except Exception as error:  # noqa: BLE001 - the outcome is compared
        outcome = ("raised", type(error), str(error))
    return list(host.graph.calls), outcome


@pytest.fixture
def one_output(host):
    host.register("One", type("One", (), {"RETURN_TYPES": ("INT",)}))


@pytest.mark.parametrize("kind", [k for k in KEY_KINDS if k != "exact str"])
def test_input_pass_finds_nodes_alike_for_every_key(runtime, host, one_output, kind):
    assert builder_calls(runtime, host, three_nodes(KEY_KINDS[kind])) == builder_calls(
        runtime, host, three_nodes(key_text)
    )


@pytest.mark.parametrize("first", [2, Id("2")], ids=["int", "object whose str() is the later key itself"])
def test_repeated_id_wires_the_later_node(runtime, host, one_output, first):
    """A key and "2" make the same id: the later node replaces the earlier, and its handle
    gets the inputs of both entries."""
    sub_prompt = {"1": node("One"), first: node("One", a=1), "2": node("One", b=2), "3": node("One", x=["2", 0])}
    calls, result = builder_calls(runtime, host, sub_prompt)
    handles = [c for c in calls if c[0] == "node"]
    inputs = [c for c in calls if c[0] == "set_input"]
    assert handles == [("node", "One", "1"), ("node", "One", "2"), ("node", "One", "2"), ("node", "One", "3")]
    assert inputs == [
        ("set_input", "g1.2", "a", 1),
        ("set_input", "g1.2", "b", 2),
        ("set_input", "g1.3", "x", ["g1.2", 0]),
    ]
    assert result[1]["result"] == (["g1.3", 0],)


INDICES = [-1, -(2**63), -(2**63) - 1, -(10**30), 0, 1, 2**63 - 1, 2**63, 10**30]


@pytest.mark.parametrize("index", INDICES)
def test_negative_indices_refused_for_links_and_outputs(runtime, host, one_output, index):
    link = {"sub_prompt": {"1": node("One"), "2": node("One", x=["1", index])}}
    output = {"sub_prompt": {"1": node("One")}, "exposed_outputs": [{"source": ["1", index]}]}
    if index < 0:
        with pytest.raises(ValueError, match=rf"^子图连线输出索引不能为负数: 1\[{index}\]$"):
            runtime.build_expand_plan(link, {}, 1)
        with pytest.raises(ValueError, match=rf"^黑盒输出映射越界: 1\[{index}\]，声明输出数量 1$"):
            runtime.build_expand_plan(output, {}, 1)
    else:
        # One declared output: any index at or past 0 reads output 0.
        assert runtime.build_expand_plan(link, {}, 1)["expand"]
        assert host.graph.calls_of("out")[-1][2] == 0
        assert runtime.build_expand_plan(output, {}, 1)["result"][0][1] == 0


class FlagKey(str):
    """A namespace key that hashes as `name` does; each comparison is noted and answers False."""

    def __new__(cls, name):
        key = super().__new__(cls, name + " (odd)")
        key.name = name
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        note("key compared", str.__str__(self))
        return False


def changes_steps(scenario, name, value):
    """OUTPUT_IS_LIST flags that, when the walk iterates them, set `name` on class Step."""

    class Changing:
        def __iter__(self):
            note("flags iterated")
            setattr(scenario.registry["Step"], name, value)
            yield False

    return Changing()


# A chain of steps from a source, every output exposed, so that the walk meets each class's
# flags many times in one run; in the middle a node whose class changes or disturbs the reads,
# or steps whose own namespace does. Each entry: the middle class's and the steps' namespaces.
# (A key hashing as a flag's name is compared once per read that finds no cached answer; the
# interpreter's own lookup caches its answers, so only a class read once per walk compares as
# often on both paths.)
NOTHING = lambda scenario: {}  # noqa: E731
CHAIN_WALKS = [
    ("plain classes", NOTHING, NOTHING),
    (
        "INPUT_IS_LIST set by a flag's iteration",
        lambda s: {"OUTPUT_IS_LIST": changes_steps(s, "INPUT_IS_LIST", True)},
        NOTHING,
    ),
    (
        "OUTPUT_IS_LIST set by a flag's iteration",
        lambda s: {"OUTPUT_IS_LIST": changes_steps(s, "OUTPUT_IS_LIST", [True])},
        NOTHING,
    ),
    ("a middle key that hashes as INPUT_IS_LIST", lambda s: {FlagKey("INPUT_IS_LIST"): 1}, NOTHING),
    ("INPUT_IS_LIST of the middle as a descriptor", lambda s: {"INPUT_IS_LIST": NotedValue(False)}, NOTHING),
    ("OUTPUT_IS_LIST of the steps as a descriptor", NOTHING, lambda s: {"OUTPUT_IS_LIST": NotedValue(())}),
]


@pytest.mark.parametrize("middle, step", [walk[1:] for walk in CHAIN_WALKS], ids=[walk[0] for walk in CHAIN_WALKS])
def test_list_walk_reads_alike_on_both_paths(runtime, host, middle, step):
    def classes(scenario):
        scenario.node("Source", RETURN_TYPES=("INT",))
        scenario.node("Step", RETURN_TYPES=("INT",), namespace=step(scenario))
        scenario.node("Middle", RETURN_TYPES=("INT",), namespace=middle(scenario))

    sub_prompt = {"1": node("Source")}
    for i in range(2, 12):
        sub_prompt[str(i)] = node("Middle" if i == 6 else "Step", x=[str(i - 1), 0])
    outputs = [[str(i), 0] for i in range(11, 0, -1)]
    fast, slow = (
        plan_observation(runtime, host, METACLASSES[name], classes, sub_prompt, outputs, slots=11)
        for name in METACLASSES
    )
    assert_same(fast, slow)


# --- set_input looked up before a link's or a wired value's argument is made ------------------


def recorded(handle, *event):
    handle._graph._record("variant", *event)


def noted_set_input(original, label):
    def set_input(self, name, value):
        recorded(self, label, name)
        return original(self, name, value)

    return set_input


def handle_variant(graph, base, kind):
    """A NodeHandle class whose set_input is reached in the way `kind` names; what it does is
    recorded among `graph`'s calls."""
    original = base.set_input
    namespace = {}
    if kind == "instance attribute":

        def __init__(self, *args):
            base.__init__(self, *args)
            self.set_input = lambda name, value: (recorded(self, "own", name), original(self, name, value))[1]

        namespace["__init__"] = __init__
    elif kind == "staticmethod":
        namespace["set_input"] = staticmethod(lambda name, value: graph._record("variant", "static", name))
    elif kind == "classmethod":
        namespace["set_input"] = classmethod(lambda cls, name, value: graph._record("variant", "class", cls.__name__))
    elif kind == "property":
        namespace["set_input"] = property(lambda self: (recorded(self, "property read"), original.__get__(self))[1])
    elif kind == "callable object":

        class Callable:
            def __call__(self, name, value):
                graph._record("variant", "callable", name)

        namespace["set_input"] = Callable()
    elif kind == "replaced by out()":

        def out(self, index):
            type(self).set_input = noted_set_input(original, "replaced")
            return base.out(self, index)

        namespace["out"] = out
    return namespace


SET_INPUT_KINDS = ["method", "instance attribute", "staticmethod", "classmethod", "property", "callable object"]
SET_INPUT_KINDS.append("replaced by out()")


def getattribute_passthrough(self, name):
    return object.__getattribute__(self, name)


@pytest.mark.parametrize("kind", SET_INPUT_KINDS)
def test_set_input_reached_alike_on_both_paths(runtime, host, one_output, monkeypatch, kind):
    """Each handle class made twice: as it is, and with a __getattribute__ that changes nothing
    (the interpreter's method lookup then takes getattr as it is)."""
    import standin_host.graph_utils as graph_utils

    base = graph_utils.NodeHandle
    sub_prompt = three_nodes(key_text) | {"4": node("One", w={"$external_input": "a"}, x=["3", 0])}
    observed = []
    for passthrough in (False, True):
        namespace = handle_variant(host.graph, base, kind)
        if passthrough:
            namespace["__getattribute__"] = getattribute_passthrough
        handle_class = type("NodeHandle", (base,), namespace)
        monkeypatch.setattr(graph_utils, "NodeHandle", handle_class)
        fresh_builders(host)
        try:
            document_ = document(sub_prompt, [["4", 0]], inputs=["a"])
            outcome = ("returned", runtime.build_expand_plan(document_, {"a": 3}, 1, ""))
        except Exception as error:  # noqa: BLE001 - the outcome is compared
            outcome = ("raised", type(error), str(error))
        observed.append((list(host.graph.calls), outcome))
    assert observed[0] == observed[1]
    variant_calls = [call for call in observed[0][0] if call[0] == "variant"]
    assert bool(variant_calls) == (kind != "method")
    if kind == "replaced by out()":
        # The link's set_input was looked up before out() replaced it: the original runs.
        calls = observed[0][0]
        first_out = next(i for i, call in enumerate(calls) if call[0] == "out")
        assert calls[first_out + 1][0] == "set_input"


# --- list flags found missing in one call, read again in the next ----------------------------

# What changes between two calls of the same fan-out: the steps, their base or the source gain
# a flag (each change gives the class, and every class below it, a new version).
BETWEEN_CALLS = {
    "nothing": lambda classes: None,
    "INPUT_IS_LIST set on the steps": lambda classes: setattr(classes["Step"], "INPUT_IS_LIST", True),
    "OUTPUT_IS_LIST set on the source": lambda classes: setattr(classes["Source"], "OUTPUT_IS_LIST", (True,)),
    "OUTPUT_IS_LIST set on the steps' base": lambda classes: setattr(classes["StepBase"], "OUTPUT_IS_LIST", [True]),
    "OUTPUT_IS_LIST set, then deleted": lambda classes: (
        setattr(classes["Step"], "OUTPUT_IS_LIST", [True]),
        delattr(classes["Step"], "OUTPUT_IS_LIST"),
    ),
}


@pytest.mark.parametrize("change", BETWEEN_CALLS)
def test_list_flags_read_alike_across_calls(runtime, host, change):
    classes = {}

    def build(scenario):
        classes["StepBase"] = scenario.base("StepBase")
        classes["Source"] = scenario.node("Source", RETURN_TYPES=("INT",))
        classes["Step"] = scenario.node("Step", bases=(classes["StepBase"],), RETURN_TYPES=("INT",))
        sub_prompt = {"1": node("Source")} | {str(i): node("Step", x=["1", 0]) for i in range(2, 6)}
        return (document(sub_prompt, [[str(i), 0] for i in range(2, 6)]), {}, 4, "")

    def two_calls(*arguments):
        first = runtime.build_expand_plan(*arguments)
        note("first call", first["result"])
        BETWEEN_CALLS[change](classes)
        return runtime.build_expand_plan(*arguments)

    observed = []
    for metaclass in METACLASSES.values():
        fresh_builders(host)
        observed.append(observe(runtime, host, build, metaclass=metaclass, call=two_calls, probe=False))
        observed[-1].events.append(("builder calls", list(host.graph.calls)))
    assert_same(*observed)
    if change in ("nothing", "INPUT_IS_LIST set on the steps", "OUTPUT_IS_LIST set, then deleted"):
        assert observed[0].outcome[0] == "returned"
    else:
        assert observed[0].outcome[0] == "raised"


# --- node ids of a str subclass: found as a dict of the ids finds them ------------------------


class ComparedId(str):
    """An id that str() keeps as it is, hashing as `collides_with`; each comparison is logged
    in `log` and answers whether the texts are equal."""

    def __new__(cls, text, collides_with, log):
        key = super().__new__(cls, text)
        key.collides_with, key.log = collides_with, log
        return key

    def __str__(self):
        return self

    def __hash__(self):
        return hash(self.collides_with)

    def __eq__(self, other):
        self.log.append(("compared", str.__str__(self), str(other)))
        return str.__eq__(self, other)


def dict_comparisons(sub_prompt, looked_up, log):
    """The comparisons a dict of the ids, filled in the node pass's order, makes: each id put in
    (replacing the position of one already there), then each id of `looked_up` found."""
    positions = {}
    for position, key in enumerate(sub_prompt):
        if positions.setdefault(str(key), position) != position:
            positions[str(key)] = position
    for node_id in looked_up:
        positions.get(node_id)
    return list(log)


@pytest.mark.parametrize("where", ["a link's id", "a node's key", "a node's key and a link's id"])
def test_str_subclass_ids_are_compared_as_a_dict_compares_them(runtime, host, one_output, where):
    log = []
    key = ComparedId("2", "2", log) if where != "a link's id" else "2"
    link = ComparedId("2", "2", log) if where != "a node's key" else "2"
    sub_prompt = {"1": node("One"), key: node("One", x=["1", 0]), "3": node("One", x=[link, 0], y=["1", 0])}
    calls, outcome = builder_calls(runtime, host, sub_prompt)
    assert outcome[0] == "returned"
    assert [call[1:] for call in calls if call[0] == "out"] == [("g1.1", 0), ("g1.2", 0), ("g1.1", 0), ("g1.3", 0)]
    observed = list(log)
    log.clear()
    # The input pass finds a node by its key where that is the exact str it recorded, else by
    # its id; the links then by their ids, and the exposed output by its id.
    looked_up = ([key] if type(key) is ComparedId else []) + ["1", link, "1", "3"]
    assert observed == dict_comparisons(sub_prompt, looked_up, log)
    assert observed
