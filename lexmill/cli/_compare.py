"""``lexmill count --compare A,B,...``: several tokenizers as columns, in one pass.

Each piece of input is read once and handed to every tokenizer; a piece's counts travel
as one ``Columns`` value, which adds up column by column, so the threads, the piece
counter and the totals of an ordinary count carry them unchanged.
"""

from __future__ import annotations

import csv
import io
import json
import os

from lexmill.cli._output import json_name, shown
from lexmill.cli._tokenizers import Choice, LoadedTokenizer, TokenizerLoadError, load
from lexmill.cli._types import Report

# Item prefixes, as the tokenizer options spell them; a bare item is an encoding name.
_KINDS = ("--encoding:", "--model:", "--tokenizer:", "--hf:", "--tiktoken:", "--wordpiece:")


class Columns(tuple):
    """Counts of one piece by several tokenizers; adds up column by column."""

    __slots__ = ()

    def __add__(self, other: object) -> Columns:  # type: ignore[override]
        if isinstance(other, int) and other == 0:
            return self
        if not isinstance(other, Columns):
            return NotImplemented
        return Columns(a + b for a, b in zip(self, other, strict=True))

    __radd__ = __add__


class CompareCounter:
    def __init__(self, counters: list) -> None:  # noqa: ANN001
        self.counters = counters

    def count(self, data: bytes) -> Columns:
        return Columns(c.count(data) for c in self.counters)


def parse(spec: str) -> list[tuple[str, Choice]]:
    """(column name, tokenizer choice) for each comma-separated item; ValueError if bad."""
    out = []
    for item in (part.strip() for part in spec.split(",")):
        if not item:
            raise ValueError("an empty item in --compare")
        for prefix in _KINDS:
            if item.startswith(prefix):
                value = item[len(prefix) :]
                if not value:
                    raise ValueError(f"{item!r} names no {prefix[2:-1]}")
                kind = prefix[2:-1]
                name = value if kind in ("encoding", "model") else os.path.basename(value)
                out.append((name or value, Choice(**{kind: value})))
                break
        else:
            if item.startswith("-"):
                raise ValueError(
                    f"unknown --compare item {item!r}: use an encoding name or "
                    + ", ".join(f"{k}VALUE" for k in _KINDS[1:])
                )
            out.append((item, Choice(encoding=item)))
    if len(out) < 2:
        raise ValueError("--compare needs at least two tokenizers, separated by commas")
    return out


def load_all(items: list[tuple[str, Choice]]) -> list[LoadedTokenizer]:
    """Every tokenizer, or TokenizerLoadError for the first that cannot be loaded."""
    return [load(choice) for _, choice in items]


def render(report: Report, names: list[str], fmt: str) -> str:
    rows = report.rows
    total = report.total
    totals = total.tokens if rows else Columns(0 for _ in names)
    if fmt == "json":
        doc = {
            "tokenizers": names,
            "files": [
                {
                    **json_name(r.file),
                    "bytes": r.size,
                    "tokens": dict(zip(names, r.tokens, strict=True)),
                }
                for r in rows
            ],
            "total": {
                "files": len(rows),
                "bytes": total.size,
                "tokens": dict(zip(names, totals, strict=True)),
            },
            "errors": [{**json_name(n), "message": m} for n, m in report.errors],
        }
        return json.dumps(doc, indent=2) + "\n"
    if fmt in ("csv", "ndjson"):
        buf = io.StringIO()
        writer = csv.writer(buf, lineterminator="\n")
        writer.writerow(["file", "bytes", *names])
        for r in rows:
            writer.writerow([json_name(r.file)["file"], r.size, *r.tokens])
        return buf.getvalue()
    from tabulate import SEPARATING_LINE, tabulate

    body: list[object] = [[shown(r.file), r.size, *r.tokens] for r in rows]
    if len(rows) > 1:
        body.append(SEPARATING_LINE)
        body.append([f"total ({len(rows)} files)", total.size, *totals])
    if not rows:
        return ""
    align = ("left", "right", *("right" for _ in names))
    return (
        tabulate(
            body,
            headers=["file", "bytes", *names],
            tablefmt="simple",
            colalign=align,
            disable_numparse=True,
        )
        + "\n"
    )


__all__ = ["Columns", "CompareCounter", "TokenizerLoadError", "load_all", "parse", "render"]
