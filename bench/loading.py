"""Benchmark subject: load time and memory of vocabulary files, in child processes.

Run through bench/run.py (``--only load``); the results land in the shared
report under their own section.
"""

from __future__ import annotations

import statistics

from common import Bench, _ms, fmt_ratio, log, md_table, ratio

SUBJECT = "load"
ORDER = 40
DEFAULT = True


def run(bench: Bench) -> None:
    runs = 1 if bench.args.quick else max(1, min(bench.repeat, 3))
    base = {}
    for lib in ("lexmill", "tokenizers", "tiktoken"):
        if lib == "lexmill" and bench.lm is None:
            continue
        log(f"load: import-only {lib}")
        got = [bench._child("import", lib) for _ in range(runs)]
        got = [g for g in got if g]
        if got:
            base[lib] = statistics.median(g["peak_kb"] for g in got)
            base[lib + "_rss"] = statistics.median(g["rss_kb"] for g in got)
    rows = []
    gpt4o, o200k = "gpt4o/tokenizer.json", "o200k_base.tiktoken"
    kinds = (
        ("lexmill-hf-gpt4o", "lexmill", "lexmill `from_hf_json`", gpt4o),
        ("tokenizers-gpt4o", "tokenizers", "tokenizers `Tokenizer.from_file`", gpt4o),
        ("lexmill-tiktoken-o200k", "lexmill", "lexmill `from_tiktoken_file`", o200k),
        ("tiktoken-o200k", "tiktoken", "tiktoken `load_tiktoken_bpe` + `Encoding`", o200k),
    )
    for kind, lib, label, file in kinds:
        if lib not in base:
            rows.append({"kind": kind, "label": label, "file": file})
            continue
        log(f"load: {kind}")
        bench._child("load", kind, str(bench.data))  # warms the page cache
        got = [bench._child("load", kind, str(bench.data)) for _ in range(runs)]
        got = [g for g in got if g]
        if not got:
            rows.append({"kind": kind, "label": label, "file": file})
            continue
        peak_kb = statistics.median(g["peak_kb"] for g in got) - base[lib]
        rss_kb = statistics.median(g["rss_kb"] for g in got) - base[lib + "_rss"]
        rows.append(
            {
                "kind": kind,
                "label": label,
                "file": file,
                "seconds": statistics.median(g["seconds"] for g in got),
                "cpu_seconds": statistics.median(g["cpu_seconds"] for g in got),
                "peak_mb": peak_kb / 1024,
                "retained_mb": rss_kb / 1024,
            }
        )
    bench.results["load"] = rows


def render(bench: Bench) -> list[str]:
    res = bench.results
    args = bench.args  # noqa: F841
    out: list[str] = []
    if "load" in res:
        out.append("\n## Load time and peak memory\n")
        rows = []
        by_kind = {r["kind"]: r for r in res["load"]}
        pairs = {
            "lexmill-hf-gpt4o": "tokenizers-gpt4o",
            "lexmill-tiktoken-o200k": "tiktoken-o200k",
        }
        for r in res["load"]:
            other = by_kind.get(pairs.get(r["kind"], ""), {})
            rows.append(
                [
                    r["label"],
                    r["file"],
                    _ms(r.get("seconds")),
                    fmt_ratio(ratio(r.get("seconds"), other.get("seconds"))) if other else "",
                    r.get("peak_mb"),
                    fmt_ratio(ratio(r.get("peak_mb"), other.get("peak_mb"))) if other else "",
                    r.get("retained_mb"),
                ]
            )
        out.append(
            md_table(
                [
                    "loader",
                    "file",
                    "time (ms)",
                    "time vs baseline",
                    "peak memory (MiB)",
                    "peak vs baseline",
                    "retained after load (MiB)",
                ],
                rows,
            )  # fmt: skip
        )
        out.append(
            "\nEach loader runs alone in a fresh child process (`bench/probe.py`), which times "
            "the load with perf_counter and reads its own peak resident set (`VmHWM` in "
            "/proc/self/status; `ru_maxrss` is not used because Linux carries it over from the "
            "parent across exec). The peak memory is that figure minus the peak of a child "
            "that only imports the same library. "
            '"Retained" is the resident set after the load minus the one after the import. '
            "Ratios are lexmill / baseline (lower is better)."
        )
    return out
