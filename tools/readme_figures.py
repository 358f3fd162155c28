"""Regenerate, or check, the command outputs that README.md shows.

Figures typed by hand go stale the day the output changes, so every `console` block
placed right after the line ``<!-- figures -->`` is produced here from a real run: each
``$ command`` line is run with bash from the repository root (``lexmill`` there is this
interpreter's installed package), and the lines up to the next command are replaced by
what it printed, standard error and output together as a terminal shows them.

    python tools/readme_figures.py          rewrite README.md in place
    python tools/readme_figures.py --check  exit 1 with a diff when README.md is stale

Blocks whose commands read the project's test data (``../shared/data``) are left as
they are when the data is absent, and say so. A checkout that does not sit beside the
data (a second worktree, say) names it with LEXMILL_SHARED_DATA=/path/to/shared/data:
those blocks then run in a scratch folder that has the data at ``../shared/data``.
"""

from __future__ import annotations

import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
README = REPO / "README.md"
DATA = REPO.parent / "shared" / "data"
MARKER = "<!-- figures -->"
PROMPT = "$ "
_FENCE = re.compile(r"^(`{3,}|~{3,})console\s*$")


@dataclass
class Block:
    start: int  # index of the first line inside the fence
    end: int  # index of the closing fence
    lines: list[str]

    @property
    def needs_data(self) -> bool:
        return any("../shared/data" in line for line in self.lines if line.startswith(PROMPT))


def blocks(lines: list[str]) -> list[Block]:
    found = []
    i = 0
    while i < len(lines):
        opening = _FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if lines[i].strip() != MARKER or opening is None:
            i += 1
            continue
        fence = opening.group(1)
        end = i + 2
        while end < len(lines) and not (
            lines[end].startswith(fence) and set(lines[end].strip()) == {fence[0]}
        ):
            end += 1
        if end == len(lines):
            raise SystemExit(f"README.md:{i + 2}: the console block is never closed")
        found.append(Block(i + 2, end, lines[i + 2 : end]))
        i = end + 1
    return found


def run(command: str, cwd: Path = REPO) -> list[str]:
    # A function rather than the `lexmill` script: it is exactly this interpreter's
    # package, and -P keeps the source folder (no engine) off the import path.
    prelude = f'lexmill() {{ "{sys.executable}" -P -m lexmill "$@"; }}; export -f lexmill\n'
    env = dict(os.environ, LC_ALL="C.UTF-8", COLUMNS="100", TERM="dumb")
    env.pop("NO_COLOR", None)
    proc = subprocess.run(
        ["bash", "-c", prelude + command],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=600,
    )
    return proc.stdout.decode("utf-8", "replace").splitlines()


def regenerate(block: Block, cwd: Path = REPO) -> list[str]:
    out: list[str] = []
    for line in block.lines:
        if line.startswith(PROMPT):
            out.append(line)
            out.extend(run(line[len(PROMPT) :], cwd))
    return out


def render(text: str) -> tuple[str, list[str]]:
    """The README with fresh figures, and notes on the blocks that were left alone."""
    lines = text.split("\n")
    notes = []
    elsewhere = os.environ.get("LEXMILL_SHARED_DATA")
    with tempfile.TemporaryDirectory() as scratch:
        data_cwd = REPO
        if not DATA.is_dir() and elsewhere and Path(elsewhere).is_dir():
            (Path(scratch) / "shared").mkdir()
            (Path(scratch) / "shared" / "data").symlink_to(Path(elsewhere).resolve())
            data_cwd = Path(scratch) / "repo"
            data_cwd.mkdir()
        for block in reversed(blocks(lines)):
            if not block.needs_data:
                lines[block.start : block.end] = regenerate(block)
            elif (data_cwd / ".." / "shared" / "data").is_dir():
                lines[block.start : block.end] = regenerate(block, data_cwd)
            else:
                notes.append(f"README.md:{block.start}: kept as is: {DATA} is absent")
    return "\n".join(lines), notes


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="only say whether it is stale")
    args = parser.parse_args(argv)
    old = README.read_text(encoding="utf-8")
    new, notes = render(old)
    for note in notes:
        print(note, file=sys.stderr)
    if new == old:
        return 0
    if args.check:
        sys.stdout.writelines(
            difflib.unified_diff(
                old.splitlines(keepends=True),
                new.splitlines(keepends=True),
                "README.md",
                "README.md (fresh figures)",
            )
        )
        print("README.md's figures are stale: run python tools/readme_figures.py", file=sys.stderr)
        return 1
    README.write_text(new, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
