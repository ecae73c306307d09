"""The table of one interpreter's run: per row the module's figure, the floor's, their ratio,
the issue's target where one applies and whether it is met; wall-clock medians beside them.
Instruction counts (callgrind) are the figures of record; targets are judged on them."""

GROWTH_TARGET = 1.15  # execute_subprompt chain: cost per node at 10,000 within 15% of that at 100

HEADER = ("#", "case", "unit", "module", "floor", "ratio", "target", "met", "wall module", "wall floor", "wall ratio")


def count(value):
    return "—" if value is None else f"{value:,.0f}"


def ratio(value):
    return "—" if value is None else f"{value:.3f}"


def duration(ns):
    if ns is None:
        return "—"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def _divide(a, b):
    return None if a is None or b is None or b == 0 else a / b


def _verdict(value, target):
    if target is None:
        return "—", "—"
    return f"≤ {target:g}", "—" if value is None else ("yes" if value <= target else "NO")


def _measured_row(row, title, unit, module_ir, floor_ir, target_value, wall_module, wall_floor):
    """A row of instruction counts and wall-clock medians, the module's against the floor's."""
    figure = _divide(module_ir, floor_ir)
    target, met = _verdict(figure, target_value)
    return (
        row,
        title,
        unit,
        count(module_ir),
        count(floor_ir),
        ratio(figure),
        target,
        met,
        duration(wall_module),
        duration(wall_floor),
        ratio(_divide(wall_module, wall_floor)),
    )


def _case_rows(entry):
    ir = entry.get("ir") or {}
    wall = entry["wall"]
    per = entry["per"]
    module_ir, floor_ir = ir.get("module"), ir.get("floor")
    wall_module = wall["module"] / per
    wall_floor = wall["floor"] / per if "floor" in wall else None
    return _measured_row(
        str(entry["row"]),
        entry["title"],
        f"Ir/{entry['unit']}",
        module_ir,
        floor_ir,
        entry["target"],
        wall_module,
        wall_floor,
    )


def _growth_row(cases_by_key, interface):
    """The chain's cost per node at its largest size against 100 nodes."""
    small, large = cases_by_key.get("run/chain/100"), cases_by_key.get("run/chain/10000")
    if small is None or large is None:
        return None

    def growth(entry_small, entry_large, side, clock):
        small_value = (entry_small.get(clock) or {}).get(side)
        large_value = (entry_large.get(clock) or {}).get(side)
        if clock == "wall" and small_value is not None:
            small_value, large_value = small_value / entry_small["per"], large_value / entry_large["per"]
        return _divide(large_value, small_value)

    module_growth = growth(small, large, "module", "ir")
    target, met = _verdict(module_growth, GROWTH_TARGET if interface == "full" else None)
    return (
        "1",
        "execute_subprompt chain: per node at 10,000 ÷ at 100",
        "growth",
        ratio(module_growth),
        ratio(growth(small, large, "floor", "ir")),
        "—",
        target,
        met,
        ratio(growth(small, large, "module", "wall")),
        ratio(growth(small, large, "floor", "wall")),
        "—",
    )


def _startup_row(startup, interface):
    wall = startup["wall"]
    wall_module, wall_floor = wall["module"] - wall["empty"], wall["floor"] - wall["empty"]
    ir = startup.get("ir")
    module_ir = floor_ir = None
    if ir:
        module_ir, floor_ir = ir["module"] - ir["empty"], ir["floor"] - ir["empty"]
    return _measured_row(
        "5",
        "import quorvel (fresh process) against its start-up's imports alone",
        "Ir net",
        module_ir,
        floor_ir,
        startup["target"],
        wall_module,
        wall_floor,
    )


def _memory_row(entry):
    kib = entry["kib"]
    return (
        "6",
        entry["title"],
        "KiB peak",
        count(kib["module"]),
        count(kib["floor"]),
        ratio(_divide(kib["module"], kib["floor"])),
        "—",
        "—",
        "—",
        "—",
        "—",
    )


LARGE_PEAKS = (
    ("materialize", "materialize_payload, plain", "json.loads once", 1.10),
    ("seal", "encrypt_subgraph_json", "the direct calls", 1.05),
)
LARGE_MEASURES = (("traced", "tracemalloc"), ("hwm", "VmHWM"))
OPEN_TARGET = 1.5  # quorvel open ÷ materialize_payload plus a compact write


def large_rows(large, interface):
    """Rows 7 and 8: peaks on the large document (against the floor named in the title), and
    the tool's verbs on it in seconds (against materialize_payload plus a compact write); the
    issue's targets for the full build only, as everywhere in the table."""
    full = interface == "full"
    megabytes = f"{large['bytes'] / 1e6:.1f} MB"
    peaks = large["peaks"]
    out = []
    for case, title, floor, target in LARGE_PEAKS:
        for measure, name in LARGE_MEASURES:
            module, floor_kib = peaks[f"{case}/{measure}/module"], peaks[f"{case}/{measure}/floor"]
            figure = _divide(module, floor_kib)
            out.append(
                (
                    "7",
                    f"peak memory ({name}), {title} {megabytes} document, against {floor}",
                    "KiB peak",
                    count(module),
                    count(floor_kib),
                    ratio(figure),
                    *_verdict(figure, target if full else None),
                    "—",
                    "—",
                    "—",
                )
            )
    seconds = large["seconds"]
    baseline = seconds["materialize + compact write"]
    for verb in ("open", "info", "graph"):
        figure = _divide(seconds[f"quorvel {verb}"], baseline)
        out.append(
            (
                "8",
                f"quorvel {verb}, {megabytes} document, against materialize_payload + compact write",
                "s",
                f"{seconds[f'quorvel {verb}']:.2f}",
                f"{baseline:.2f}",
                ratio(figure),
                *_verdict(figure, OPEN_TARGET if full and verb == "open" else None),
                "—",
                "—",
                "—",
            )
        )
    return out


def rows(result):
    cases_by_key = {entry["key"]: entry for entry in result["cases"]}
    out = []
    for entry in result["cases"]:
        out.append(_case_rows(entry))
        if entry["key"] == "run/chain/10000":
            growth = _growth_row(cases_by_key, result["interface"])
            if growth:
                out.append(growth)
    if result["startup"] is not None:
        out.append(_startup_row(result["startup"], result["interface"]))
    out.extend(_memory_row(entry) for entry in result["memory"])
    if result.get("large"):
        out.extend(large_rows(result["large"], result["interface"]))
    return out


def large_markdown(large, interface):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "|".join("---" for _ in HEADER) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in large_rows(large, interface)]
    return "\n".join(lines)


def markdown(result):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "|".join("---" for _ in HEADER) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows(result)]
    return "\n".join(lines)


def title(result, label):
    return (
        f"{label}: CPython {result['python']}, cryptography {result['cryptography']}"
        + (", no targets" if result["interface"] != "full" else "")
        + (" (quick run)" if result["quick"] else "")
    )
