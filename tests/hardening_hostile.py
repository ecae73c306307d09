"""Hostile objects, generated: hypothesis feeds every entry point documents, payload dicts,
wired values and node classes built from plain values and from objects whose __eq__,
__hash__, __len__, __getitem__, __iter__, __str__, __int__, __index__, `get`, `__class__` or
attribute lookups raise, or change the very containers being read. Run in a fresh interpreter
by test_hardening_hostile.py, so that a crash ends only that run and shows.

Every hostile object behaves plainly while the document is built (so it can be a dict key),
and as drawn once the call begins. Allowed outcomes: a result of the declared type, the
exceptions the module documents (its ValueErrors and TypeErrors, AttributeError for what
lacks `get`, KeyError and IndexError from lookups, the RuntimeErrors of a dict changed while
walked, OverflowError and UnicodeError, and the cryptography package's own), RecursionError,
MemoryError, or the exception a hostile object raised. Never a SystemError, never a handled
exception left behind; and the same call on plain inputs afterwards still gives its exact
result.
"""

import json
import sys

from cryptography.exceptions import InvalidTag
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.configuration import set_hypothesis_home_dir

import quorvel
import standin_host
from payloads import seal_layout3, seal_legacy

FULL = hasattr(quorvel, "CORE_API_VERSION")
RT = quorvel.BlackBoxRuntime

# A fixed sequence of examples per check (derandomised), none kept on disk.
SETTINGS = dict(
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=False,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


class Hostile(Exception):
    """What a hostile object raises."""


ALLOWED = (
    ValueError,
    TypeError,
    AttributeError,
    LookupError,
    RuntimeError,
    MemoryError,
    OverflowError,
    InvalidTag,
    Hostile,
)


def allowed(error):
    """One of the classes above, or an exception of the cryptography package, which passes
    through unchanged (Debian's release refuses a count of 0 with its InternalError)."""
    return isinstance(error, ALLOWED) or (
        isinstance(error, Exception) and type(error).__module__.split(".")[0] == "cryptography"
    )


# --- hostile objects ---------------------------------------------------------------------------


class Arming:
    """Hostile objects act only while armed: the document is built with them behaving."""

    armed = False
    victims = []  # the containers of the current call's inputs


def mutate(choice):
    if not Arming.victims:
        return
    victim = Arming.victims[choice % len(Arming.victims)]
    action = (choice // len(Arming.victims)) % 3
    if isinstance(victim, dict):
        if action == 0:
            victim.clear()
        elif action == 1 and victim:
            victim.popitem()
        else:
            victim[f"added{choice}"] = choice
    else:
        if action == 0:
            victim.clear()
        elif action == 1 and victim:
            victim.pop()
        else:
            victim.append(choice)


BEHAVIOURS = [
    "__eq__",
    "__hash__",
    "__len__",
    "__getitem__",
    "__iter__",
    "__str__",
    "__int__",
    "__index__",
    "get",
    "__class__",
    "__getattr__",
    "__bool__",
]


class HostileObject:
    """An object whose listed operations raise or mutate once armed, and otherwise behave:
    equal to and hashing like `alias`, of length len(items), indexing and iterating items,
    showing `text`, converting to `number`, offering get() over `mapping`."""

    def __init__(self, behaviours, alias, items, text, number, mapping, choice):
        self._behaviours, self._alias, self._items = behaviours, alias, items
        self._text, self._number, self._mapping, self._choice = text, number, mapping, choice

    def _act(self, operation):
        mode = self._behaviours.get(operation) if Arming.armed else None
        if mode == "raise":
            raise Hostile(operation)
        if mode == "mutate":
            mutate(self._choice)

    def __eq__(self, other):
        self._act("__eq__")
        return other is self or other == self._alias

    def __hash__(self):
        self._act("__hash__")
        return hash(self._alias)

    def __len__(self):
        self._act("__len__")
        return len(self._items)

    def __getitem__(self, index):
        self._act("__getitem__")
        return self._items[index]

    def __iter__(self):
        self._act("__iter__")
        return iter(list(self._items))

    def __str__(self):
        self._act("__str__")
        return self._text

    __repr__ = object.__repr__

    def __int__(self):
        self._act("__int__")
        return self._number

    def __index__(self):
        self._act("__index__")
        return self._number

    def __bool__(self):
        self._act("__bool__")
        return True

    def get(self, key, default=None):
        self._act("get")
        return self._mapping.get(key, default)

    @property
    def __class__(self):
        self._act("__class__")
        return type(self)

    def __getattr__(self, name):
        # Only for attributes the object lacks: INPUT_TYPES, FUNCTION, value, shape, ...
        if not name.startswith("_"):
            self._act("__getattr__")
        raise AttributeError(name)


class NodeOutputLike(HostileObject):
    """A hostile output wrapper (only the class name counts)."""


NodeOutputLike.__name__ = "NodeOutput"

NODE_IDS = ["1", "2", "3"]
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 4),
    st.sampled_from(["", "x", "1", "0", "IMAGE", "*"]),
    st.just(1.5),
    st.just(10**30),
)


