"""Faults a hostile host or payload could reach: the caller's handled exception leaking into
generators, false link cycles across threads, a cleanup failing through host-reachable
state, a re-entrant signature build, functions that standard tools could not pickle or copy
(and a readable code address), and host code changing a dict while the runner walks it.
Allocation failure has its own sweep (test_hardening_allocation.py)."""

import copy
import gc
import inspect
import pickle
import sys
import threading

import pytest

from conftest import run_python_ok
from declarations import FUNCTIONS, METHODS
from execution_graph import document, keep_execute_nodes, node
from hardening_host import node_class
from payloads import seal_layout3, seal_legacy

pytestmark = pytest.mark.both

FULL = sys.version_info[:2] != (3, 10)


class Boom(Exception):
    pass


# --- the handled exception of a generator or coroutine ------------------------------------------
#
# A call made while an exception is handled (by the caller or by the generator itself) must
# leave the generator's own handled exception as it was: afterwards, resumed where nothing is
# handled, sys.exc_info() inside it is empty and a new exception has no __context__.

SEALED = seal_layout3("{}", "pw", iterations=1000).payload
LEGACY = seal_legacy("{}", "pw", iterations=1000).payload


def raise_boom(self):
    raise Boom("node")


def failing_node(runtime):
    return lambda: runtime.execute_subprompt(document({"1": node("Failing")}, outputs=[("1", 0)]), {}, 1)


def bad_output_index(runtime):
    return lambda: runtime.execute_subprompt(document({"1": node("Failing")}, outputs=[("1", "x")]), {}, 1)


class RefusingRestore(type):
    """A node class whose `hidden` cannot be deleted again after its call."""

    def __delattr__(cls, name):
        raise LookupError("delete refused")


def failing_node_restore_refused(runtime):
    return lambda: runtime.execute_subprompt(document({"1": node("RestoreRefused")}, outputs=[("1", 0)]), {}, 1)


class Unconvertible:
    """An index that int() refuses and whose text cannot be made either."""

    def __int__(self):
        raise ValueError("no int")

    def __str__(self):
        raise LookupError("no text")


def index_without_text(runtime):
    return lambda: runtime.execute_subprompt(document({"1": node("Failing")}, outputs=[("1", Unconvertible())]), {}, 1)


def bad_link_index(runtime):
    return lambda: runtime.build_expand_plan(document({"1": node("Failing", a=["1", "x"])}), {}, 1)


def wrong_password(quorvel, payload):
    return lambda: quorvel.decrypt_subgraph_json(payload, "wrong")


def sealed_text_wrong_password(quorvel):
    import json

    return lambda: quorvel.BlackBoxRuntime.materialize_payload(json.dumps(SEALED), "wrong")


def chained_to_handled(caught, handled):
    """A node's own error, raised while `handled` was being handled."""
    assert type(caught) is Boom and caught.__context__ is handled and caught.__cause__ is None


def conversion_chained(message):
    def check(caught, handled):
        assert type(caught) is ValueError and str(caught) == message
        assert type(caught.__cause__) is ValueError and caught.__context__ is caught.__cause__
        assert caught.__cause__.__context__ is handled

    return check


def restore_error_chained(caught, handled):
    """The restore's error replaces the node's, which it carries, raised while `handled` was."""
    assert type(caught) is LookupError and str(caught) == "delete refused"
    assert type(caught.__context__) is Boom and caught.__context__.__context__ is handled


def message_error_chained(caught, handled):
    """The message's own error, made while int()'s error was handled."""
    assert type(caught) is LookupError and str(caught) == "no text"
    assert type(caught.__context__) is ValueError and str(caught.__context__) == "no int"
    assert caught.__context__.__context__ is handled


def tag_failure_chained(caught, handled):
    from cryptography.exceptions import InvalidTag

    assert type(caught) is ValueError and str(caught) == "Password 不正确或密文已损坏"
    assert type(caught.__cause__) is InvalidTag and caught.__context__ is caught.__cause__
    assert caught.__cause__.__context__ is handled


