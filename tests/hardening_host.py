"""Node classes that the hardening tests share."""


def node_class(name, run, declared=None, meta=type, **namespace):
    """A node class named `name` (made by `meta`) whose function is `run(self, **inputs)`
    and whose INPUT_TYPES() returns `declared` (the same object on every call; {} when None)."""
    declared = {} if declared is None else declared

    def INPUT_TYPES(cls):
        return declared

    attributes = {"FUNCTION": "run", "run": run, "INPUT_TYPES": classmethod(INPUT_TYPES)}
    attributes.update(namespace)
    return meta(name, (), attributes)