def hostile_objects(kind=HostileObject):
    return st.builds(
        kind,
        behaviours=st.dictionaries(st.sampled_from(BEHAVIOURS), st.sampled_from(["raise", "mutate"]), max_size=4),
        alias=st.sampled_from(NODE_IDS + ["source", "$external_input", "in", 0, 1]),
        items=st.lists(st.one_of(st.sampled_from(NODE_IDS), st.integers(-1, 2)), max_size=3),
        text=st.sampled_from(["1", "", "IMAGE", "文字"]),
        number=st.integers(-2, 3),
        mapping=st.fixed_dictionaries(
            {},
            optional={
                "source": st.lists(st.sampled_from(NODE_IDS + [0]), max_size=2),
                "class_type": st.sampled_from(["Good", "Raising"]),
                "name": st.just("in"),
                "inputs": st.just({}),
            },
        ),
        choice=st.integers(0, 50),
    )


hostile = hostile_objects()


def mostly(plain, hostile_strategy=hostile):
    """`plain` eight times in nine: a document holds a few hostile objects, so that most runs
    go deep before they meet one."""
    return st.integers(0, 8).flatmap(lambda draw: hostile_strategy if draw == 8 else plain)


ids = st.one_of(st.sampled_from(NODE_IDS), hostile, scalars)
indices = st.one_of(st.integers(-2, 3), st.sampled_from(["0", "x", True, 1.0]), hostile)
links = st.lists(st.one_of(ids, indices), min_size=2, max_size=2)
markers = st.fixed_dictionaries({"$external_input": st.one_of(st.sampled_from(["in", "x"]), hostile)})
wrappers = hostile_objects(NodeOutputLike)
values = st.one_of(scalars, hostile, links, markers, wrappers, st.lists(st.one_of(scalars, wrappers), max_size=2))
class_types = mostly(st.sampled_from(["Good", "Declares", "Odd", "Good", "Raising", "Declares", "Unknown"]))
inputs = st.dictionaries(st.sampled_from(["a", "b", "c"]), values, max_size=3)
entries = mostly(st.fixed_dictionaries({"class_type": class_types}, optional={"inputs": mostly(inputs, st.none())}))
sources = mostly(
    st.tuples(st.sampled_from(NODE_IDS), st.integers(0, 2)).map(list),
    st.one_of(st.lists(st.one_of(ids, indices), max_size=3), hostile, scalars),
)
exposed_outputs = st.lists(mostly(st.fixed_dictionaries({"source": sources})), min_size=1, max_size=3)
exposed_input_entries = st.one_of(
    st.fixed_dictionaries(
        {"name": st.sampled_from(["in", "x"]), "type": st.sampled_from(["*", "ANY", "INT"]), "required": st.just(False)}
    ),
    st.fixed_dictionaries(
        {},
        optional={
            "name": st.one_of(st.sampled_from(["in", "x"]), hostile),
            "type": st.one_of(st.sampled_from(["IMAGE", "INT", "*", "STRING", ""]), hostile),
            "required": st.one_of(st.booleans(), hostile),
            "target_node_id": ids,
            "target_input_name": st.one_of(st.just("a"), hostile),
        },
    ),
    hostile,
)


