"""``lexmill count --tree``: totals per folder, like ``du``, from the rows of a count.

The rows are the files counted; every folder on a row's path gets the row's tokens and
bytes. Entries under ``--min-tokens`` or ``--min-percent`` of the total are folded into
one line per folder, so a large tree shows where the tokens are at a glance.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field

from lexmill.cli._output import shown
from lexmill.cli._types import Row


@dataclass
class _Node:
    name: str
    tokens: int = 0
    size: int = 0
    files: int = 0
    children: dict[str, _Node] = field(default_factory=dict)


def _build(rows: list[Row]) -> _Node:
    root = _Node(".")
    for row in rows:
        parts = [p for p in os.path.normpath(row.file).split(os.sep) if p not in ("", ".")]
        node = root
        for part in [*parts[:-1], parts[-1] if parts else row.file]:
            node.tokens += row.tokens
            node.size += row.size
            node.files += 1
            node = node.children.setdefault(part, _Node(part))
        node.tokens += row.tokens
        node.size += row.size
        node.files += 1
    return root


def render_tree(rows: list[Row], fmt: str, min_tokens: int, min_percent: float) -> str:
    root = _build(rows)
    total = root.tokens
    floor = max(min_tokens, total * min_percent / 100)
    lines: list[str] = []
    entries: list[dict[str, object]] = []

    def pct(n: int) -> float:
        return n * 100 / total if total else 0.0

    def walk(node: _Node, path: str, depth: int) -> None:
        folded = _Node("")
        for child in sorted(node.children.values(), key=lambda c: (-c.tokens, c.name)):
            child_path = f"{path}/{child.name}" if path else child.name
            is_dir = bool(child.children)
            if child.tokens < floor:
                folded.tokens += child.tokens
                folded.size += child.size
                folded.files += 1
                continue
            label = child.name + ("/" if is_dir else "")
            lines.append(
                f"{child.tokens:>12}  {pct(child.tokens):5.1f}%  {'  ' * depth}{shown(label)}"
            )
            entries.append(
                {
                    "path": child_path + ("/" if is_dir else ""),
                    "tokens": child.tokens,
                    "bytes": child.size,
                    "files": child.files,
                    "depth": depth,
                }  # fmt: skip
            )
            if is_dir:
                walk(child, child_path, depth + 1)
        if folded.files:
            what = f"({folded.files} more)"
            lines.append(f"{folded.tokens:>12}  {pct(folded.tokens):5.1f}%  {'  ' * depth}{what}")
            entries.append(
                {
                    "path": f"{path}/{what}" if path else what,
                    "tokens": folded.tokens,
                    "bytes": folded.size,
                    "files": folded.files,
                    "depth": depth,
                }  # fmt: skip
            )

    walk(root, "", 0)
    if fmt == "json":
        doc = {"tree": entries, "total": {"tokens": total, "bytes": root.size, "files": len(rows)}}
        return json.dumps(doc, indent=2) + "\n"
    lines.append(f"{total:>12}  100.0%  total ({len(rows)} files)")
    return "\n".join(lines) + "\n"
