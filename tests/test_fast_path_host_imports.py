"""The expansion plan imports `nodes` and takes GraphBuilder from comfy_execution.graph_utils on
every call. Where the interpreter's module dict holds an exact module that the import would
hand back as it is (no read it makes of the module can run code: a spec that is None or reads
its flag plainly, no package, no module __getattr__), the module is taken from there. Each run
here makes one change before a second call, and is compared with the same runs through host
modules whose class is a ModuleType subclass that changes nothing (always the import itself)."""

import importlib.machinery
import itertools
import sys
import types

import pytest

from fast_path_harness import Describer

pytestmark = pytest.mark.full

HOST_MODULES = ("nodes", "comfy_execution.graph_utils")
SUB_PROMPT = {
    "1": {"class_type": "One", "inputs": {}},
    "2": {"class_type": "One", "inputs": {"x": ["1", 0]}},
}


class PlainModuleSubclass(types.ModuleType):
    pass


class LoggedKey(str):
    """A key hashing as `collides_with`, equal to nothing; each comparison is logged."""

    def __new__(cls, text, collides_with, log):
        key = super().__new__(cls, text)
        key.collides_with, key.log = collides_with, log
        return key

    def __hash__(self):
        return hash(self.collides_with)

    def __eq__(self, other):
        self.log.append(("compared", str.__str__(self), other))
        return False


class LoggingFinder:
    """A meta path finder that logs what it is asked and finds nothing."""

    def __init__(self, log):
        self.log = log

    def find_spec(self, name, path=None, target=None):
        self.log.append(("find_spec", name))


class LoggedFalse:
    def __init__(self, log):
        self.log = log

    def __bool__(self):
        self.log.append(("truth of _initializing",))
        return False


def module_spec(module, **attributes):
    spec = importlib.machinery.ModuleSpec(module.__name__, None)
    vars(spec).update(attributes)
    return spec


def flag_property(log):
    class SpecWithProperty:
        @property
        def _initializing(self):
            log.append(("_initializing read",))
            return False

    return SpecWithProperty()


def spec_with_getattr(log):
    class SpecWithGetattr:
        def __getattr__(self, name):
            log.append(("spec __getattr__", name))
            raise AttributeError(name)

    return SpecWithGetattr()


def module_getattr(log):
    def __getattr__(name):
        log.append(("module __getattr__", name))
        raise AttributeError(name)

    return __getattr__


class Change:
    """What one change does: `apply(module, name, log, undo)`; `undo` collects restoring steps."""

    def __init__(self, apply):
        self.apply = apply


def set_spec(make):
    def apply(module, name, log, undo):
        module.__spec__ = make(module, log)

    return apply


def being_initialised(module, name, log, undo):
    module.__spec__ = module_spec(module, _initializing=True)
    bootstrap = sys.modules["_frozen_importlib"]
    original = bootstrap._lock_unlock_module

    def logged(module_name):
        log.append(("waited for", module_name))
        return original(module_name)

    bootstrap._lock_unlock_module = logged
    undo.append(lambda: setattr(bootstrap, "_lock_unlock_module", original))


def without_spec(module, name, log, undo):
    del module.__spec__
    module.__getattr__ = module_getattr(log)


def with_module_getattr(module, name, log, undo):
    module.__getattr__ = module_getattr(log)


def finder(log, undo):
    sys.meta_path.insert(0, LoggingFinder(log))
    undo.append(lambda: sys.meta_path.pop(0))


def package(module, name, log, undo):
    module.__path__ = []
    finder(log, undo)


def package_without_names(module, name, log, undo):
    package(module, name, log, undo)
    vars(module).pop("GraphBuilder", None)
    vars(module).pop("NODE_CLASS_MAPPINGS", None)


def colliding_key(collides_with):
    def apply(module, name, log, undo):
        vars(module)[LoggedKey("_import_test_key", collides_with, log)] = None

    return apply


def entry_none(module, name, log, undo):
    sys.modules[name] = None


def entry_removed(module, name, log, undo):
    del sys.modules[name]
    finder(log, undo)


def entry_another_object(module, name, log, undo):
    sys.modules[name] = types.SimpleNamespace(**{k: v for k, v in vars(module).items() if isinstance(k, str)})