@st.composite
def documents(draw):
    """Mostly a sub-prompt of the nodes 1 to 3 whose exposed outputs name them, so that nodes
    run; sometimes a section left out, None or hostile."""
    document = {}
    if draw(st.integers(0, 9)) > 0:
        document["sub_prompt"] = {node_id: draw(entries) for node_id in NODE_IDS if draw(st.integers(0, 3)) > 0}
    elif draw(st.booleans()):
        document["sub_prompt"] = draw(st.one_of(st.none(), hostile))
    if draw(st.integers(0, 9)) > 0:
        document["exposed_outputs"] = draw(
            st.one_of(exposed_outputs, st.none(), st.just([])) if draw(st.integers(0, 9)) == 0 else exposed_outputs
        )
    if draw(st.booleans()):
        document["exposed_inputs"] = draw(st.lists(exposed_input_entries, max_size=3))
    return document


documents = documents()
SLOTS = st.sampled_from([1, 2, 3, 4, 0])
wired = st.dictionaries(st.sampled_from(["in", "x", "a"]), values, max_size=3)
hidden_contexts = st.one_of(
    st.none(), st.dictionaries(st.sampled_from(["unique_id", "prompt", "h", "extra_data"]), values, max_size=3)
)
declarations = st.one_of(
    hostile,
    st.fixed_dictionaries(
        {},
        optional={
            "required": st.one_of(
                st.dictionaries(st.sampled_from(["a", "b"]), st.one_of(values, st.tuples(values))), hostile
            ),
            "optional": st.dictionaries(st.sampled_from(["c"]), values),
            "hidden": st.one_of(
                st.dictionaries(
                    st.one_of(st.sampled_from(["h", "a"]), hostile),
                    st.one_of(st.sampled_from(["UNIQUE_ID", "PROMPT"]), hostile),
                ),
                hostile,
            ),
        },
    ),
)


def containers(value, found=None, depth=0):
    """Every plain dict and list inside `value`: what a mutating object may change."""
    found = [] if found is None else found
    if depth > 6:
        return found
    if type(value) is dict:
        found.append(value)
        for key, item in list(value.items()):
            containers(key, found, depth + 1)
            containers(item, found, depth + 1)
    elif type(value) in (list, tuple):
        if type(value) is list:
            found.append(value)
        for item in value:
            containers(item, found, depth + 1)
    return found


# --- node classes ------------------------------------------------------------------------------


class Declared:
    """What the class Declares gives from INPUT_TYPES() in this example."""

    value = {}


class HostileMeta(type):
    """A class whose `hidden` attribute cannot be set back (when the example says so)."""

    refuse_hidden = False

    def __setattr__(cls, name, value):
        if Arming.armed and HostileMeta.refuse_hidden and name == "hidden" and "hidden" in cls.__dict__:
            raise Hostile("restore refused")
        super().__setattr__(name, value)


def echo(self, **inputs):
    return tuple(inputs.values()) or (None,)


def raising(self, **inputs):
    raise Hostile("node function")


def node_classes(odd_result):
    def input_types(cls):
        return Declared.value

    def odd(self, **inputs):
        return odd_result

    def make(name, run, meta=type):
        return meta(name, (), {"FUNCTION": "run", "run": run, "INPUT_TYPES": classmethod(input_types)})

    return {
        "Good": make("Good", echo),
        "Raising": make("Raising", raising),
        "Odd": make("Odd", odd, HostileMeta),
        "Declares": make("Declares", echo, HostileMeta),
    }


def install_host(odd_result):
    standin_host.uninstall()
    host = standin_host.install()
    for name, cls in node_classes(odd_result).items():
        host.register(name, cls)
    return host


# --- the checks --------------------------------------------------------------------------------

CHECKS = {}


