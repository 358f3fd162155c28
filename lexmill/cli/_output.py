"""Show count results as a table, JSON, CSV or NDJSON, with file names that cannot lie.

File names are bytes on POSIX and may hold line feeds, escape sequences or bytes that are
not UTF-8. Printed raw they break the table (or recolour the terminal); Python's default
of surrogate escapes makes JSON that strict parsers reject. So the table and messages
escape them as ``ls -b`` does, and JSON carries valid UTF-8 only: the name itself when
it is UTF-8, an escaped spelling plus the raw bytes in base64 when it is not.
"""

from __future__ import annotations

import base64
import csv
import io
import json
import os
import unicodedata
from collections.abc import Iterable
from dataclasses import dataclass

from lexmill.cli._types import STDIN, Report, Row

STDIN_SHOWN = "<stdin>"

_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r", "\x1b": "\\e"}


def shown(name: str) -> str:
    """A one-line, printable spelling of a file name, for the table and for messages."""
    if name == STDIN:
        return STDIN_SHOWN
    # Undecodable bytes come back as lone surrogates U+DC80..U+DCFF and are shown as \xNN.
    text = os.fsencode(name).decode("utf-8", "surrogateescape")
    if text.isprintable() and "\\" not in text:
        return text
    out = []
    for ch in text:
        code = ord(ch)
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        elif ch.isprintable() or unicodedata.category(ch) == "Zs":
            out.append(ch)
        else:  # controls, format characters such as a right-to-left override, separators
            out.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
    return "".join(out)


def json_name(name: str) -> dict[str, str]:
    """The "file" member for JSON, and the raw bytes when the name is not UTF-8."""
    if name == STDIN:
        return {"file": name}
    raw = os.fsencode(name)
    try:
        return {"file": raw.decode("utf-8")}
    except UnicodeDecodeError:
        return {
            "file": raw.decode("utf-8", "backslashreplace"),
            "file_base64": base64.b64encode(raw).decode("ascii"),
        }


def extension_of(path: str) -> str:
    base = os.path.basename(path)
    stem, ext = os.path.splitext(base)
    if path == STDIN:
        return STDIN_SHOWN
    return ext.lower() if ext and stem else "(none)"


def by_extension(rows: Iterable[Row]) -> list[Row]:
    groups: dict[str, list[int]] = {}
    for r in rows:
        g = groups.setdefault(extension_of(r.file), [0, 0, 0])
        g[0] += 1
        g[1] += r.size
        g[2] += r.tokens
    return [Row(ext, size, tokens, files) for ext, (files, size, tokens) in groups.items()]


def sort_rows(rows: list[Row], key: str | None) -> list[Row]:
    if key == "name":
        return sorted(rows, key=lambda r: os.fsencode(r.file))
    if key == "tokens":
        return sorted(rows, key=lambda r: (-r.tokens, os.fsencode(r.file)))
    if key == "bytes":
        return sorted(rows, key=lambda r: (-r.size, os.fsencode(r.file)))
    return rows


# The version of the JSON document's shape; a consumer checks it before reading further.
JSON_SCHEMA = 1


@dataclass(frozen=True)
class View:
    fmt: str = "table"  # table, json, csv, ndjson
    sort: str | None = None
    top: int | None = None
    by_extension: bool = False
    unit: str = "tokens"  # what the table calls a count: "words" for --words
    # A folder given as an absolute path, whose files the table names relative to it (the
    # heading names the folder once), as git names files relative to where it runs.
    base: str | None = None


def _fmt_per_kb(row: Row) -> str:
    return "-" if row.per_kb is None else f"{row.per_kb:,.1f}"


def _n(value: int) -> str:
    # Separators are for people: the table has them, CSV and JSON (read by programs) do not.
    return f"{value:,}"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}{'s' if n != 1 else ''}"


def render(report: Report, view: View) -> str:
    """The whole output of ``lexmill count`` for standard output ("" when nothing to show)."""
    rows = by_extension(report.rows) if view.by_extension else report.rows
    sort = view.sort or ("tokens" if view.top is not None or view.by_extension else None)
    rows = sort_rows(rows, sort)
    hidden = rows[view.top :] if view.top is not None else []
    rows = rows[: view.top] if view.top is not None else rows
    total = report.total
    if view.fmt == "json":
        return _json(report, rows, hidden, total, view)
    if view.fmt == "ndjson":
        return _ndjson(rows, total, view)
    if view.fmt == "csv":
        return _csv(rows, total, view)
    if not report.rows:
        return ""
    return _table(rows, hidden, total, view)


def _row_doc(r: Row, view: View) -> dict[str, object]:
    if view.by_extension:
        head: dict[str, object] = {"extension": r.file, "files": r.files}
    else:
        head = dict(json_name(r.file))
        head.update(_link_target(r.file))
    return {**head, "bytes": r.size, "tokens": r.tokens, "tokens_per_kb": r.rounded()}