PATHS = [
    pytest.param(
        lambda q: failing_node(q.BlackBoxRuntime),
        chained_to_handled,
        id="node function raising",
        marks=pytest.mark.full,
    ),
    pytest.param(
        lambda q: failing_node_restore_refused(q.BlackBoxRuntime),
        restore_error_chained,
        id="node function raising, restore refused",
        marks=pytest.mark.full,
    ),
    pytest.param(
        lambda q: bad_output_index(q.BlackBoxRuntime),
        conversion_chained("黑盒输出映射索引无效: 1[x]"),
        id="exposed-output index not a number",
        marks=pytest.mark.full,
    ),
    pytest.param(
        lambda q: index_without_text(q.BlackBoxRuntime),
        message_error_chained,
        id="exposed-output index whose message cannot be made",
        marks=pytest.mark.full,
    ),
    pytest.param(
        lambda q: bad_link_index(q.BlackBoxRuntime),
        conversion_chained("子图连线输出索引无效: 1[x]"),
        id="link index not a number in a plan",
        marks=pytest.mark.full,
    ),
    pytest.param(lambda q: wrong_password(q, SEALED), tag_failure_chained, id="wrong password, layout 3"),
    pytest.param(lambda q: wrong_password(q, LEGACY), tag_failure_chained, id="wrong password, earlier layout"),
    pytest.param(sealed_text_wrong_password, tag_failure_chained, id="wrong password, materialised"),
]


def attempt(action):
    try:
        action()
    except Exception as error:  # noqa: BLE001 - the error is checked by the case
        return error
    raise AssertionError("the call raised nothing")


def state_inside():
    """What the suspended body sees once resumed: its handled exception, and the context a new
    exception takes."""
    handled_now = sys.exc_info()[1]
    try:
        raise KeyError("later")
    except KeyError as later:
        return handled_now, later.__context__


def generator_body(action, own):
    if own:
        try:
            raise LookupError("the generator's own")
        except LookupError as handled:
            caught = attempt(action)
            yield
            return caught, handled, state_inside()
    caught = attempt(action)
    yield
    return caught, None, state_inside()


class Pause:
    def __await__(self):
        yield


async def coroutine_body(action, own):
    if own:
        try:
            raise LookupError("the coroutine's own")
        except LookupError as handled:
            caught = attempt(action)
            await Pause()
            return caught, handled, state_inside()
    caught = attempt(action)
    await Pause()
    return caught, None, state_inside()


def resume(body):
    try:
        body.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the body did not finish")


@pytest.mark.cryptography
@pytest.mark.parametrize("make_body", [generator_body, coroutine_body], ids=["generator", "coroutine"])
@pytest.mark.parametrize("own", [False, True], ids=["caller handling", "body handling its own"])
@pytest.mark.parametrize("make_action, check_caught", PATHS)
def test_a_call_inside_except_leaves_a_suspended_body_as_it_was(
    quorvel, host, make_action, check_caught, make_body, own
):
    host.register("Failing", node_class("Failing", raise_boom))
    host.register("RestoreRefused", node_class("RestoreRefused", raise_boom, meta=RefusingRestore))
    body = make_body(make_action(quorvel), own)
    try:
        raise RuntimeError("the caller's")
    except RuntimeError as error:
        outer = error
        body.send(None)  # runs to the pause, the call made inside the body
    caught, handled, (handled_after, later_context) = resume(body)
    check_caught(caught, handled if own else outer)
    assert handled_after is handled
    assert later_context is handled
    assert sys.exc_info() == (None, None, None)


# --- link cycles are per thread --------------------------------------------------------------------


def slow_pair(barrier, runs):
    """Slow: waits (the GIL released) until a second run of it has started, then gives 41."""

    def run(self):
        runs.append(threading.get_ident())
        barrier.wait()
        return (41,)

    return node_class("Slow", run)


def plus_one():
    return node_class("PlusOne", lambda self, x: (x + 1,))


