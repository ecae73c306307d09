"""The measured cases: for each, how to make the module's operation and its floor in a probe
process, how to check that both did the same work, how many repetitions each clock takes, and
the issue's target where one applies."""

import json
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass

from . import crypto_floors, floors, graphs
from .fixtures import PASSWORD, TEXT_SIZES

SIZES = (10, 100, 1000, 10000)
QUICK_SIZES = (10,)
DISPLAY_ID = "12"
# A host's hidden context with every key the runner reads.
HIDDEN_CONTEXT = {"unique_id": "12", "prompt": {}, "extra_pnginfo": {}, "dynprompt": {}, "extra_data": {}}


@dataclass
class Case:
    key: str  # names the case on probe command lines
    row: int  # the row
    title: str
    per: int  # figures are divided by this: nodes, or 1 for one call
    unit: str  # "node" or "call"
    reps: int  # callgrind: measured repetitions (against none)
    inner: int  # wall clock: calls per timed round
    rounds: int  # wall clock: timed rounds (the median is taken)
    make: Callable  # make(env, side) -> the zero-argument operation; side "module" or "floor"
    check: Callable  # check(module_result, floor_result): raises AssertionError on a mismatch
    # The operation's `observed` attribute, where it has one, gives what the check compares
    # (the result and the host's record of the work); else the check compares op()'s results.
    floor: bool = True
    target: float | None = None  # at most this ratio, full interface only


# Repetitions by graph size: (callgrind, wall-clock calls per round, wall-clock rounds).
# Enough callgrind repetitions that each count covers several thousand node runs: a collection
# of the older generations (which walks the whole heap, the harness's own objects included)
# then weighs at its average rate instead of landing whole in a short window of one side.
RUNNER_REPS = {10: (400, 10, 21), 100: (40, 2, 21), 1000: (4, 1, 11), 10000: (1, 1, 5)}
BUILDER_REPS = {10: (400, 40, 21), 100: (40, 4, 21), 1000: (4, 1, 15), 10000: (1, 1, 7)}


def _runner_case(shape, size, interface):
    def make(env, side):
        graph = graphs.make(shape, size)
        sys.setrecursionlimit(max(sys.getrecursionlimit(), 3 * size + 1000))
        host, nodes, document, slots = env.host, env.nodes, graph.document, graph.slots
        if side == "floor":
            floor = floors.runner_floor if interface == "full" else floors.runner_floor_310

            def run():
                outputs = floor(nodes, graph)
                return tuple(outputs[position][0] for position in graph.output_positions)
        elif interface == "full":
            runtime = env.runtime

            def run():
                return runtime.execute_subprompt(document, {}, slots, HIDDEN_CONTEXT)
        else:
            runtime = env.runtime

            def run():
                return runtime.execute_subprompt(document, {}, slots)

        def op():
            result = run()
            host.forget_calls()
            return result

        def observed():
            # What the check compares: the outputs and the host's record of the run, its
            # registry lookups sorted (the runner looks a class up before its sources run, the
            # floor's loop after) and its interrupt checks counted.
            interrupt_checks = host.before_node_execution_calls
            result = run()
            work = (result, sorted(host.lookups), host.before_node_execution_calls - interrupt_checks)
            host.forget_calls()
            return work

        op.observed = observed
        return op

    target = 0.25 if interface == "full" and size in (100, 10000) else None
    reps, inner, rounds = RUNNER_REPS[size]
    return Case(
        f"run/{shape}/{size}",
        1,
        f"execute_subprompt {shape} {size:,}",
        size,
        "node",
        reps,
        inner,
        rounds,
        make,
        _equal,
        target=target,
    )


def _without_builder_prefix(plan):
    """The plan as JSON text, with the prefix that each stand-in builder gives its ids removed."""
    return re.sub(r'"g\d+\.', '"', json.dumps(plan))


def _same_plan(module_plan, floor_plan):
    assert _without_builder_prefix(module_plan) == _without_builder_prefix(floor_plan)


def _builder_case(shape, size, interface):
    def make(env, side):
        graph = graphs.make(shape, size)
        host, nodes, builder = env.host, env.nodes, env.graph_builder
        if side == "floor":

            def op():
                plan = floors.builder_floor(nodes, builder, graph, DISPLAY_ID)
                host.forget_calls()
                return plan
        else:
            runtime, document, slots = env.runtime, graph.document, graph.slots

            def op():
                plan = runtime.build_expand_plan(document, {}, slots, DISPLAY_ID)
                host.forget_calls()
                return plan

        return op

    reps, inner, rounds = BUILDER_REPS[size]
    return Case(
        f"plan/{shape}/{size}",
        2,
        f"build_expand_plan {shape} {size:,}",
        size,
        "node",
        reps,
        inner,
        rounds,
        make,
        _same_plan,
        target=1.05 if interface == "full" else None,
    )


def _document_text():
    return json.dumps(graphs.make("chain", 10000).document)


def _materialize_case():
    def make(env, side):
        text = _document_text()
        if side == "floor":
            loads = json.loads

            def op():
                loads(text)
                return loads(text)
        else:
            materialize = env.runtime.materialize_payload

            def op():
                return materialize(text, "")

        return op

    return Case(
        "document/materialize", 3, "materialize_payload, 10,000-node plain document", 1, "call", 3, 1, 15, make, _equal
    )


def _parse_case():
    def make(env, side):
        text = _document_text()
        if side == "floor":
            loads = json.loads
            return lambda: loads(text)
        parse = env.runtime.parse_payload
        return lambda: parse(text)

    return Case(
        "document/parse",
        3,
        "parse_payload, 10,000-node document (floor: json.loads)",
        1,
        "call",
        3,
        1,
        15,
        make,
        _equal,
    )