def _link_target(path: str) -> dict[str, str]:
    """``{"target": ...}`` for a file reached through a symbolic link (the file, or a folder
    on its way): it is listed under the name it was reached by, and this says what it is."""
    if path == STDIN:
        return {}
    try:
        real = os.path.realpath(path)
        # a working folder reached by a link (a /tmp that is one) is not the file's doing
        here = path if os.path.isabs(path) else os.path.join(os.path.realpath("."), path)
    except (OSError, ValueError):
        return {}
    if real == os.path.normpath(here):
        return {}
    return {"target": json_name(real)["file"]}


def _total_doc(total: Row) -> dict[str, object]:
    return {
        "files": total.files,
        "bytes": total.size,
        "tokens": total.tokens,
        "tokens_per_kb": total.rounded(),
    }


def _json(report: Report, rows: list[Row], hidden: list[Row], total: Row, view: View) -> str:
    key = "extensions" if view.by_extension else "files"
    doc: dict[str, object] = {
        "schema": JSON_SCHEMA,
        "tokenizer": report.tokenizer,
        key: [_row_doc(r, view) for r in rows],
        "total": _total_doc(total),
        "skipped": [{**json_name(s.path), "reason": s.reason} for s in report.skipped],
        "errors": [{**json_name(name), "message": message} for name, message in report.errors],
    }
    if view.top is not None:
        doc["not_shown"] = len(hidden)
    # ensure_ascii keeps the output plain ASCII: safe in any terminal or log.
    return json.dumps(doc, indent=2) + "\n"


def _ndjson(rows: list[Row], total: Row, view: View) -> str:
    lines = [json.dumps(_row_doc(r, view)) for r in rows]
    lines.append(json.dumps({"total": _total_doc(total)}))
    return "\n".join(lines) + "\n"


def _csv(rows: list[Row], total: Row, view: View) -> str:
    # The last row is the total, as in the table and NDJSON; its name column says so.
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    if view.by_extension:
        writer.writerow(["extension", "files", "bytes", "tokens", "tokens_per_kb"])
        for r in rows:
            writer.writerow([r.file, r.files, r.size, r.tokens, _csv_float(r)])
        writer.writerow(["total", total.files, total.size, total.tokens, _csv_float(total)])
    else:
        writer.writerow(["file", "bytes", "tokens", "tokens_per_kb"])
        for r in rows:
            writer.writerow([json_name(r.file)["file"], r.size, r.tokens, _csv_float(r)])
        writer.writerow(
            [f"total ({_plural(total.files, 'file')})", total.size, total.tokens, _csv_float(total)]
        )
    return out.getvalue()


def _csv_float(r: Row) -> str:
    v = r.rounded()
    return "" if v is None else repr(v)


def _table(rows: list[Row], hidden: list[Row], total: Row, view: View) -> str:
    from tabulate import SEPARATING_LINE, tabulate

    unit = [view.unit, f"{view.unit}/kB"]
    if view.by_extension:
        headers = ["type", "files", "bytes", *unit]
        body: list[object] = [
            [r.file, _n(r.files), _n(r.size), _n(r.tokens), _fmt_per_kb(r)] for r in rows
        ]
        if hidden:
            rest = Row("", sum(r.size for r in hidden), sum(r.tokens for r in hidden))
            body.append(
                [
                    f"({_plural(len(hidden), 'more type')})",
                    _n(sum(r.files for r in hidden)),
                    _n(rest.size),
                    _n(rest.tokens),
                    _fmt_per_kb(rest),
                ]
            )
        body.append(SEPARATING_LINE)
        body.append(
            ["total", _n(total.files), _n(total.size), _n(total.tokens), _fmt_per_kb(total)]
        )
        align: tuple[str, ...] = ("left", "right", "right", "right", "right")
    else:
        prefix = os.path.join(view.base, "") if view.base else None
        headers = [f"file in {shown(view.base)}" if prefix else "file", "bytes", *unit]
        body = [
            [
                shown(r.file[len(prefix) :] if prefix and r.file.startswith(prefix) else r.file),
                _n(r.size),
                _n(r.tokens),
                _fmt_per_kb(r),
            ]
            for r in rows
        ]
        if hidden:
            rest = Row("", sum(r.size for r in hidden), sum(r.tokens for r in hidden))
            body.append(
                [
                    f"({_plural(len(hidden), 'more file')})",
                    _n(rest.size),
                    _n(rest.tokens),
                    _fmt_per_kb(rest),
                ]
            )
        if total.files > 1:
            body.append(SEPARATING_LINE)
            body.append(
                [
                    f"total ({_n(total.files)} files)",
                    _n(total.size),
                    _n(total.tokens),
                    _fmt_per_kb(total),
                ]
            )
        align = ("left", "right", "right", "right")
    return (
        tabulate(body, headers=headers, tablefmt="simple", colalign=align, disable_numparse=True)
        + "\n"
    )
