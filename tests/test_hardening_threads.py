"""Eight threads at once: runs, expansion plans, sealing and the opening routes on distinct
node classes give exact results, report no false cycle and leak nothing; runs that share
node classes never crash (what they see of each other's `hidden` is documented in
the README, under sharing a node class between concurrent runs)."""

import gc
import re
import sys
import threading
import time
import tracemalloc
import types

import pytest

from conftest import SANITIZED
from execution_graph import document, node
from payloads import password_key, seal_layout3, seal_legacy, unb64

pytestmark = [pytest.mark.both, pytest.mark.slow]

FULL = sys.version_info[:2] != (3, 10)
THREADS = 8
ROUNDS = 5
CALLS_PER_ROUND = 2 if SANITIZED else 4
# The interpreter itself grows a little per round (thread states, free lists); a leak of
# one block per call grows the count by THREADS * CALLS_PER_ROUND * calls per batch per round.
LEAK_BOUND = 60


@pytest.fixture
def busy_switching():
    """The interpreter switches threads as often as it can, so that runs interleave."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def live_blocks():
    gc.collect()
    # Under the sanitizers every object is a malloc block the interpreter does not count.
    return len(tracemalloc.take_snapshot().traces) if SANITIZED else sys.getallocatedblocks()


def node_classes(tag):
    """A thread's own classes: Source gives (seed * 10, its hidden unique id), Sum adds its
    inputs; both let the other threads run meanwhile."""

    def source(self, seed):
        time.sleep(0)
        hidden = getattr(type(self), "hidden", None)
        return (seed * 10, getattr(hidden, "unique_id", None))

    def add(self, x, y, bias=0):
        time.sleep(0)
        return (x + y + bias,)

    declared = {"required": {"seed": ("INT",), "x": ("INT",), "y": ("INT",)}, "hidden": {"uid": "UNIQUE_ID"}}

    def make(name, run):
        return type(
            f"{name}{tag}", (), {"FUNCTION": "run", "run": run, "INPUT_TYPES": classmethod(lambda cls: declared)}
        )

    return make("Source", source), make("Sum", add)


def thread_document(tag, seed):
    sub_prompt = {
        "a": node(f"Source{tag}", seed=seed),
        "b": node(f"Sum{tag}", x=["a", 0], y=["c", 0]),
        "c": node(f"Sum{tag}", x=["a", 0], y=seed, bias={"$external_input": "bias"}),
        "d": node(f"Sum{tag}", x=["b", 0], y=["c", 0]),
    }
    return document(sub_prompt, outputs=[("d", 0), ("a", 1), ("b", 0)], inputs=[{"name": "bias", "type": "INT"}])


def expected_outputs(tag, seed, bias):
    a = seed * 10
    c = a + seed + bias
    b = a + c
    return (b + c, f"{tag}.a" if FULL else None, b)


def normalised(plan):
    """A plan with the builder's own prefix (each builder has another) taken out."""
    return re.sub(r"g\d+\.", "g.", repr(plan))


PASSWORD = "pw"
TEXT = '{"sub_prompt": {}}'
SEALED = seal_layout3(TEXT, PASSWORD, iterations=1000)
LEGACY = seal_legacy(TEXT, PASSWORD, iterations=1000)


