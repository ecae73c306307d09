"""The expansion plan reads nodes.NODE_CLASS_MAPPINGS for each node, and takes what the last
read found while the host module is exactly a module whose dict has not changed since (and
holds only exact str keys, so a read runs no code). Host code runs between the reads (the
mapping's get, the builder's calls) and may change the module: each run here makes a change
from inside get(), and is compared with the same run through a module whose class is a
ModuleType subclass that changes nothing (the slow path)."""

import itertools
import types

import pytest

pytestmark = pytest.mark.full


class PlainModuleSubclass(types.ModuleType):
    pass


class LoggedCollidingKey(str):
    """A key hashing as NODE_CLASS_MAPPINGS, equal to nothing; each comparison is logged."""

    def __new__(cls, text, log):
        key = super().__new__(cls, text)
        key.log = log
        return key

    def __hash__(self):
        return hash("NODE_CLASS_MAPPINGS")

    def __eq__(self, other):
        self.log.append(("compared", other))
        return False


class ChangingMappings:
    """NODE_CLASS_MAPPINGS answering from `registry`; each get is logged, and after the n-th
    one the action for n runs with the host module."""

    def __init__(self, label, registry, log, module, actions):
        self.label, self.registry, self.log, self.module, self.actions = label, registry, log, module, actions
        self.gets = itertools.count(1)

    def get(self, class_type):
        self.log.append(("get", self.label, class_type))
        if action := self.actions.get(next(self.gets)):
            action(self)
        return self.registry.get(class_type)


def rebound(mappings):
    mappings.module.NODE_CLASS_MAPPINGS = ChangingMappings("other", mappings.registry, mappings.log, None, {})


def deleted(mappings):
    del mappings.module.NODE_CLASS_MAPPINGS


def deleted_with_module_getattr(mappings):
    del mappings.module.NODE_CLASS_MAPPINGS
    other = ChangingMappings("from __getattr__", mappings.registry, mappings.log, None, {})
    mappings.module.__getattr__ = lambda name: other if name == "NODE_CLASS_MAPPINGS" else None


def rebound_to_itself(mappings):
    mappings.module.NODE_CLASS_MAPPINGS = mappings


def another_attribute_set(mappings):
    mappings.module._plan_test_other = 1


def class_changed(mappings):
    """The module's class becomes one whose property answers first (its dict is untouched)."""
    other = ChangingMappings("from the class", mappings.registry, mappings.log, None, {})
    mappings.module.__class__ = type(
        "ModuleWithProperty", (types.ModuleType,), {"NODE_CLASS_MAPPINGS": property(lambda self: other)}
    )


CHANGES = {
    "nothing": {},
    "rebound": {1: rebound},
    "rebound before the last node": {3: rebound},
    "deleted": {2: deleted},
    "deleted, the module's __getattr__ answering": {1: deleted_with_module_getattr},
    "rebound to itself": {1: rebound_to_itself},
    "another attribute set": {1: another_attribute_set},
    "the module's class changed": {1: class_changed},
}


def plan_run(runtime, host, actions, module_class, collision):
    module = host.nodes
    saved = dict(vars(module))
    log = []
    if collision:
        # A str-subclass key hashing as the name, placed before it: each read compares the two.
        value = vars(module).pop("NODE_CLASS_MAPPINGS")
        vars(module)[LoggedCollidingKey("_plan_test_colliding", log)] = None
        module.NODE_CLASS_MAPPINGS = value
    module.NODE_CLASS_MAPPINGS = ChangingMappings("first", host.mappings, log, module, actions)
    module.__class__ = module_class
    host.graph.calls.clear()
    host.graph._numbers = itertools.count(1)  # the next builder's ids prefixed as the first one's
    sub_prompt = {
        str(n): {"class_type": "One", "inputs": {"x": [str(n - 1), 0]} if n > 1 else {}} for n in (1, 2, 3, 4)
    }
    try:
        outcome = ("returned", runtime.build_expand_plan({"sub_prompt": sub_prompt}, {}, 1, ""))
    except Exception as error:  # noqa: BLE001 - the outcome is compared
        outcome = ("raised", type(error), str(error))
    finally:
        module.__class__ = types.ModuleType
        vars(module).clear()
        vars(module).update(saved)
    return log, list(host.graph.calls), outcome


@pytest.mark.parametrize("collision", [False, True], ids=["exact str keys", "colliding key first"])
@pytest.mark.parametrize("change", CHANGES)
def test_the_mappings_are_read_alike_on_both_paths(runtime, host, change, collision):
    host.register("One", type("One", (), {"RETURN_TYPES": ("INT",)}))
    actions = CHANGES[change]
    fast = plan_run(runtime, host, actions, types.ModuleType, collision)
    slow = plan_run(runtime, host, actions, PlainModuleSubclass, collision)
    assert fast == slow
    log, _, outcome = fast
    labels = [entry[1] for entry in log if entry[0] == "get"]
    if {rebound, deleted_with_module_getattr, class_changed} & set(actions.values()):
        assert labels[-1] != "first"
    if collision:
        assert ("compared", "NODE_CLASS_MAPPINGS") in log
    if deleted in actions.values():
        assert outcome == ("raised", AttributeError, "module 'nodes' has no attribute 'NODE_CLASS_MAPPINGS'")