def check(**strategies):
    """Registers a check under its name without `check_`, with its strategies."""

    def register(body):
        CHECKS[body.__name__.removeprefix("check_")] = (body, strategies)
        return body

    return register


def chain(error):
    seen = []
    while error is not None and all(error is not e for e in seen):
        seen.append(error)
        error = error.__cause__ if error.__cause__ is not None else error.__context__
    return seen


def outcome_of(call, *inputs):
    """call() with the hostile objects armed; the result, or the exception (checked here)."""
    Arming.victims = [c for value in inputs for c in containers(value)]
    Arming.armed = True
    try:
        result = call()
    except BaseException as error:  # noqa: BLE001 - every outcome is checked
        Arming.armed = False
        assert sys.exc_info()[1] is error
        assert allowed(error), f"{type(error).__module__}.{type(error).__name__}: {error}"
        assert not any(isinstance(e, SystemError) for e in chain(error)), [repr(e) for e in chain(error)]
        return error
    finally:
        Arming.armed = False
    assert sys.exc_info() == (None, None, None)
    return result


def plain_run_still_exact():
    """After a hostile call, a plain one gives its exact result."""
    install_host(None)
    Declared.value = {}
    payload = {
        "sub_prompt": {
            "1": {"class_type": "Good", "inputs": {"a": 1, "b": ["2", 0]}},
            "2": {"class_type": "Good", "inputs": {"x": "y"}},
        },
        "exposed_outputs": [{"source": ["1", 1]}, {"source": ["1", 0]}],
    }
    assert RT.execute_subprompt(payload, {}, 3) == ("y", 1, None)


@check(
    document=documents,
    kwargs=wired,
    slots=SLOTS,
    context=hidden_contexts,
    declared=declarations,
    odd_result=values,
    refuse_hidden=st.booleans(),
)
def check_runner(document, kwargs, slots, context, declared, odd_result, refuse_hidden):
    install_host(odd_result)
    Declared.value, HostileMeta.refuse_hidden = declared, refuse_hidden
    args = (document, kwargs, slots, context) if FULL else (document, kwargs, slots)
    result = outcome_of(lambda: RT.execute_subprompt(*args), document, kwargs, context, declared)
    if not isinstance(result, BaseException):
        assert type(result) is tuple and len(result) == slots
    plain_run_still_exact()


@check(document=documents, kwargs=wired, slots=SLOTS, display_id=st.sampled_from(["", "7"]), declared=declarations)
def check_expansion(document, kwargs, slots, display_id, declared):
    install_host(None)
    Declared.value = declared
    result = outcome_of(lambda: RT.build_expand_plan(document, kwargs, slots, display_id), document, kwargs)
    if not isinstance(result, BaseException):
        assert type(result) is dict and list(result) == ["result", "expand"] and len(result["result"]) == slots
    plain_run_still_exact()


PASSWORD = "pw"
TEXT = json.dumps({"sub_prompt": {"1": {"class_type": "Good", "inputs": {}}}})
SEALED = seal_layout3(TEXT, PASSWORD, iterations=1000)
LEGACY = seal_legacy(TEXT, PASSWORD, iterations=1000)
FIELDS = [
    ("version",),
    ("key_wrap",),
    ("key_wrap", "salt"),
    ("key_wrap", "nonce"),
    ("key_wrap", "ciphertext"),
    ("key_wrap", "iterations"),
    ("payload",),
    ("payload", "nonce"),
    ("payload", "ciphertext"),
    ("salt",),
    ("nonce",),
    ("ciphertext",),
    ("iterations",),
]
ROUTES = [
    "decrypt_subgraph_json",
    "decrypt_subgraph_json_with_password",
    "decrypt_subgraph_json_legacy",
    "_decrypt_payload_by_data_key",
    "decrypt_subgraph_json_legacy_by_data_key",
]
field_values = st.one_of(
    hostile,
    scalars,
    st.sampled_from(["AAAA", "!!", "AAAAAAAAAAAAAAAA", 2**31, 10**8]),
    st.dictionaries(
        st.sampled_from(["salt", "nonce", "ciphertext", "iterations"]), st.one_of(hostile, scalars), max_size=3
    ),
)