def entry_another_module(module, name, log, undo):
    other = type(module)(name)
    for key in ("NODE_CLASS_MAPPINGS", "GraphBuilder"):
        if key in vars(module):
            setattr(other, key, getattr(module, key))
    sys.modules[name] = other


def modules_rebound(module, name, log, undo):
    original = sys.modules
    sys.modules = {key: value for key, value in original.items() if key != name}
    undo.append(lambda: setattr(sys, "modules", original))


def colliding_module_dict_key(module, name, log, undo):
    key = LoggedKey("_import_test_module", name, log)
    sys.modules[key] = None
    undo.append(lambda: sys.modules.pop(key, None))


CHANGES = {
    "nothing": lambda *args: None,
    "a spec not being initialised": set_spec(lambda module, log: module_spec(module, _initializing=False)),
    "a spec without the flag": set_spec(lambda module, log: module_spec(module)),
    "a spec being initialised": being_initialised,
    "the flag a property": set_spec(lambda module, log: flag_property(log)),
    "the flag's truth asked": set_spec(lambda module, log: module_spec(module, _initializing=LoggedFalse(log))),
    "a spec whose class has __getattr__": set_spec(lambda module, log: spec_with_getattr(log)),
    "no spec, a module __getattr__": without_spec,
    "a module __getattr__": with_module_getattr,
    "a package": package,
    "a package without the names": package_without_names,
    "a key colliding with __path__": colliding_key("__path__"),
    "a key colliding with __spec__": colliding_key("__spec__"),
    "the entry None": entry_none,
    "the entry removed": entry_removed,
    "the entry another object": entry_another_object,
    "the entry another module": entry_another_module,
    "sys.modules rebound without it": modules_rebound,
    "a key of the module dict colliding with the name": colliding_module_dict_key,
}


def observe(runtime, host, module_class, changed, change):
    """Two calls, the change made to module `changed` between them: what was logged, the
    builder's calls and each call's outcome."""
    host.register("One", type("One", (), {"RETURN_TYPES": ("INT",)}))
    modules = {"nodes": host.nodes, "comfy_execution.graph_utils": host.graph.module}
    saved_entries = {name: sys.modules.get(name) for name in HOST_MODULES}
    saved_namespaces = {name: dict(vars(module)) for name, module in modules.items()}
    describe = Describer()
    log, outcomes, undo = [], [], []
    for module in modules.values():
        module.__class__ = module_class
    host.graph.calls.clear()
    host.graph._numbers = itertools.count(1)
    try:
        for call in range(2):
            if call == 1:
                change(modules[changed], changed, log, undo)
            try:
                outcomes.append(("returned", describe(runtime.build_expand_plan({"sub_prompt": SUB_PROMPT}, {}, 1))))
            except Exception as error:  # noqa: BLE001 - the outcome is compared
                outcomes.append(("raised", describe.exception(error)))
    finally:
        for step in reversed(undo):
            step()
        for name, module in modules.items():
            module.__class__ = types.ModuleType
            vars(module).clear()
            vars(module).update(saved_namespaces[name])
            sys.modules[name] = saved_entries[name]
    return log, list(host.graph.calls), outcomes


@pytest.mark.parametrize("changed", HOST_MODULES)
@pytest.mark.parametrize("change", CHANGES)
def test_host_modules_are_imported_alike_on_both_paths(runtime, host, change, changed):
    fast = observe(runtime, host, types.ModuleType, changed, CHANGES[change])
    slow = observe(runtime, host, PlainModuleSubclass, changed, CHANGES[change])
    assert fast == slow
    log, _, outcomes = fast
    assert outcomes[0][0] == "returned"
    if change == "a spec being initialised":
        assert ("waited for", changed) in log
    if change == "the entry removed":
        assert ("find_spec", changed) in log
        assert outcomes[1][0] == "raised"
    if change == "a package without the names" and changed == "comfy_execution.graph_utils":
        assert ("find_spec", "comfy_execution.graph_utils.GraphBuilder") in log
    if change == "the entry another module":
        assert outcomes[1][0] == "returned"
