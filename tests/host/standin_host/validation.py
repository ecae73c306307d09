"""How the stand-in host checks a prompt before it runs it, as the host does: only declared
inputs are checked; a list value of a declared input is a link (one of another length than two
is refused) whose source output type and target input type must match; a literal of an input
with a list of choices must be one of them; a class's `VALIDATE_INPUTS` takes over the inputs
it names. Simpler than the host: a missing required input, a literal's type and its bounds
are not checked, and a link into an input of choices is not type-checked."""

import inspect

__all__ = ["AnyType", "PromptRefused", "declared_input", "is_link", "types_match", "validate_prompt"]


class AnyType(str):
    """The host's wildcard idiom: a text that compares unequal to nothing when either side is
    "*" (the host compares types with `!=`). `AnyType("*")` matches every type."""

    __slots__ = ()

    def __ne__(self, other):
        if self == "*" or other == "*":
            return False
        return str.__ne__(self, other)

    __hash__ = str.__hash__


class PromptRefused(Exception):
    """The host refused a prompt before running it. `faults` lists (node id, input name or
    None, what is wrong); the message holds one line per fault."""

    def __init__(self, faults):
        self.faults = list(faults)
        super().__init__("prompt refused:\n" + "\n".join(_fault_text(fault) for fault in self.faults))


def _fault_text(fault):
    node_id, name, text = fault
    return f"  node {node_id}: {text}" if name is None else f"  node {node_id}, input {name}: {text}"


def is_link(value):
    """What the host reads as a link: a list of two, a str and then an int or a float."""
    return (
        isinstance(value, list) and len(value) == 2 and isinstance(value[0], str) and isinstance(value[1], (int, float))
    )


def declared_input(declaration, name):
    """The declared entry (a tuple or list) under which `declaration` (an INPUT_TYPES() result) declares
    the required or optional input `name`, or None. Sections are asked with `in` and `[]`, so a
    section that declares every name works."""
    for section in ("required", "optional"):
        inputs = declaration.get(section)
        if inputs is not None and name in inputs:
            return inputs[name]
    return None


def types_match(output_type, input_type):
    """The host's link type rule: equal (through `!=`), or comma-separated sets that overlap.
    A plain "*" is no wildcard here."""
    if not (output_type != input_type):
        return True
    if not isinstance(output_type, str) or not isinstance(input_type, str):
        return False
    return bool({t.strip() for t in output_type.split(",")} & {t.strip() for t in input_type.split(",")})


def validate_prompt(prompt, classes):
    """Raises PromptRefused listing every fault of `prompt` for the registered `classes`."""
    faults = []
    for node_id, entry in prompt.items():
        node_cls = classes.get(entry.get("class_type")) if isinstance(entry, dict) else None
        if node_cls is None:
            faults.append(
                (
                    node_id,
                    None,
                    f"class type {entry.get('class_type') if isinstance(entry, dict) else entry!r} is not registered",
                )
            )
            continue
        declaration = node_cls.INPUT_TYPES()
        taken_over = _validated_by_node(node_id, node_cls, entry, faults)
        for name, value in entry.get("inputs", {}).items():
            spec = declared_input(declaration, name)
            if spec is None or name in taken_over:
                continue
            input_type = spec[0]
            if isinstance(value, list):
                if len(value) != 2:
                    faults.append((node_id, name, f"a link must have two elements, not {len(value)}"))
                    continue
                source_id, index = value
                source = prompt.get(source_id)
                source_cls = classes.get(source.get("class_type")) if isinstance(source, dict) else None
                if source_cls is None:
                    faults.append((node_id, name, f"links to node {source_id}, which is not in the prompt"))
                    continue
                return_types = tuple(source_cls.RETURN_TYPES)
                if not isinstance(index, int) or not 0 <= index < len(return_types):
                    faults.append((node_id, name, f"links to output {index} of node {source_id}, which has none"))
                    continue
                if isinstance(input_type, (list, tuple)):
                    continue
                if not types_match(return_types[index], input_type):
                    faults.append(
                        (node_id, name, f"output type {return_types[index]} does not match input type {input_type}")
                    )
            elif isinstance(input_type, (list, tuple)) and value not in input_type:
                faults.append((node_id, name, f"value {value!r} is not one of {list(input_type)}"))
    if faults:
        raise PromptRefused(faults)


def _validated_by_node(node_id, node_cls, entry, faults):
    """Calls the class's VALIDATE_INPUTS, if any, with the literal inputs it names; returns the
    names it takes over. A result other than True is a fault."""
    validate = getattr(node_cls, "VALIDATE_INPUTS", None)
    if validate is None:
        return set()
    names = set(inspect.signature(validate).parameters)
    inputs = entry.get("inputs", {})
    arguments = {name: inputs[name] for name in names if name in inputs and not isinstance(inputs[name], list)}
    verdict = validate(**arguments)
    if verdict is not True:
        faults.append((node_id, None, f"VALIDATE_INPUTS: {verdict}"))
    return names