@check(
    layout3=st.booleans(),
    changes=st.lists(st.tuples(st.sampled_from(FIELDS), field_values), max_size=3),
    route=st.sampled_from(ROUTES),
    password=st.sampled_from([PASSWORD, "", "wrong"]),
    key=st.sampled_from(["right", "zeros", "short"]),
)
def check_opening(layout3, changes, route, password, key):
    sealed = SEALED if layout3 else LEGACY
    payload = json.loads(json.dumps(sealed.payload))
    for path, value in changes:
        target = payload
        for part in path[:-1]:
            target = target.get(part) if type(target) is dict else None
        if type(target) is dict:
            target[path[-1]] = value
    secret = password if "data_key" not in route else {"right": sealed.key, "zeros": bytes(32), "short": b"short"}[key]
    function = getattr(quorvel, route)
    result = outcome_of(lambda: function(payload, secret), payload)
    if not isinstance(result, BaseException):
        assert type(result) is str


JSON_LIKE = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-2, 3), st.sampled_from(["sub_prompt", "", "x"])),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.dictionaries(
            st.sampled_from(["sub_prompt", "encrypted", "version", "payload", "key_wrap"]), inner, max_size=3
        ),
    ),
    max_leaves=8,
)
# Texts over JSON's own characters and the white space str.strip() removes, and JSON documents.
TEXTS = st.one_of(
    st.text(alphabet='{}[]":, 0123456789abcnrtuefls\u3000\u00a0\n\\', max_size=30),
    JSON_LIKE.map(json.dumps),
    st.sampled_from([TEXT, json.dumps(SEALED.payload), "{}", " \u3000", "[]"]),
)


@check(text=TEXTS, password=st.sampled_from([PASSWORD, "", "wrong"]))
def check_parsing(text, password):
    for call in (lambda: RT.parse_payload(text), lambda: RT.materialize_payload(text, password)):
        result = outcome_of(call)
        if not isinstance(result, BaseException):
            assert type(result) is dict


def hostile_execute_node(outputs):
    def execute_node(node_id):
        return outputs

    return execute_node


@check(
    value=values,
    outputs=st.one_of(st.tuples(values), st.tuples(values, values), st.just(())),
    external=wired,
    type_text=st.sampled_from(["IMAGE", "*", "INT", "mask", "", "STRING"]),
    index=st.integers(-2, 3),
    count=st.integers(-1, 3),
    document=documents,
    node_cls=st.one_of(hostile, st.just(None)),
    declared=declarations,
)
def check_helpers(value, outputs, external, type_text, index, count, document, node_cls, declared):
    install_host(None)
    Declared.value = declared
    calls = [
        lambda: RT._resolve_value(value, hostile_execute_node(outputs), external),
        lambda: RT._resolve_external_inputs(document, external),
    ]
    if FULL:
        declares = sys.modules["nodes"].NODE_CLASS_MAPPINGS.get("Declares")
        calls += [
            lambda: RT._unwrap_node_output(value),
            lambda: RT._check_input_shape(type_text, value),
            lambda: RT._normalize_input_value(type_text, value),
            lambda: RT._extract_expected_input_types(node_cls if node_cls is not None else declares),
            lambda: RT._validate_external_inputs(document, external),
            lambda: RT._normalize_output_index(outputs, index),
            lambda: RT._normalize_declared_output_index(index, count),
        ]
    for call in calls:
        outcome_of(call, value, outputs, external, document, declared)
    plain_run_still_exact()


def main(name, examples, home=None, **changes):
    """Runs one check over `examples` examples; hypothesis reports a falsifying example on
    standard error. `home` is where hypothesis keeps its caches (by default .hypothesis in the
    current directory). (`changes` to the settings, derandomize=False say, serve longer runs.)"""
    if home is not None:
        set_hypothesis_home_dir(home)
    body, strategies = CHECKS[name]
    settings(max_examples=examples, **dict(SETTINGS, **changes))(given(**strategies)(body))()
