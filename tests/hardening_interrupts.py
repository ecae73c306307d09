"""KeyboardInterrupt at random points of long runs and of opening, run in a fresh interpreter
by test_hardening_interrupts.py (an interrupt that escaped would end the test run itself).

Two ways in: a trace function that raises KeyboardInterrupt at the n-th trace event of the
call (any Python code the call runs: node functions, the host's registry, `inspect`, `json`,
`base64`, the cryptography package's Python layer), n drawn at random over the events a plain
call makes; and a real timer (`signal.setitimer`) whose handler raises it at a random moment
of a long run. Each time: the interrupt reaches the caller as KeyboardInterrupt; every node
class's `hidden` is as before the call (its own value put back, an inherited one read through
or made its own, none deleted); nothing is left handled; and the same call made again gives
its exact result. `main(report_path, seed)` writes what went wrong (nothing, normally).
"""

import json
import random
import signal
import sys
import time

import quorvel
import standin_host
from payloads import seal_layout3, seal_legacy

FULL = hasattr(quorvel, "CORE_API_VERSION")
RT = quorvel.BlackBoxRuntime
CHAIN = 30  # nodes in a long run
MISSING = object()


class WithHidden:
    hidden = "a class's own value"


class Inherited(WithHidden):
    pass


def work(n):
    """A little Python work, so that a run lasts and has many trace events."""
    return sum(i * i for i in range(n))


def make_class(name, base):
    def run(self, previous=0, extra=None):
        work(40)
        return (previous + 1, getattr(type(self), "hidden", None) is not None)

    declared = {"required": {"previous": ("INT",)}, "hidden": {"uid": "UNIQUE_ID"}}
    return type(name, (base,), {"FUNCTION": "run", "run": run, "INPUT_TYPES": classmethod(lambda cls: declared)})


def install():
    host = standin_host.install()
    classes = {
        "Plain": make_class("Plain", object),
        "Own": make_class("Own", WithHidden),
        "Inherits": make_class("Inherits", Inherited),
    }
    classes["Own"].hidden = "its own value"
    for name, cls in classes.items():
        host.register(name, cls)
    return classes


def chain_document():
    """Node i takes node i-1's output; the classes take turns."""
    kinds = ["Plain", "Own", "Inherits"]
    sub_prompt = {"0": {"class_type": "Plain", "inputs": {"previous": {"$external_input": "start"}}}}
    for index in range(1, CHAIN):
        sub_prompt[str(index)] = {
            "class_type": kinds[index % 3],
            "inputs": {"previous": [str(index - 1), 0], "extra": "x"},
        }
    return {
        "sub_prompt": sub_prompt,
        "exposed_inputs": [{"name": "start", "type": "INT"}],
        "exposed_outputs": [{"source": [str(CHAIN - 1), 0]}, {"source": [str(CHAIN - 3), 1]}],
    }


def hidden_state(classes):
    return {name: vars(cls).get("hidden", MISSING) for name, cls in classes.items()}


def hidden_as_before(classes, before):
    """Own values put back; none deleted; an inherited one read through, or made the class's
    own with the inherited value."""
    after = hidden_state(classes)
    if after["Own"] is not before["Own"] or after["Plain"] is not MISSING:
        return False
    return after["Inherits"] in (MISSING, WithHidden.hidden)


PASSWORD = "pw"
TEXT = json.dumps({"sub_prompt": {"1": {"class_type": "Plain", "inputs": {}}}})
STORED = json.dumps(seal_layout3(TEXT, PASSWORD, iterations=1000).payload)
LEGACY = seal_legacy(TEXT, PASSWORD, iterations=1000).payload


def calls():
    """(name, call, expected result) of the long run and of the opening routes."""
    run_args = (chain_document(), {"start": 5}, 2) + (({"unique_id": "bb"},) if FULL else ())
    run_expected = (5 + CHAIN, FULL)
    return [
        ("long run", lambda: RT.execute_subprompt(*run_args), run_expected),
        ("materialise a sealed text", lambda: RT.materialize_payload(STORED, PASSWORD), json.loads(TEXT)),
        ("open the earlier layout", lambda: quorvel.decrypt_subgraph_json(LEGACY, PASSWORD), TEXT),
    ]


