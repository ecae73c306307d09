"""The objects inspect.signature is made of, changed while the module is in use: every change
is noticed at the next node run, however many runs came before and however many changes came
before it, and the real call then decides, until the original is back."""

import functools
import inspect

import pytest

pytestmark = pytest.mark.full


class Recorder:
    """Replaces one attribute of a namespace by a callable that counts its calls and forwards
    them to the original."""

    def __init__(self, owner, name):
        self.owner, self.name, self.calls = owner, name, 0
        self.original = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)

    def install(self):
        original = self.original.__func__ if isinstance(self.original, classmethod) else self.original

        @functools.wraps(original)
        def recording(*args, **kwargs):
            self.calls += 1
            return original(*args, **kwargs)

        setattr(self.owner, self.name, classmethod(recording) if isinstance(self.original, classmethod) else recording)

    def restore(self):
        setattr(self.owner, self.name, self.original)


@pytest.fixture
def run_node(runtime, host):
    class Step:
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {"x": ("INT",)}}

        def run(self, x, y=0):
            return (x + y,)

    host.register("Step", Step)
    document = {
        "sub_prompt": {"1": {"class_type": "Step", "inputs": {"x": 1, "z": 2}}},
        "exposed_outputs": [{"source": ["1", 0]}],
    }
    # "z" has no parameter: the filter drops it, whichever way it reads the signature.
    return lambda: runtime.execute_subprompt(document, {}, 1)


CHANGES = [
    (inspect, "_signature_from_function"),
    (inspect, "_signature_bound_method"),
    (inspect, "unwrap"),
    (inspect.Signature, "__init__"),
    (inspect.Signature, "replace"),
    (inspect.Signature, "from_callable"),
    (inspect.Parameter, "__init__"),
]


@pytest.mark.parametrize("owner, name", CHANGES, ids=[f"{getattr(o, '__name__', o)}.{n}" for o, n in CHANGES])
def test_a_change_made_after_runs_is_noticed_each_time(run_node, owner, name):
    recorder = Recorder(owner, name)
    try:
        for _ in range(3):
            assert run_node() == (1,)
            calls = recorder.calls
            recorder.install()
            assert run_node() == (1,)
            # The real inspect.signature ran, through the replaced object.
            assert recorder.calls > calls
            recorder.restore()
    finally:
        recorder.restore()
    assert run_node() == (1,)
