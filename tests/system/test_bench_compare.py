"""make bench's comparison with bench/baseline.json: which figures it marks.

A benchmark run is only worth keeping if a regression stands out in its
table; these cases are the ones a wrong direction or a unit mix-up would hide.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "bench_compare.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import bench_compare  # noqa: E402


def run(tmp_path, rows, baseline=None):
    tsv = tmp_path / "results.tsv"
    tsv.write_text("".join("\t".join(r) + "\n" for r in rows))
    out = tmp_path / "bench.json"
    argv = [sys.executable, SCRIPT, str(tsv), str(out)]
    if baseline is not None:
        base = tmp_path / "baseline.json"
        base.write_text(json.dumps({"figures": baseline}))
        argv.append(str(base))
    text = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return text, json.loads(out.read_text())["rows"]


def marks(rows):
    return {r["figure"]: r["mark"] for r in rows}


def test_marks_regressions_by_direction_and_targets_across_units(tmp_path):
    baseline = {
        "b / offset": {"value": "1.00 ms", "number": 1.0},
        "b / within": {"value": "99.90 %", "number": 99.9},
        "b / cpu": {"value": "5.0 % of one core", "number": 5.0},
        "b / steady": {"value": "2.00 ms", "number": 2.0},
    }
    text, rows = run(tmp_path, [
        ["b", "offset", "1.30 ms (median 0.4)", "< 5 ms", "-"],       # 30 % worse, within target
        ["b", "within", "70.00 % of 900", ">= 99.9 %", "-"],           # higher is better: worse and short
        ["b", "cpu", "5.9 % of one core", "-", "-"],                  # 18 % worse: not marked
        ["b", "steady", "1.10 ms", "< 1 ms", "-"],                    # better than baseline, misses target
        ["b", "pacing p99", "215.0 us", "< 1 ms", "-"],               # us against ms: meets it
        ["b", "pacing max", "14100.0 us", "< 5 ms", "-"],             # us against ms: misses it
        ["b", "lost", "3 of 1000", "0", "-"],                         # a count that must be zero
        ["b", "skipped", "skipped (needs root)", "-", "-"],           # no number: nothing to judge
    ], baseline)
    m = marks(rows)
    assert m["offset"] == "30 % worse than baseline"
    assert m["within"].startswith("misses target") and "30 % worse" in m["within"]
    assert m["cpu"] == ""
    assert m["steady"] == "misses target"
    assert m["pacing p99"] == ""
    assert m["pacing max"] == "misses target"
    assert m["lost"] == "misses target"
    assert m["skipped"] == ""
    assert "5 of 8 figures marked" in text
    assert "1.00 ms" in text  # the baseline is shown beside the run's value


def test_targets_judge_the_number_they_speak_of(tmp_path):
    # Rows of the real run that were marked wrongly: a percentile's name read as
    # the value, a ratio target judged against a time, a rate against its exact
    # figure.
    _, rows = run(tmp_path, [
        ["b", "jitter", "p99 |gap - mean| 0.29 ms", "< 2 ms", "-"],
        ["b", "jitter late", "p99 |gap - mean| 2.15 ms", "< 2 ms", "-"],
        ["b", "break", "p50 349 us, max 1756 us", ">= 92 us", "-"],
        ["b", "vs floor", "769.2 us (1.02x)", "<= 1.5x", "-"],
        ["b", "vs floor slow", "1769.2 us (2.35x)", "<= 1.5x", "-"],
        ["b", "rate", "40.1", "40", "-"],
        ["b", "rate off", "41.5", "40", "-"],
        ["b", "ratio no unit", "769.2 us", "<= 1.5x", "-"],
    ])
    m = marks(rows)
    assert m["jitter"] == "" and m["jitter late"] == "misses target"
    assert m["break"] == ""
    assert m["vs floor"] == "" and m["vs floor slow"] == "misses target"
    assert m["rate"] == "" and m["rate off"] == "misses target"
    assert m["ratio no unit"] == ""  # nothing in the target's unit: not judged


def test_update_keeps_figures_the_run_did_not_measure(tmp_path):
    _, rows = run(tmp_path, [["b", "offset", "0.80 ms", "< 1 ms", "-"], ["b", "note", "n/a", "-", "-"]])
    base = tmp_path / "baseline.json"
    base.write_text(json.dumps({"figures": {"other / kept": {"value": "3 ms", "number": 3.0}}}))
    subprocess.run([sys.executable, SCRIPT, "--update", str(tmp_path / "bench.json"), str(base)], check=True,
                   capture_output=True)
    figures = json.loads(base.read_text())["figures"]
    assert figures["b / offset"]["number"] == 0.8
    assert "other / kept" in figures and "b / note" not in figures


def test_value_parsing():
    assert bench_compare.leading_number("10.50 / 35.40 ms") == (10.5, "")
    assert bench_compare.leading_number("7.4 % of one core") == (7.4, "% of one core")
    assert bench_compare.leading_number("1.53x") == (1.53, "x")
    assert bench_compare.leading_number("34.1 MB/h") == (34.1, "MB/h")
    assert bench_compare.target_rule("p99 < 20 ms, max < 50 ms") is None
    assert bench_compare.leading_number("p99 |gap - mean| 0.29 ms") == (0.29, "ms")
    assert bench_compare.leading_number("spi 4x800 at 40.1") == (40.1, "")


def test_the_kept_baseline_is_readable():
    path = os.path.join(HERE, "..", "..", "bench", "baseline.json")
    figures = bench_compare.load_baseline(path)
    assert figures, "bench/baseline.json holds no figures"
    for name, f in figures.items():
        assert " / " in name and isinstance(f.get("number"), (int, float)), name