def on_threads(count, function, *args):
    """function(*args) on `count` threads at once; their results, or the first error raised."""
    results, errors = [None] * count, []

    def work(index):
        try:
            results[index] = function(*args)
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            errors.append(error)

    threads = [threading.Thread(target=work, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def test_a_link_resolved_on_two_threads_at_once_is_no_cycle(runtime, host, monkeypatch):
    barrier, runs = threading.Barrier(2, timeout=10), []
    host.register("Slow", slow_pair(barrier, runs))
    host.register("PlusOne", plus_one())
    original = runtime._resolve_value

    def on_two_threads(value, execute_node, external_inputs):
        if not (isinstance(value, list) and len(value) == 2):
            return original(value, execute_node, external_inputs)
        first, second = on_threads(2, original, value, execute_node, external_inputs)
        assert first == second
        return first

    monkeypatch.setattr(runtime, "_resolve_value", staticmethod(on_two_threads))
    payload = document({"1": node("PlusOne", x=["2", 0]), "2": node("Slow")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (42,)
    # Reached on two threads while neither run had finished, it ran on both, as a runner
    # written in Python would run it.
    assert len(set(runs)) == 2


def test_a_kept_execute_node_called_on_two_threads_at_once_is_no_cycle(runtime, host, monkeypatch):
    barrier, runs = threading.Barrier(2, timeout=10), []
    host.register("Slow", slow_pair(barrier, runs))
    host.register("PlusOne", plus_one())
    kept = keep_execute_nodes(runtime, monkeypatch)
    payload = document(
        {"1": node("PlusOne", x=["3", 0]), "2": node("Slow"), "3": node("PlusOne", x=1)}, outputs=[("1", 0)]
    )
    assert runtime.execute_subprompt(payload, {}, 1) == (3,)
    assert on_threads(2, kept[0], "2") == [(41,), (41,)]
    assert len(set(runs)) == 2
    assert kept[0]("2") == (41,)  # cached now: the node does not run again
    assert len(runs) == 2


CYCLES = [
    pytest.param({"1": node("PlusOne", x=["1", 0])}, "1", id="self link"),
    pytest.param({"1": node("PlusOne", x=["2", 0]), "2": node("PlusOne", x=["1", 0])}, "1", id="two nodes"),
]


@pytest.mark.parametrize("thread", ["main thread", "worker thread"])
@pytest.mark.parametrize("sub_prompt, reached_again", CYCLES)
def test_a_cycle_on_one_thread_is_still_refused(runtime, host, sub_prompt, reached_again, thread):
    host.register("PlusOne", plus_one())

    def run():
        return runtime.execute_subprompt(document(sub_prompt, outputs=[("1", 0)]), {}, 1)

    with pytest.raises(ValueError) as raised:
        run() if thread == "main thread" else on_threads(1, run)
    assert str(raised.value) == f"子图存在循环连线: {reached_again}"


def test_a_node_that_reaches_itself_through_its_own_run_is_a_cycle(runtime, host, monkeypatch):
    kept = keep_execute_nodes(runtime, monkeypatch)

    def run(self, x):
        kept[0]("2")  # the node itself, still running on this thread in this call

    host.register("PlusOne", plus_one())
    host.register("Reentrant", node_class("Reentrant", run))
    payload = document({"1": node("PlusOne", x=["2", 0]), "2": node("Reentrant", x=1)}, outputs=[("1", 0)])
    with pytest.raises(ValueError, match="^子图存在循环连线: 2$"):
        runtime.execute_subprompt(payload, {}, 1)


# --- the running marks are out of the host's reach --------------------------------------------------


class Colliding:
    """Hashes like a node id; once armed, comparing it raises."""

    armed = False

    def __init__(self, hash_value):
        self.hash_value = hash_value

    def __hash__(self):
        return self.hash_value

    def __eq__(self, other):
        if Colliding.armed:
            raise RuntimeError("compared")
        return False


def plant_colliding_elements(execute_node):
    """The attack on marks kept in a set the call state holds: each set reachable from
    execute_node's own state gets, ahead of every element, one that hashes alike and refuses
    to be compared, so removing the element fails."""
    for held in gc.get_referents(execute_node):
        if type(held) is not tuple:
            continue
        for value in held:
            if type(value) is set:
                for element in list(value):
                    value.discard(element)
                    value.add(Colliding(hash(element)))
                    value.add(element)
    Colliding.armed = True


@pytest.mark.parametrize("node_raises", [False, True], ids=["node returning", "node raising"])
def test_a_host_reaching_the_call_state_cannot_break_the_cycle_marks(runtime, host, monkeypatch, node_raises):
    kept = keep_execute_nodes(runtime, monkeypatch)
    own_error = Boom("the node's own")

    def run(self):
        plant_colliding_elements(kept[-1])
        if node_raises:
            raise own_error
        return (7,)

    host.register("Source", node_class("Source", run))
    host.register("PlusOne", plus_one())
    payload = document({"1": node("PlusOne", x=["2", 0]), "2": node("Source")}, outputs=[("1", 0)])
    Colliding.armed = False
    try:
        if node_raises:
            with pytest.raises(Boom) as raised:
                runtime.execute_subprompt(payload, {}, 1)
            assert raised.value is own_error and raised.value.__context__ is None
        else:
            assert runtime.execute_subprompt(payload, {}, 1) == (8,)
    finally:
        Colliding.armed = False


# --- __signature__ and __annotations__ are built once ------------------------------------------------


def fresh_inner_function(runtime, host, monkeypatch):
    """An execute_node no one has introspected yet."""
    kept = keep_execute_nodes(runtime, monkeypatch)
    host.register("PlusOne", plus_one())
    runtime.execute_subprompt(
        document({"1": node("PlusOne", x=["2", 0]), "2": node("PlusOne", x=1)}, outputs=[("1", 0)]), {}, 1
    )
    monkeypatch.undo()
    return kept[0]


def test_a_signature_read_while_it_is_built_is_the_one_kept(runtime, host, monkeypatch):
    function = fresh_inner_function(runtime, host, monkeypatch)
    real_parameter, real_signature = inspect.Parameter, inspect.Signature
    read_inside, built = [], []

    class Recorded(real_signature):
        __slots__ = ("__weakref__",)

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            import weakref

            built.append(weakref.ref(self))

    class Reentrant(real_parameter):
        __slots__ = ()

        def __init__(self, *args, **kwargs):
            if not read_inside:
                read_inside.append(None)
                read_inside[0] = function.__signature__  # built and stored inside this build
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(inspect, "Parameter", Reentrant)
    monkeypatch.setattr(inspect, "Signature", Recorded)
    outer = function.__signature__
    monkeypatch.undo()
    assert read_inside[0] is outer
    assert function.__signature__ is outer
    del outer
    read_inside.clear()
    gc.collect()
    # Two were built; the one that came second was released.
    assert len(built) == 2 and [ref() is not None for ref in built] == [True, False]


ANNOTATIONS_READ_DURING_THEIR_BUILD = """
import gc
import quorvel

function = quorvel._b64e  # never introspected in this fresh interpreter
read_inside, reading = [], [False]

def read_during_collection(phase, info):
    if phase == "start" and reading[0] and not read_inside:
        read_inside.append(function.__annotations__)

gc.callbacks.append(read_during_collection)
# A dict taken from the interpreter's free list is not counted: with the list emptied, the
# dict the build makes is a new object, and the threshold of 1 starts a collection there.
emptied = [{} for _ in range(200)]
gc.set_threshold(1)
reading[0] = True
annotations = function.__annotations__
reading[0] = False
gc.set_threshold(700)
print(bool(read_inside), bool(read_inside) and read_inside[0] is annotations, function.__annotations__ is annotations)
"""


@pytest.mark.cryptography
def test_annotations_read_while_they_are_built_are_the_ones_kept():
    # On 3.10 and 3.11 a collection runs inside the allocation that starts it, so building
    # the annotations starts one, whose callback reads them.
    read_inside, kept_inside, kept = run_python_ok(ANNOTATIONS_READ_DURING_THEIR_BUILD).split()
    if read_inside != "True":
        pytest.skip("this interpreter ran no collection while the annotations were built")
    assert (kept_inside, kept) == ("True", "True")


# --- pickle and copy; no layout members -----------------------------------------------------------


def module_functions(quorvel):
    functions = [getattr(quorvel, name) for name, _, _ in FUNCTIONS]
    return functions + [getattr(quorvel.BlackBoxRuntime, name) for name, _, _ in METHODS]


TOOLS = [
    pytest.param(lambda value, p=protocol: pickle.loads(pickle.dumps(value, protocol=p)), id=f"pickle {protocol}")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
]
TOOLS += [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]


@pytest.mark.parametrize("tool", TOOLS)
def test_module_functions_pickle_and_copy_as_themselves(quorvel, tool):
    for function in module_functions(quorvel):
        assert tool(function) is function, function.__qualname__
    # A whole structure holding them, as a host's saved state might.
    held = {"runner": quorvel.BlackBoxRuntime.execute_subprompt, "seal": [quorvel.encrypt_subgraph_json]}
    assert tool(held) == held


def tool_outcome(tool, value):
    """What `tool` makes of `value`: the same object, another one, or the error it raised."""
    try:
        result = tool(value)
    except Exception as error:  # noqa: BLE001 - compared with a Python function's outcome
        return (type(error), str(error))
    return "the same object" if result is value else ("another object", result)


def python_twin(function):
    """A local def standing where `function` stands: same qualified name and module."""

    def twin():
        pass

    twin.__qualname__ = function.__qualname__
    twin.__name__ = function.__name__
    twin.__module__ = function.__module__
    return twin


def inner_functions(quorvel, host, monkeypatch):
    """execute_node (handed to a replaced _resolve_value) and, in the full build,
    _collapse_singleton (handed to no one: found among the live objects while it runs)."""
    runtime = quorvel.BlackBoxRuntime
    found = [fresh_inner_function(runtime, host, monkeypatch)]
    if FULL:
        function_type = type(quorvel._b64e)
        original = runtime._unwrap_node_output

        def finding(value):
            found.extend(
                o
                for o in gc.get_objects()
                if type(o) is function_type and o.__name__ == "_collapse_singleton" and o not in found
            )
            return original(value)

        monkeypatch.setattr(runtime, "_unwrap_node_output", staticmethod(finding))
        runtime._normalize_input_value("IMAGE", [5])
        monkeypatch.undo()
        assert [f.__qualname__ for f in found[1:]] == [
            "BlackBoxRuntime._normalize_input_value.<locals>._collapse_singleton"
        ]
    return found


@pytest.mark.parametrize("tool", TOOLS)
def test_inner_functions_refuse_to_pickle_as_local_defs_do(quorvel, host, monkeypatch, tool):
    for function in inner_functions(quorvel, host, monkeypatch):
        assert tool_outcome(tool, function) == tool_outcome(tool, python_twin(function)), function.__qualname__


def test_static_methods_as_stored_behave_as_python_static_methods(quorvel):
    class Twin:
        @staticmethod
        def parse_payload(subgraph_json):
            pass

    stored = vars(quorvel.BlackBoxRuntime)["parse_payload"]
    for tool in (pickle.dumps, copy.copy, copy.deepcopy):
        assert tool_outcome(tool, stored) == tool_outcome(tool, vars(Twin)["parse_payload"])


def int_attributes(function):
    values = {}
    for name in dir(function):
        value = getattr(function, name, None)
        if type(value) is int:
            values[name] = value
    return values


def test_functions_show_no_layout_members_and_no_addresses(quorvel, host, monkeypatch):
    reference = python_twin(quorvel._b64e)
    for function in module_functions(quorvel) + inner_functions(quorvel, host, monkeypatch):
        for member in ("__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"):
            assert not hasattr(function, member), (function.__qualname__, member)
        # No integer at all, so no address (a def shows none either).
        assert int_attributes(function) == int_attributes(reference) == {}, function.__qualname__


# --- host code changing a dict while it is walked --------------------------------------------------
#
# The oracle is Python's own loop over the same dict with the same change made at the same
# point: the module walks exact dicts itself, and must raise exactly what that loop raises
# (or walk exactly what it walks). Each change is made to a dict with the keys a, b and c,
# right after the entry "a" was taken; `make(name)` gives a value for a new entry.


def add_key(d, make):
    d["added"] = make("added")


def remove_later_key(d, make):
    del d["c"]


def swap_visited_key(d, make):
    del d["a"]
    d["added"] = make("added")


def change_later_value(d, make):
    d["c"] = make("changed")


def move_later_key_to_the_end(d, make):
    del d["b"]
    d["b"] = make("moved")


def clear_and_refill(d, make):
    d.clear()
    d.update((key, make(key + "2")) for key in "abc")


MUTATIONS = [
    pytest.param(m, id=m.__name__.replace("_", " "))
    for m in (
        add_key,
        remove_later_key,
        swap_visited_key,
        change_later_value,
        move_later_key_to_the_end,
        clear_and_refill,
    )
]


def python_walk(mapping, mutation, make):
    """The keys a Python loop over mapping.items() takes (with their values), and the error
    it ends with (or None), the mutation made right after the entry "a"."""
    walked = []
    try:
        for key, value in mapping.items():
            walked.append((key, value))
            if key == "a":
                mutation(mapping, make)
    except RuntimeError as error:
        return walked, (RuntimeError, str(error))
    return walked, None


def raised_by(action):
    try:
        action()
    except RuntimeError as error:
        return (RuntimeError, str(error))
    return None


def upper(name):
    return name.upper()


@pytest.mark.parametrize("mutation", MUTATIONS)
def test_a_node_changing_the_inputs_being_walked_meets_pythons_loop(runtime, host, monkeypatch, mutation):
    def inputs():
        return {"a": ["2", 0], "b": "B", "c": "C"}

    payload = document({"1": {"class_type": "Taker", "inputs": inputs()}, "2": node("Changer")}, outputs=[("1", 0)])
    taken, resolved = [], []

    def change(self):
        mutation(payload["sub_prompt"]["1"]["inputs"], upper)
        return ("from 2",)

    host.register("Changer", node_class("Changer", change))
    host.register("Taker", node_class("Taker", lambda self, **kwargs: taken.append(kwargs) or (1,)))
    original = runtime._resolve_value

    def recording(value, execute_node, external_inputs):
        resolved.append(value)
        return original(value, execute_node, external_inputs)

    monkeypatch.setattr(runtime, "_resolve_value", staticmethod(recording))
    error = raised_by(lambda: runtime.execute_subprompt(payload, {}, 1))

    expected_walk, expected_error = python_walk(inputs(), mutation, upper)
    assert error == expected_error
    assert resolved == [value for _, value in expected_walk]
    if expected_error is None:
        assert taken == [{key: "from 2" if key == "a" else value for key, value in expected_walk}]


def echo_entry(name):
    return node("Echo", a="A", b="B", c="C")


PLAN_WALKS = [
    # The builder call that changes the document right after handling the entry "a", and
    # the dict it changes (the one a pass is walking then).
    pytest.param("node", "sub_prompt", echo_entry, id="node pass, sub_prompt"),
    pytest.param("set_input", "sub_prompt", echo_entry, id="input pass, sub_prompt"),
    pytest.param("set_input", "inputs", upper, id="input pass, a node's inputs"),
]


@pytest.mark.full
@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("builder_call, changed, make", PLAN_WALKS)
def test_a_builder_changing_the_document_during_a_pass_meets_pythons_loop(
    runtime, host, monkeypatch, builder_call, changed, make, mutation
):
    from standin_host import graph_utils

    def sub_prompt():
        # Node ids a, b and c, each with the inputs a, b and c.
        return {key: echo_entry(key) for key in "abc"}

    payload = document(sub_prompt(), outputs=[("a", 0)])
    target = payload["sub_prompt"] if changed == "sub_prompt" else payload["sub_prompt"]["a"]["inputs"]
    host.register("Echo", node_class("Echo", lambda self, **kwargs: (1,)))
    handled = []

    def after_handling(entry):
        handled.append(entry)
        if entry == "a" and handled.count("a") == 1:
            mutation(target, make)

    if builder_call == "node":
        standin_node = host.graph.GraphBuilder.node

        def node_then_change(self, class_type, *, id):
            handle = standin_node(self, class_type, id=id)
            after_handling(id)
            return handle

        monkeypatch.setattr(host.graph.GraphBuilder, "node", node_then_change)
    else:
        standin_set_input = graph_utils.NodeHandle.set_input

        def set_input_then_change(self, name, value):
            standin_set_input(self, name, value)
            if self.id.endswith(".a"):
                after_handling(name)

        monkeypatch.setattr(graph_utils.NodeHandle, "set_input", set_input_then_change)

    error = raised_by(lambda: runtime.build_expand_plan(payload, {}, 1))

    fresh = sub_prompt() if changed == "sub_prompt" else sub_prompt()["a"]["inputs"]
    expected_walk, expected_error = python_walk(fresh, mutation, make)
    assert error == expected_error
    if changed == "sub_prompt" and builder_call == "node":
        assert [entry for entry in handled] == [key for key, _ in expected_walk]
    if changed == "inputs":
        assert handled == [key for key, _ in expected_walk]


class Hashing(str):
    """A hidden-input name that, once armed, runs `on_hash` whenever it is hashed (the runner
    looks each name up in the black box's hidden context while it walks the hidden section)."""

    armed = False

    def __new__(cls, name, on_hash):
        self = super().__new__(cls, name)
        self.on_hash = on_hash
        return self

    def __hash__(self):
        if Hashing.armed:
            self.on_hash()
        return super().__hash__()

    __eq__ = str.__eq__


@pytest.mark.full
@pytest.mark.parametrize("mutation", MUTATIONS)
def test_a_hidden_name_changing_the_hidden_section_meets_pythons_loop(runtime, host, mutation):
    context = {"unique_id": "u"}

    def section():
        done = []

        def change_once():
            if not done:
                done.append(True)
                mutation(declared, upper)

        declared = {Hashing("a", change_once): "UNIQUE_ID", "b": "PROMPT", "c": "EXTRA_DATA"}
        return declared

    def python_loop(declared):
        # The runner's loop over the hidden section, in Python.
        names = []
        for key, _hidden_type in declared.items():
            context.get(key)
            names.append(str(key))
        return names

    seen = []
    host.register(
        "Hidden",
        node_class(
            "Hidden", lambda self: seen.append(list(vars(type(self).hidden))) or (1,), declared={"hidden": section()}
        ),
    )
    model = section()
    Hashing.armed = True
    try:
        error = raised_by(
            lambda: runtime.execute_subprompt(document({"1": node("Hidden")}, outputs=[("1", 0)]), {}, 1, context)
        )
        expected_error = raised_by(lambda: seen.append(python_loop(model)))
    finally:
        Hashing.armed = False
    assert error == expected_error
    if expected_error is None:
        attributes, names = seen
        assert attributes == ["prompt", "unique_id", "extra_pnginfo", "dynprompt", "extra_data"] + names


class OwnItems(dict):
    """A dict subclass whose items() says something else than its contents."""

    def items(self):
        return iter([("declared", ("INT",)), ("second", "EXTRA_DATA")])


@pytest.mark.full
def test_dict_subclasses_are_walked_through_their_own_items(runtime, host):
    declared = {"required": OwnItems(ignored=("FLOAT",)), "hidden": OwnItems(ignored="PROMPT")}
    assert runtime._extract_expected_input_types(node_class("Declared", None, declared)) == {
        "declared": "INT",
        "second": "EXTRA_DATA",
    }
    seen = []
    host.register(
        "Hidden", node_class("Hidden", lambda self: seen.append(vars(type(self).hidden)) or (1,), declared=declared)
    )
    runtime.execute_subprompt(document({"1": node("Hidden")}, outputs=[("1", 0)]), {}, 1, {"extra_data": "x"})
    assert list(seen[0])[5:] == ["declared", "second"]
    assert "ignored" not in seen[0] and seen[0]["second"] == "x"
