"""Checks the installed type stubs of quorvel against the installed module, for what stubtest
leaves out: every name of the module and of BlackBoxRuntime is in the stubs and no other
(stubtest skips the underscore helpers and the names start-up imports), and each parameter and
result type of the stubs is the one the runtime declares in its annotations ("Dict[str, Any]"
for dict[str, Any], "Tuple[Any, ...]" for tuple[Any, ...]; a parameter the runtime leaves
unannotated may have any type in the stubs, and a result it leaves unannotated is None). Runs
under the interpreter whose stubs branch it checks (the sys.version_info tests are evaluated
for it). Prints one line and exits 0 when all agree; lists every difference and exits 1.

    python check_stubs.py
"""

import ast
import operator
import re
import sys
from importlib import metadata
from pathlib import Path

CLASS = "BlackBoxRuntime"
# What every class and module carries, not part of the interface.
CLASS_ATTRIBUTES = {"__module__", "__dict__", "__weakref__", "__doc__", "__qualname__"}
COMPARISONS = {
    ast.GtE: operator.ge,
    ast.Gt: operator.gt,
    ast.Lt: operator.lt,
    ast.LtE: operator.le,
    ast.Eq: operator.eq,
    ast.NotEq: operator.ne,
}


def version_test(node):
    """The value of `sys.version_info <op> (x, y)` for the running interpreter."""
    if not (isinstance(node, ast.Compare) and len(node.ops) == 1 and ast.unparse(node.left) == "sys.version_info"):
        raise SystemExit(f"stubs: cannot evaluate the condition {ast.unparse(node)}")
    return COMPARISONS[type(node.ops[0])](sys.version_info, ast.literal_eval(node.comparators[0]))


def effective(body):
    """The statements of a body with each `if sys.version_info ...` replaced by its taken branch."""
    for statement in body:
        if isinstance(statement, ast.If):
            yield from effective(statement.body if version_test(statement.test) else statement.orelse)
        else:
            yield statement


def stub_names(body):
    """name -> the statement that declares it: definitions, annotated names, and imports
    re-exported in the stub way (`import x as x`, `from m import x as x`)."""
    names = {}
    for statement in effective(body):
        if isinstance(statement, (ast.FunctionDef, ast.ClassDef)):
            names[statement.name] = statement
        elif isinstance(statement, ast.AnnAssign):
            names[statement.target.id] = statement
        elif isinstance(statement, (ast.Import, ast.ImportFrom)):
            for alias in statement.names:
                if alias.asname is not None and alias.asname == alias.name.split(".")[-1]:
                    names[alias.asname] = statement
    return names


def runtime_text(stub_annotation):
    """The annotation text the runtime carries for a stub's type."""
    text = ast.unparse(stub_annotation)
    return re.sub(r"\b(dict|tuple|list)\[", lambda m: m.group(1).capitalize() + "[", text)


def annotation_differences(qualname, function, stub):
    runtime = dict(function.__annotations__)
    differences = []
    arguments = stub.args.posonlyargs + stub.args.args + stub.args.kwonlyargs
    for argument in arguments:
        declared = runtime.pop(argument.arg, None)
        if declared is not None and (argument.annotation is None or runtime_text(argument.annotation) != declared):
            shown = ast.unparse(argument.annotation) if argument.annotation else "nothing"
            differences.append(f"{qualname}({argument.arg}): the runtime declares {declared!r}, the stubs {shown}")
    declared_result = runtime.pop("return", None)
    stub_result = runtime_text(stub.returns) if stub.returns is not None else None
    if stub_result != (declared_result if declared_result is not None else "None"):
        differences.append(f"{qualname}: returns {declared_result!r} at runtime, {stub_result!r} in the stubs")
    differences.extend(f"{qualname}({name}): annotated at runtime, not a parameter of the stubs" for name in runtime)
    return differences


def is_staticmethod(definition):
    return any(ast.unparse(decorator) == "staticmethod" for decorator in definition.decorator_list)


def main():
    import quorvel

    # The stubs the installed wheel recorded, whatever else lies on the path.
    stub_file = next(
        Path(file.locate())
        for file in metadata.distribution("quorvel").files
        if str(file) == "quorvel-stubs/__init__.pyi"
    )
    stub = ast.parse(stub_file.read_text(encoding="utf-8"))
    problems = []

    module_names = stub_names(stub.body)
    runtime_names = {name for name in vars(quorvel) if not (name.startswith("__") and name.endswith("__"))}
    problems += [f"quorvel.{name}: at runtime, not in the stubs" for name in sorted(runtime_names - set(module_names))]
    problems += [f"quorvel.{name}: in the stubs, not at runtime" for name in sorted(set(module_names) - runtime_names)]

    class_names = stub_names(module_names[CLASS].body) if CLASS in module_names else {}
    runtime_class = set(vars(quorvel.BlackBoxRuntime)) - CLASS_ATTRIBUTES
    problems += [f"{CLASS}.{name}: at runtime, not in the stubs" for name in sorted(runtime_class - set(class_names))]
    problems += [f"{CLASS}.{name}: in the stubs, not at runtime" for name in sorted(set(class_names) - runtime_class)]

    functions = [
        (f"quorvel.{name}", getattr(quorvel, name), definition)
        for name, definition in module_names.items()
        if isinstance(definition, ast.FunctionDef)
    ]
    for name, definition in class_names.items():
        if not (isinstance(definition, ast.FunctionDef) and is_staticmethod(definition)):
            problems.append(f"{CLASS}.{name}: not a static method in the stubs")
            continue
        if name in runtime_class:
            functions.append((f"{CLASS}.{name}", getattr(quorvel.BlackBoxRuntime, name), definition))
    for qualname, function, definition in functions:
        problems += annotation_differences(qualname, function, definition)

    if problems:
        print("stubs differ from the installed module:\n  " + "\n  ".join(problems))
        return 1
    print(
        f"stubs: {len(module_names)} module names and {len(class_names)} static methods, "
        f"{len(functions)} signatures' annotations, all as the installed module has them"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
