"""Benchmark subject: the phrase compressor against its pure-Python twin.

Run through bench/run.py (``--only compress``); the results land in the shared
report under their own section.
"""

from __future__ import annotations

import pure_compress

from common import (
    CORPORA,
    Bench,
    _first_diff,
    _method,
    fmt_ratio,
    log,
    md_table,
    ratio,
)

SUBJECT = "compress"
ORDER = 30
DEFAULT = True


def run(bench: Bench) -> None:
    comp = bench.lm.Compressor() if bench.lm else None
    rows = []
    for corpus in CORPORA:
        log(f"compress: {corpus}")
        r = {"corpus": corpus}
        lm_out = bench.measure(r, "lm_compress", _method(comp, "compress"), corpus)
        py_out = bench.measure(r, "py_compress", pure_compress.compress, corpus)
        r["ratio_out"] = len(py_out.encode("utf-8")) / bench.nbytes[corpus]
        # Decompress is timed on the compressed corpus, the text it is meant for.
        packed = py_out
        lm_back = bench.measure(r, "lm_decompress", _method(comp, "decompress"), corpus, packed)
        py_back = bench.measure(r, "py_decompress", pure_compress.decompress, corpus, packed)
        if comp is not None:
            r["same"] = lm_out == py_out and lm_back == py_back
            if lm_out != py_out:
                bench.results["notes"].append(_first_diff(f"compress({corpus})", lm_out, py_out))
            if lm_back != py_back:
                bench.results["notes"].append(
                    _first_diff(f"decompress(compressed {corpus})", lm_back, py_back)
                )
        else:
            r["same"] = None
        rows.append(r)
    bench.results["compress"] = rows


def render(bench: Bench) -> list[str]:
    res = bench.results
    args = bench.args  # noqa: F841
    out: list[str] = []
    if "compress" in res:
        out.append("\n## Compressor (MB/s)\n")
        rows = [
            [
                r["corpus"],
                r["lm_compress"],
                r["py_compress"],
                fmt_ratio(ratio(r["lm_compress"], r["py_compress"])),
                r["lm_decompress"],
                r["py_decompress"],
                fmt_ratio(ratio(r["lm_decompress"], r["py_decompress"])),
                f"{r['ratio_out']:.3f}",
                {True: "yes", False: "**no**", None: "n/a"}[r["same"]],
            ]
            for r in res["compress"]
        ]
        out.append(
            md_table(
                [
                    "corpus",
                    "lexmill compress",
                    "pure Python compress",
                    "speed-up",
                    "lexmill decompress",
                    "pure Python decompress",
                    "speed-up",
                    "output / input size",
                    "identical output",
                ],
                rows,
            )  # fmt: skip
        )
        out.append(
            "\nThe pure-Python baseline (`bench/pure_compress.py`) frames the text with spaces, "
            'applies `re.sub(r"[ \\t]+", " ")` and `re.sub(r"[\\r\\n]+", "\\n")`, one '
            '`str.replace` per phrase row in table order, then `.strip(" \\t\\n\\r")`; '
            "decompress is one `str.replace` per row. `str.replace` resumes just past each "
            "replacement, so repeats sharing one space are replaced alternately, as in "
            'lexmill. Decompress is timed on the compressed corpus. "Identical output" '
            "compares both implementations' compress and decompress results on the whole input."
        )
    return out
