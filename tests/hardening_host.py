"""Node classes and documents that the hardening tests share."""


def node_class(name, run, declared=None, meta=type, **namespace):
    """A node class named `name` (made by `meta`) whose function is `run(self, **inputs)`
    and whose INPUT_TYPES() returns `declared` (the same object on every call; {} when None)."""
    declared = {} if declared is None else declared

    def INPUT_TYPES(cls):
        return declared

    attributes = {"FUNCTION": "run", "run": run, "INPUT_TYPES": classmethod(INPUT_TYPES)}
    attributes.update(namespace)
    return meta(name, (), attributes)


def node(class_type, **inputs):
    return {"class_type": class_type, "inputs": inputs}


def document(sub_prompt, outputs=(), inputs=()):
    return {
        "sub_prompt": sub_prompt,
        "exposed_inputs": [entry if isinstance(entry, dict) else {"name": entry} for entry in inputs],
        "exposed_outputs": [{"source": list(source)} for source in outputs],
    }
