"""Run the lexmill command as a user does: a separate process on the working tree's package."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"

# The tool under test is the installed package (the native modules live there only);
# -P keeps a run from the repository's folder from importing the source tree instead.
ENV = dict(os.environ)
LEXMILL = [sys.executable, "-P", "-m", "lexmill"]

EXIT_INPUT, EXIT_USAGE, EXIT_TOKENIZER, EXIT_OUTPUT, EXIT_BUDGET = 1, 2, 3, 4, 5
EXIT_CLUSTER = 6
EXIT_BROKEN_PIPE = 141

BYTE_LEVEL_NOTE = "spells bytes with printable stand-in characters"


def lexmill(
    *args: str | os.PathLike[str], stdin: bytes | None = None, cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    proc = subprocess.run(
        [*LEXMILL, *map(str, args)],
        input=stdin if stdin is not None else b"",
        capture_output=True,
        cwd=cwd,
        env=ENV,
        timeout=600,
    )
    # Output is checked as text here; the byte-exact tests use lexmill_bytes.
    return subprocess.CompletedProcess(
        proc.args,
        proc.returncode,
        proc.stdout.decode("utf-8", "replace"),
        proc.stderr.decode("utf-8", "replace"),
    )


def lexmill_bytes(*args: str | os.PathLike[str], stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run(
        [*LEXMILL, *map(str, args)],
        input=stdin,
        capture_output=True,
        env=ENV,
        timeout=600,
    )


def table(stdout: str) -> dict[str, tuple[int, int, str]]:
    """Rows of the count table by file name: (bytes, tokens, tokens/kB as printed)."""
    lines = stdout.splitlines()
    # --words counts words and says so; every tokenizer counts tokens; a folder given by
    # an absolute path is named once in the heading ("file in /abs/folder")
    header = lines[0].split()
    assert header[0] == "file"
    assert header[-3:] in (["bytes", "tokens", "tokens/kB"], ["bytes", "words", "words/kB"])
    rows = {}
    for line in lines[1:]:
        if set(line) <= {"-", " "}:
            continue
        name, size, tokens, per_kb = line.rsplit(None, 3)
        # the table separates thousands for people; the numbers are the same
        rows[name.strip()] = (int(size.replace(",", "")), int(tokens.replace(",", "")), per_kb)
    return rows


def assert_clean_failure(proc: subprocess.CompletedProcess, code: int, *fragments: str) -> None:
    assert proc.returncode == code, proc.stderr
    assert "Traceback" not in proc.stderr
    for fragment in fragments:
        assert fragment in proc.stderr