class Interrupt:
    """A trace function raising KeyboardInterrupt at its n-th event (n None: only counts)."""

    def __init__(self, at=None):
        self.at, self.events = at, 0

    def __call__(self, frame, event, arg):
        self.events += 1
        if self.at is not None and self.events > self.at:
            raise KeyboardInterrupt
        return self


def traced(call, tracer):
    sys.settrace(tracer)
    try:
        return call()
    finally:
        sys.settrace(None)


def check_after_interrupt(name, call, expected, classes, before, problems, where):
    if sys.exc_info() != (None, None, None):
        problems.append(f"{name} {where}: a handled exception was left behind")
    if not hidden_as_before(classes, before):
        problems.append(f"{name} {where}: hidden not as before: {hidden_state(classes)}")
    again = call()
    if again != expected:
        problems.append(f"{name} {where}: the next call gave {again!r}")


def check_interrupted(name, call, interrupted_call, expected, classes, before, problems, where):
    try:
        result = interrupted_call()
    except KeyboardInterrupt:
        pass
    except BaseException as error:  # noqa: BLE001 - reported
        problems.append(f"{name} {where}: {type(error).__name__}({error}) instead of KeyboardInterrupt")
        return
    else:
        problems.append(f"{name} {where}: returned {result!r}; the interrupt was lost")
        return
    check_after_interrupt(name, call, expected, classes, before, problems, where)


def trace_positions(rng, name, call, expected, classes, problems, samples):
    counter = Interrupt()
    assert traced(call, counter) == expected
    positions = sorted({0, counter.events - 1} | {rng.randrange(counter.events) for _ in range(samples)})
    before = hidden_state(classes)
    for at in positions:
        check_interrupted(
            name,
            call,
            lambda at=at: traced(call, Interrupt(at)),
            expected,
            classes,
            before,
            problems,
            f"at trace event {at} of {counter.events}",
        )
    return len(positions)


def timer_interrupts(rng, name, call, expected, classes, problems, samples):
    """The long run, with a real timer raising KeyboardInterrupt at a random moment of it."""
    durations = []
    for _ in range(3):
        started = time.perf_counter()
        assert call() == expected
        durations.append(time.perf_counter() - started)
    duration = min(durations)  # the first run is the slowest: its caches are cold
    inside = [False]

    def handler(signum, frame):
        if inside[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    before = hidden_state(classes)
    delivered = 0
    try:
        for _ in range(samples):
            delay = rng.uniform(0.05, 0.95) * duration

            def interrupted_call(delay=delay):
                inside[0] = True
                signal.setitimer(signal.ITIMER_REAL, delay)
                try:
                    return call()
                finally:
                    inside[0] = False
                    signal.setitimer(signal.ITIMER_REAL, 0)

            result = MISSING
            try:
                result = interrupted_call()
            except KeyboardInterrupt:
                delivered += 1
            except BaseException as error:  # noqa: BLE001 - reported
                problems.append(f"{name}: {type(error).__name__}({error}) instead of KeyboardInterrupt")
                continue
            if result is MISSING:
                check_after_interrupt(name, call, expected, classes, before, problems, f"after {delay * 1000:.2f} ms")
            elif result != expected:
                # The run ended before the timer fired (the machine was faster this time).
                problems.append(f"{name}: an uninterrupted timed run gave {result!r}")
    finally:
        signal.signal(signal.SIGALRM, previous)
    return delivered


def main(report_path, seed, trace_samples, timer_samples):
    rng = random.Random(seed)
    classes = install()
    problems, counts = [], {}
    for name, call, expected in calls():
        counts[name] = trace_positions(rng, name, call, expected, classes, problems, trace_samples)
    name, call, expected = calls()[0]
    counts["timer"] = timer_interrupts(rng, name, call, expected, classes, problems, timer_samples)
    with open(report_path, "w", encoding="utf-8") as out:
        json.dump({"problems": problems, "counts": counts}, out, ensure_ascii=False)
