"""Benchmark subject: time against input size: the growth exponent of each call.

Run through bench/run.py (``--only scaling``); the results land in the shared
report under their own section.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time

from common import (
    PROBE,
    TARGET_EXPONENT,
    Bench,
    _met,
    _readline,
    fmt,
    growth_exponent,
    log,
    md_table,
    size_label,
)

SUBJECT = "scaling"
ORDER = 50
DEFAULT = True


def run(bench: Bench) -> None:
    if bench.lm is None:
        bench.results["scaling"] = []
        return
    quick = bench.args.quick
    corpus_sizes = [10**4, 10**5, 10**6] if quick else [10**4, 10**5, 10**6, 10**7]
    single_sizes = [10**3, 10**4, 10**5, 10**6]
    limit = 5.0 if quick else 30.0
    series = (
        ("bpe-email", "BPE encode (gpt4o json), email.txt", corpus_sizes),
        ("wp-email", "WordPiece encode, email.txt", corpus_sizes),
        ("compress-email", "compress, email.txt", corpus_sizes),
        ("compress-dense", "compress, every word a phrase `'in order to ' * k`", corpus_sizes),
        ("bpe-bang", "BPE encode, one pre-token `'!' * n`", single_sizes),
        ("bpe-blanks", "BPE encode, one pre-token `' ' * (n-1) + 'x'`", single_sizes),
        ("wp-word", "WordPiece encode, one word `'a' * n`", single_sizes),
    )
    rows = []
    for name, label, sizes in series:
        log(f"scaling: {name}")
        rows.append(
            {"name": name, "label": label, **_scale(bench, name, sizes, limit, 3 if quick else 5)}
        )
    bench.results["scaling"] = rows


def _scale(bench: Bench, name: str, sizes: list[int], limit: float, repeat: int) -> dict:
    argv = [
        sys.executable,
        str(PROBE),
        "scale",
        name,
        str(bench.data),
        str(repeat),
        str(limit),
        *map(str, sizes),
    ]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    points: dict[int, dict] = {}
    error = ""
    try:
        # Loading the tokenizer may take a while; each size gets the time limit
        # plus slack for the warm-up and the repeats before it is given up.
        deadline = time.monotonic() + 180
        for size in [None, *sizes]:
            line = _readline(proc, deadline)
            if line is None:
                if proc.poll() is None:
                    error = f"killed after {limit * 4 + 30:.0f} s at {size_label(size or 0)}"
                else:
                    error = proc.stderr.read().strip()[-300:] or "probe ended early"
                for s in sizes:
                    points.setdefault(s, {"skipped": error})
                break
            msg = json.loads(line)
            if "size" in msg:
                points[msg["size"]] = msg
            deadline = time.monotonic() + limit * 4 + 30
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    wall = [(p["bytes"], p["seconds"]) for p in points.values() if "seconds" in p]
    cpu = [(p["bytes"], p["cpu_seconds"]) for p in points.values() if "seconds" in p]
    return {
        "points": points,
        "exponent": growth_exponent(wall),
        "cpu_exponent": growth_exponent(cpu),
        "error": error,
    }


def render(bench: Bench) -> list[str]:
    res = bench.results
    args = bench.args  # noqa: F841
    out: list[str] = []
    if "scaling" in res and res["scaling"]:
        out.append("\n## Scaling (seconds per call, lexmill)\n")
        all_sizes = sorted({s for r in res["scaling"] for s in r["points"]})
        rows = []
        for r in res["scaling"]:
            cells = []
            for s in all_sizes:
                p = r["points"].get(s)
                if p is None:
                    cells.append("—")
                elif "seconds" in p:
                    cells.append(fmt(p["seconds"]))
                else:
                    cells.append(f"skipped ({p['skipped']})")
            exp = r["exponent"]
            ok = None if exp is None else exp <= TARGET_EXPONENT
            rows.append([r["label"], *cells, fmt(exp), fmt(r.get("cpu_exponent")), _met(ok)])
        out.append(
            md_table(
                [
                    "input",
                    *map(size_label, all_sizes),
                    "growth exponent",
                    "exponent on CPU time",
                    "≤ 1.15",
                ],
                rows,
            )  # fmt: skip
        )
        out.append(
            "\nThe growth exponent is the least-squares slope of log(time) against log(size) "
            "over the sizes measured (1.0 is linear, 2.0 quadratic). Corpus inputs are prefixes "
            "of email.txt, repeated for sizes beyond its 4.15 MB. A size whose time, "
            "extrapolated from the smaller ones, would exceed the per-size limit is skipped."
        )
    return out