VALIDATED_TYPES = ("INT", "FLOAT", "STRING", "BOOLEAN", "IMAGE", "MASK", "*", "MODEL")


def validation_inputs(count=32):
    """A document with `count` exposed inputs of assorted types, and wired values that all pass."""
    values = {
        "INT": 3,
        "FLOAT": 0.5,
        "STRING": "text",
        "BOOLEAN": True,
        "IMAGE": object(),
        "MASK": [[0.0]],
        "*": None,
        "MODEL": object(),
    }
    entries, external = [], {}
    for i in range(count):
        type_text = VALIDATED_TYPES[i % len(VALIDATED_TYPES)]
        name = f"input_{i}"
        entries.append(
            {
                "name": name,
                "type": type_text,
                "required": type_text != "*",
                "target_node_id": str(i + 1),
                "target_input_name": "x",
            }
        )
        external[name] = values[type_text]
    return {"sub_prompt": {}, "exposed_inputs": entries, "exposed_outputs": []}, external


def _validate_case():
    def make(env, side):
        payload, external = validation_inputs()
        validate = env.runtime._validate_external_inputs
        return lambda: validate(payload, external)

    return Case(
        "document/validate",
        3,
        "_validate_external_inputs, 32 inputs (no floor)",
        1,
        "call",
        300,
        200,
        21,
        make,
        _returns_none,
        floor=False,
    )


def _returns_none(module_result, _floor_result):
    assert module_result is None


def _equal(module_result, floor_result):
    assert module_result == floor_result, (module_result, floor_result)


# Crypto repetitions by text size and route kind: (callgrind, wall-clock calls per round, rounds).
CRYPTO_REPS = {
    ("1 KiB", "key"): (300, 200, 21),
    ("1 MiB", "key"): (3, 2, 15),
    ("1 KiB", "password"): (1, 1, 7),
    ("1 MiB", "password"): (1, 1, 7),
}


def _crypto_case(key, title, size_name, kind, make, check):
    reps, inner, rounds = CRYPTO_REPS[(size_name, kind)]
    target = 1.03 if size_name == "1 KiB" else 1.01
    return Case(
        f"crypto/{key}/{size_name.replace(' ', '')}",
        4,
        f"{title}, {size_name}",
        1,
        "call",
        reps,
        inner,
        rounds,
        make,
        check,
        target=target,
    )


def _seal_case(size_name, interface):
    def make(env, side):
        text = env.fixtures.text(size_name)
        seal = crypto_floors.seal if side == "floor" else env.quorvel.encrypt_subgraph_json
        return lambda: seal(text, PASSWORD)

    def check(module_payload, floor_payload):
        # Both open to the text (checked with the direct calls) and have the same fields.
        assert _field_names(module_payload) == _field_names(floor_payload)
        for payload in (module_payload, floor_payload):
            assert len(crypto_floors.open_with_password(payload, PASSWORD)) == TEXT_SIZES[size_name]

    case = _crypto_case("seal", "encrypt_subgraph_json", size_name, "password", make, check)
    case.target = case.target if interface == "full" else None
    return case


def _field_names(payload):
    return {key: sorted(value) if isinstance(value, dict) else None for key, value in payload.items()}


# Opening routes: (key, module function, floor function, layout, kind).
OPENING_ROUTES = (
    (
        "open-layout3-password",
        "decrypt_subgraph_json_with_password",
        crypto_floors.open_with_password,
        "layout3",
        "password",
    ),
    ("open-layout3-data-key", "_decrypt_payload_by_data_key", crypto_floors.open_by_data_key, "layout3", "key"),
    ("open-earlier-password", "decrypt_subgraph_json_legacy", crypto_floors.open_earlier_layout, "earlier", "password"),
    (
        "open-earlier-data-key",
        "decrypt_subgraph_json_legacy_by_data_key",
        crypto_floors.open_earlier_layout_by_key,
        "earlier",
        "key",
    ),
)


def _opening_case(route, size_name, interface):
    key, function_name, floor_function, layout, kind = route

    def make(env, side):
        payload, secret = env.fixtures.sealed(layout, size_name)
        argument = PASSWORD if kind == "password" else secret
        function = floor_function if side == "floor" else getattr(env.quorvel, function_name)
        return lambda: function(payload, argument)

    def check(module_text, floor_text):
        assert module_text == floor_text and len(module_text) == TEXT_SIZES[size_name]

    case = _crypto_case(key, function_name, size_name, kind, make, check)
    case.target = case.target if interface == "full" else None
    return case


def cases_for(interface, quick=False):
    """Every case of rows 1 to 4 for `interface` ("full" or "310"), in table order. `quick`
    keeps the smallest graphs and the cheap rows only (for the harness's own test)."""
    sizes = QUICK_SIZES if quick else SIZES
    cases = [_runner_case(shape, size, interface) for shape in graphs.SHAPES for size in sizes]
    if interface == "full":
        cases += [_builder_case(shape, size, interface) for shape in graphs.SHAPES for size in sizes]
    if quick:
        cases.append(_validate_case() if interface == "full" else _parse_case())
        cases.append(_opening_case(OPENING_ROUTES[1], "1 KiB", interface))
        return cases
    cases += [_materialize_case(), _parse_case()]
    if interface == "full":
        cases.append(_validate_case())
    for size_name in TEXT_SIZES:
        cases.append(_seal_case(size_name, interface))
        cases += [_opening_case(route, size_name, interface) for route in OPENING_ROUTES]
    return cases


def find(key, interface, quick=False):
    for case in cases_for(interface, quick):
        if case.key == key:
            return case
    raise KeyError(key)
