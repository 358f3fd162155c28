"""Shared fixtures and helpers: real-data location, vocabulary file writers, hang guard."""

from __future__ import annotations

import ast
import base64
import contextlib
import faulthandler
import json
import subprocess
import sys
import textwrap
from collections.abc import Iterable, Iterator
from pathlib import Path

import pytest

# `python -m pytest` puts the working directory first on sys.path; from the repository root
# that makes `lexmill` the source tree, which has no compiled lexmill._engine. The tests are
# for the installed package, so the source tree comes off the path.
REPO_DIR = Path(__file__).resolve().parents[1]
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != REPO_DIR]


def _under_address_sanitizer() -> bool:
    import ctypes

    return hasattr(ctypes.CDLL(None), "__asan_init")


# The sanitizer keeps freed memory in quarantine and grows its shadow memory, so
# resident size says nothing about the code under test there.
SANITIZED = _under_address_sanitizer()
needs_plain_memory = pytest.mark.skipif(
    SANITIZED, reason="resident memory is the sanitizer's under AddressSanitizer"
)


# The real vocabularies and corpora live beside the repository, never inside it.
DATA_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "data"


def data_file(*parts: str) -> Path:
    """Path of a file under the shared data directory; skips the test when it is absent."""
    path = DATA_DIR.joinpath(*parts)
    if not path.is_file():
        pytest.skip(f"shared data file not available: {path}")
    return path


@pytest.fixture(scope="session")
def shared_data() -> Path:
    if not DATA_DIR.is_dir():
        pytest.skip(f"shared data directory not available: {DATA_DIR}")
    return DATA_DIR


@pytest.fixture(scope="session")
def scratch_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A directory that hypothesis-driven tests may reuse across examples."""
    return tmp_path_factory.mktemp("scratch")


# --------------------------------------------------------------------------
# tokenizer.json

# Leaves a member out of the written document (None writes a JSON null).
OMIT = object()


def hf_json_text(
    vocab: object,
    merges: object = (),
    *,
    ensure_ascii: bool = True,
) -> str:
    """A minimal tokenizer.json document.

    `vocab` may be a list of (token, value) pairs so that duplicate names can be
    written, or any other JSON value to test odd shapes. `merges` is written as
    given (normally a list of strings). OMIT leaves either member out.
    """
    parts = ['"type": "BPE"']
    if isinstance(vocab, dict) or (
        isinstance(vocab, list) and all(isinstance(p, tuple) for p in vocab) and vocab
    ):
        pairs = vocab.items() if isinstance(vocab, dict) else vocab
        members = ", ".join(
            f"{json.dumps(k, ensure_ascii=ensure_ascii)}: {json.dumps(v)}" for k, v in pairs
        )
        parts.append(f'"vocab": {{{members}}}')
    elif vocab is not OMIT:
        parts.append(f'"vocab": {json.dumps(vocab, ensure_ascii=ensure_ascii)}')
    if merges is not OMIT:
        if isinstance(merges, tuple):
            merges = list(merges)
        parts.append(f'"merges": {json.dumps(merges, ensure_ascii=ensure_ascii)}')
    return '{"version": "1.0", "model": {' + ", ".join(parts) + "}}"


def write_hf_json(
    path: Path,
    vocab: object,
    merges: object = (),
    *,
    ensure_ascii: bool = True,
) -> str:
    path.write_text(hf_json_text(vocab, merges, ensure_ascii=ensure_ascii), encoding="utf-8")
    return str(path)


# --------------------------------------------------------------------------
# .tiktoken


def tiktoken_text(entries: Iterable[tuple[bytes, int]]) -> bytes:
    """Canonical .tiktoken content: base64 token, one blank, decimal rank, LF."""
    return b"".join(
        base64.b64encode(tok) + b" " + str(rank).encode() + b"\n" for tok, rank in entries
    )


def write_tiktoken(path: Path, entries: Iterable[tuple[bytes, int]] | bytes) -> str:
    data = entries if isinstance(entries, bytes) else tiktoken_text(entries)
    path.write_bytes(data)
    return str(path)


# --------------------------------------------------------------------------
# Comparisons


def assert_decode_matches(tok, ids: list[int], expected: bytes) -> None:
    """decode returns the text when the joined token bytes are UTF-8, and raises otherwise."""
    try:
        text = expected.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            tok.decode(ids)
    else:
        assert tok.decode(ids) == text


@contextlib.contextmanager
def hang_guard(seconds: int = 120) -> Iterator[None]:
    """Abort the run with a traceback if the block hangs.

    A Python-level alarm cannot interrupt native code that holds the interpreter
    lock, so the watchdog thread of faulthandler is used instead.
    """
    faulthandler.dump_traceback_later(seconds, exit=True, file=sys.stderr)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def run_isolated(code: str, args: list[str], timeout: float) -> object:
    """Run code in a child interpreter and return the literal it prints.

    A native call holds the interpreter lock, so no in-process alarm can interrupt a hang;
    a child process also keeps a crash on a huge input from taking the test session down.
    """
    try:
        proc = subprocess.run(
            # -P: the child imports the installed packages, not the source tree
            [sys.executable, "-P", "-c", textwrap.dedent(code), *args],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"child did not finish within {timeout} s")
    assert proc.returncode == 0, proc.stderr[-3000:]
    return ast.literal_eval(proc.stdout.strip())