def opens_with_one_iteration(payload):
    """The text of a payload sealed with a one-iteration key (see fast_sealing)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    wrap = payload["key_wrap"]
    key = password_key(PASSWORD, unb64(wrap["salt"]), 1)
    data_key = AESGCM(key).decrypt(unb64(wrap["nonce"]), unb64(wrap["ciphertext"]), None)
    section = payload["payload"]
    return AESGCM(data_key).decrypt(unb64(section["nonce"]), unb64(section["ciphertext"]), None).decode()


@pytest.fixture
def fast_sealing(quorvel, monkeypatch):
    """Sealing derives its key with one iteration (the module function still derives it): the
    count a seal uses is fixed at 200000, far too slow for many seals. The opening routes
    pass the count a payload records, which goes through unchanged."""
    derive_key = quorvel._derive_key

    def one_iteration_when_sealing(password, salt, iterations=1):
        return derive_key(password, salt, iterations)

    monkeypatch.setattr(quorvel, "_derive_key", one_iteration_when_sealing)


def batch(quorvel, tag, seed):
    """One thread's calls, each checked; returns nothing, raises on any difference."""
    runtime = quorvel.BlackBoxRuntime
    payload = thread_document(tag, seed)
    if FULL:
        outputs = runtime.execute_subprompt(payload, {"bias": seed}, 3, {"unique_id": tag})
    else:
        outputs = runtime.execute_subprompt(payload, {"bias": seed}, 3)
    assert outputs == expected_outputs(tag, seed, seed), (tag, outputs)
    if FULL:
        plan = runtime.build_expand_plan(payload, {"bias": seed}, 3, tag)
        assert normalised(plan) == EXPECTED_PLANS[tag, seed]
    sealed = quorvel.encrypt_subgraph_json(f"{tag}:{seed}", PASSWORD)
    assert opens_with_one_iteration(sealed) == f"{tag}:{seed}"
    assert quorvel.decrypt_subgraph_json(SEALED.payload, PASSWORD) == TEXT
    assert quorvel.decrypt_subgraph_json(LEGACY.payload, PASSWORD) == TEXT
    assert quorvel._decrypt_payload_by_data_key(SEALED.payload, SEALED.key) == TEXT
    assert quorvel.decrypt_subgraph_json_legacy_by_data_key(LEGACY.payload, LEGACY.key) == TEXT


EXPECTED_PLANS = {}


def run_round(work, count):
    """work(i) on `count` threads started together; the errors they raised."""
    start = threading.Barrier(count)
    errors = []

    def thread_body(index):
        try:
            start.wait()
            work(index)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append((index, error))

    threads = [threading.Thread(target=thread_body, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


@pytest.mark.cryptography
def test_eight_threads_on_their_own_classes_give_exact_results_and_leak_nothing(
    quorvel, host, busy_switching, fast_sealing
):
    tags = [f"t{index}" for index in range(THREADS)]

    def seeds(index):
        return [3 if call % 2 == 0 else index + 1 for call in range(CALLS_PER_ROUND)]

    for index, tag in enumerate(tags):
        for cls in node_classes(tag):
            host.register(cls.__name__, cls)
        for seed in seeds(index) if FULL else ():
            # The plan each thread must get: the same call made alone, first.
            EXPECTED_PLANS[tag, seed] = normalised(
                quorvel.BlackBoxRuntime.build_expand_plan(thread_document(tag, seed), {"bias": seed}, 3, tag)
            )

    def work(index):
        for seed in seeds(index):
            batch(quorvel, tags[index], seed)

    counts = []
    if SANITIZED:
        tracemalloc.start()
    try:
        for _ in range(ROUNDS):
            errors = run_round(work, THREADS)
            assert errors == [], errors[:3]
            host.forget_calls()
            counts.append(live_blocks())
    finally:
        if SANITIZED:
            tracemalloc.stop()
    assert counts[4] - counts[1] < LEAK_BOUND, counts
    # Every class was left as it was: without a `hidden` of its own.
    assert all("hidden" not in vars(cls) for cls in host.mappings._classes.values())


@pytest.mark.full
def test_runs_sharing_their_classes_never_crash(quorvel, host, busy_switching):
    source, adder = node_classes("shared")
    host.register("Sourceshared", source)
    host.register("Sumshared", adder)
    seen_ids = []

    def work(index):
        tag = f"run{index}"
        for _ in range(CALLS_PER_ROUND):
            outputs = quorvel.BlackBoxRuntime.execute_subprompt(
                thread_document("shared", 3), {"bias": 1}, 3, {"unique_id": tag}
            )
            # The values are exact; the hidden unique id seen may be another run's.
            assert (outputs[0], outputs[2]) == (
                expected_outputs("shared", 3, 1)[0],
                expected_outputs("shared", 3, 1)[2],
            )
            seen_ids.append(outputs[1])

    errors = run_round(work, THREADS)
    assert errors == [], errors[:3]
    # Another run's values, or none at all (another run's restore deleted the attribute
    # while this node's function ran).
    assert set(seen_ids) <= {f"run{index}.a" for index in range(THREADS)} | {None}
    assert len(seen_ids) == THREADS * CALLS_PER_ROUND
    # Left as it was, or bound to the namespace of one of the runs.
    for cls in (source, adder):
        left = vars(cls).get("hidden")
        assert left is None or (
            type(left) is types.SimpleNamespace
            and left.unique_id.split(".")[0] in {f"run{index}" for index in range(THREADS)}
        )
