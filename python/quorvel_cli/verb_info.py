"""`quorvel info FILE [--json]`: what a stored text is and holds, told without a password:
plain or sealed, the layout, cipher, key-wrap method, PBKDF2 iteration count and field sizes of
a sealed payload, and for plain text (or a sealed one opened with a password option) the counts
of nodes, exposed inputs and exposed outputs and the class types used. Every text taken from
the input is shown escaped."""

from .files import write_output
from .json_values import json_text, shown_value
from .loading import load_document
from .passwords import OPTIONS_HINT
from .printable import quoted
from .stored_text import ABSENT, ITERATION_CAP, LAYOUT_3
from .summary import summarize

EARLIER_CIPHER = "AES-256-GCM"  # the earlier layout records none: it has only this one


def run(args, quorvel):
    stored, document = load_document(args, quorvel, ask=False)
    report = build_report(stored, document)
    output = json_text(report) + "\n" if args.json else "".join(line + "\n" for line in _lines(report))
    write_output(output.encode("utf-8"), None)


def build_report(stored, document):
    """The report as one JSON-ready dict, the same for both output forms."""
    report = {"sealed": stored.sealed}
    warnings = []
    if stored.sealed:
        report.update(_sealed_part(stored))
        field_paths = {found.path for found in stored.fields}
        # a field's own fault shows beside it; the others are warnings
        warnings += [f"{path} is {problem}" for path, problem in stored.faults if path not in field_paths]
        if stored.iterations_above_cap:
            warnings.append(
                f"the PBKDF2 iteration count {stored.iterations.value} is above the cap of {ITERATION_CAP} "
                "that the module allows a stored payload: the module refuses to open it"
            )
    report["document"] = None if document is None else _document_part(document)
    if document is not None:
        warnings += report["document"]["problems"]
    report["warnings"] = warnings
    return report


def _sealed_part(stored):
    iterations = stored.iterations
    layout_3 = stored.layout == LAYOUT_3
    return {
        "layout": stored.layout,
        "version": stored.version.value,
        "version_recorded": stored.version.recorded,
        "cipher": _recorded(stored.cipher) if layout_3 else (EARLIER_CIPHER if stored.layout else None),
        "key_wrap_method": _recorded(stored.method) if layout_3 else None,
        "iterations": None if iterations is None else iterations.value,
        "iterations_recorded": None if iterations is None else iterations.recorded,
        "iterations_above_cap": stored.iterations_above_cap,
        "fields": {found.path: found.size if found.problem is None else found.problem for found in stored.fields},
    }


def _recorded(value):
    return None if value is ABSENT else value


def _document_part(document):
    summary = summarize(document)
    return {
        "nodes": summary.nodes,
        "exposed_inputs": summary.exposed_inputs,
        "exposed_outputs": summary.exposed_outputs,
        "class_types": [{"class_type": item.class_type, "count": item.count} for item in summary.class_types],
        "entries_not_objects": summary.entries_not_objects,
        "problems": summary.problems,
    }


def _lines(report):
    if report["sealed"]:
        yield from _sealed_lines(report)
    else:
        yield "plain subgraph text"
    if report["document"] is not None:
        yield from _document_lines(report["document"])
    elif report["sealed"]:
        yield f"contents: sealed (give the password with {OPTIONS_HINT} to count them)"
    for warning in report["warnings"]:
        yield f"warning: {warning}"


def _sealed_lines(report):
    layout = report["layout"]
    if layout is None:
        yield "sealed payload, layout unknown"
        return
    which = "layout 3" if layout == LAYOUT_3 else "earlier layout"
    recorded = f"version {report['version']}" if report["version_recorded"] else "no version: counts as 2"
    yield f"sealed payload, {which} ({recorded})"
    if layout == LAYOUT_3:
        yield f"cipher: {_shown(report['cipher'])}"
        yield f"key wrap: {_shown(report['key_wrap_method'])}"
    else:
        yield f"cipher: {report['cipher']} (the earlier layout records none)"
        yield "key wrap: none (the password key encrypts the text itself)"
    if report["iterations"] is not None:
        note = "" if report["iterations_recorded"] else " (not recorded: the default)"
        flag = f" (above the cap of {ITERATION_CAP})" if report["iterations_above_cap"] else ""
        yield f"PBKDF2 iterations: {report['iterations']}{note}{flag}"
    yield "fields:"
    width = max(len(path) for path in report["fields"]) if report["fields"] else 0
    for path, size in report["fields"].items():
        yield f"  {path:<{width}}  {size} bytes" if isinstance(size, int) else f"  {path:<{width}}  {size}"


def _document_lines(document):
    for label, key in (
        ("nodes", "nodes"),
        ("exposed inputs", "exposed_inputs"),
        ("exposed outputs", "exposed_outputs"),
    ):
        yield f"{label}: {'unknown' if document[key] is None else document[key]}"
    if document["class_types"]:
        yield "class types:"
        for item in document["class_types"]:
            class_type = item["class_type"]
            yield f"  {item['count']:>5}  {'(none)' if class_type is None else _shown(class_type)}"
    if document["entries_not_objects"]:
        yield f"node entries that are not objects: {document['entries_not_objects']}"


def _shown(value):
    """A text from the input, quoted and escaped; any other value as short JSON."""
    if value is None:
        return "(not recorded)"
    return quoted(value) if isinstance(value, str) else shown_value(value)
