#!/usr/bin/env python3
"""Compares one `make bench` run with the figures kept in bench/baseline.json.

    bench_compare.py RESULTS_TSV JSON_OUT [BASELINE]
        reads the run's rows (benchmark, figure, value, target, compared with),
        writes them as JSON with the number each value starts with, and prints
        the run's table with the baseline beside each figure and a mark where
        a figure is more than 20 % worse than its baseline or misses its target.
    bench_compare.py --update RUN_JSON BASELINE
        takes the run's figures into the baseline (kept figures the run did
        not measure stay): done on purpose, in a commit of its own.

Which way is better comes from the target ("< 1 ms": lower, ">= 99.9 %":
higher); figures without a target are compared only when their unit says
(times, sizes, CPU shares: lower is better).  Exits 0 whatever it finds: the
marks are for the person reading, a quiet machine is not a thing a script
can promise.
"""
import json
import re
import sys

WORSE_BY = 0.20
NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
LOWER_UNITS = ("ms", "us", "µs", "s", "mb", "kb", "gb", "b/h", "mb/h", "% of one core", "%", "x")


# A number that stands alone: not the "99" of "p99" nor the "4" of "4x800".
VALUE_NUMBER = r"(?<![A-Za-z0-9_.|])(%s)\s*([A-Za-z\u00b5%%]+(?:/[A-Za-z]+)?(?: of one core)?)?(?![A-Za-z0-9])" % NUMBER


def numbers(text):
    """Every number of a value with the unit word(s) right after it: [(1.63, "ms"), ...]."""
    return [(float(m.group(1)), (m.group(2) or "").strip()) for m in re.finditer(VALUE_NUMBER, text or "")]


def leading_number(text):
    """The first number of a value and the unit word(s) right after it: (1.63, "ms")."""
    found = numbers(text)
    return found[0] if found else (None, "")


def number_for(value, unit, rule):
    """The number of a value a target speaks of: "769.2 us (1.02x)" against "<= 1.5x" is 1.02.
    None when the value has no number in the target's unit (then it is not judged)."""
    limit_unit = rule[2]
    if not limit_unit or unit.lower() == limit_unit.lower():
        return leading_number(value)[0]
    if unit.lower() in SCALE and limit_unit.lower() in SCALE:
        return leading_number(value)[0]
    for number, u in numbers(value):
        if u.lower() == limit_unit.lower():
            return number
    return None


SCALE = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "\u00b5s": 1e-6, "kb": 1e3, "mb": 1e6, "gb": 1e9}


def scaled(number, unit):
    """A number in its unit's base (seconds, bytes) where the unit is one of those; else as it is."""
    return number * SCALE.get(unit.lower(), 1.0)


def target_rule(target):
    """A simple target as (op, number, unit): "< 1 ms" -> ("<", 1.0, "ms"); None for anything else."""
    # Only a whole target of that form: "<= 25 ms beyond the frame period"
    # speaks of another quantity than the value and is not judged here.
    m = re.match(r"^\s*(<=|>=|<|>|=)?\s*(%s)\s*([A-Za-z\u00b5%%]+)?(?: of one core)?\s*$" % NUMBER, target or "")
    if not m:
        return None
    return (m.group(1) or "~"), float(m.group(2)), (m.group(3) or "")


def better_direction(target, unit):
    rule = target_rule(target)
    if rule and rule[0] in ("<", "<="):
        return "lower"
    if rule and rule[0] in (">", ">="):
        return "higher"
    if rule and rule[0] in ("=", "~") and rule[1] == 0:
        return "lower"
    if unit.lower() in LOWER_UNITS:
        return "lower"
    return None


# A target written as a bare number ("40" frames/s) is met within this much;
# one written "= 0" is exact.
ABOUT = 0.025


def meets(value, unit, rule):
    op, limit, limit_unit = rule
    if unit.lower() in SCALE and limit_unit.lower() in SCALE:
        value, limit = scaled(value, unit), scaled(limit, limit_unit)
    if op == "~":
        return abs(value - limit) <= abs(limit) * ABOUT
    return {"<": value < limit, "<=": value <= limit, ">": value > limit, ">=": value >= limit,
            "=": value == limit}[op]


def mark(row, base):
    """What the reader should notice about one row: '' when nothing."""
    notes = []
    value, direction = row.get("number"), row.get("better")
    rule = target_rule(row.get("target"))
    judged = number_for(row.get("value"), row.get("unit", ""), rule) if rule and value is not None else None
    if judged is not None and not meets(judged, row.get("unit", "") if judged == value else rule[2], rule):
        notes.append("misses target")
    if value is not None and base is not None and direction and base.get("number") is not None:
        old = base["number"]
        if direction == "lower" and old > 0 and value > old * (1 + WORSE_BY):
            notes.append("%.0f %% worse than baseline" % (100.0 * (value - old) / old))
        if direction == "higher" and old > 0 and value < old * (1 - WORSE_BY):
            notes.append("%.0f %% worse than baseline" % (100.0 * (old - value) / old))
    return "; ".join(notes)


def key(row):
    return "%s / %s" % (row["benchmark"], row["figure"])


def read_rows(path):
    rows = []
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            parts += ["-"] * (5 - len(parts))
            bench, figure, value, target, compared = parts[:5]
            number, unit = leading_number(value)
            rows.append({"benchmark": bench, "figure": figure, "value": value, "target": target,
                         "compared": compared, "number": number, "unit": unit,
                         "better": better_direction(target, unit)})
    return rows


def load_baseline(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    figures = data.get("figures") if isinstance(data, dict) else None
    return figures if isinstance(figures, dict) else {}


def table(rows, baseline):
    head = ["benchmark", "figure", "value", "target", "baseline", "mark", "compared with (same run)"]
    lines = []
    for r in rows:
        base = baseline.get(key(r))
        r["baseline"] = base.get("value") if base else None
        r["mark"] = mark(r, base)
        lines.append([r["benchmark"], r["figure"], r["value"], r["target"], r["baseline"] or "-",
                      ("** " + r["mark"]) if r["mark"] else "", r["compared"]])
    widths = [max(len(x[i]) for x in lines + [head]) for i in range(len(head))]
    fmt = "  ".join("%%-%ds" % w for w in widths[:-1]) + "  %s"
    out = [fmt % tuple(head), fmt % tuple("-" * w for w in widths)]
    out += [fmt % tuple(x) for x in lines]
    marked = sum(1 for r in rows if r["mark"])
    out.append("")
    out.append("%d of %d figures marked (more than %d %% worse than bench/baseline.json, or missing the target)"
               % (marked, len(rows), int(WORSE_BY * 100)))
    return "\n".join(out)


def write_json(path, data):
    import os
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def update(run_path, baseline_path):
    with open(run_path) as f:
        run = json.load(f)
    try:
        with open(baseline_path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        data = {}
    figures = data.setdefault("figures", {})
    taken = 0
    for r in run.get("rows", []):
        if r.get("number") is None:
            continue
        figures[key(r)] = {"value": r["value"], "number": r["number"], "unit": r["unit"], "target": r["target"]}
        taken += 1
    write_json(baseline_path, data)
    print("bench_compare: %d figures taken into %s" % (taken, baseline_path))


def main(argv):
    if len(argv) == 4 and argv[1] == "--update":
        update(argv[2], argv[3])
        return 0
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    rows = read_rows(argv[1])
    baseline = load_baseline(argv[3]) if len(argv) == 4 else {}
    if not rows:
        print("(no benchmark reported a figure)")
        return 0
    print(table(rows, baseline))
    write_json(argv[2], {"rows": rows})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
