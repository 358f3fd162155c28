"""Choose and load the tokenizer that counts tokens, and count large texts in pieces."""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Protocol

# Counting is done in pieces of about this size, so that a progress bar can move
# during one large file and the id list the engine builds for a count stays small.
CHUNK_BYTES = 1 << 20

_WHITESPACE = frozenset(b"\t\n\v\f\r ")
_WORD_START = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")

# GPT-2's byte-level alphabet writes the blank as U+0120 and the line feed as U+010A.
_STAND_INS = ("\u0120", "\u010a")


class Counter(Protocol):
    def count(self, arg0: bytes, /) -> int: ...


class TokenizerLoadError(Exception):
    """The engine refused a tokenizer file; the message is the engine's own."""

    def __init__(self, path: str, message: str) -> None:
        self.path = path
        super().__init__(message)


@dataclass
class Tokenizer:
    kind: str  # "hf", "tiktoken", "wordpiece" or "words"
    path: str | None
    counter: Counter
    notes: list[str]


# Loader failures arrive as RuntimeError (unopenable file, bad JSON, empty vocabulary),
# ValueError/IndexError (a tiktoken rank that is not a number / does not fit in 32 bits)
# or MemoryError. A bare "stoi" tells a user nothing, so those two get a hint.
_LOAD_ERRORS = (RuntimeError, ValueError, IndexError, OverflowError, MemoryError)
_HINTS = {
    ValueError: "a rank is not a decimal number",
    IndexError: "a rank does not fit in a signed 32-bit integer",
}


def _load(kind: str, path: str) -> Counter:
    import lexmill_core

    if os.path.isdir(path):
        raise TokenizerLoadError(path, "is a directory")
    # The engine takes bytes byte for byte: this keeps file names that are not valid
    # UTF-8 (which Python hands over with surrogate escapes) usable.
    raw = os.fsencode(path)
    try:
        if kind == "hf":
            return lexmill_core.BPETokenizer.from_hf_json(raw)
        if kind == "tiktoken":
            return lexmill_core.BPETokenizer.from_tiktoken_file(raw)
        return lexmill_core.WordPieceTokenizer(raw)
    except _LOAD_ERRORS as exc:
        message = str(exc) or type(exc).__name__
        hint = _HINTS.get(type(exc)) if kind == "tiktoken" else None
        if hint:
            message = f"{message} ({hint})"
        raise TokenizerLoadError(path, message) from None


def uses_byte_stand_ins(tokenizer_json: str) -> bool:
    """Whether a tokenizer.json spells bytes with printable stand-in characters.

    Byte-level files (GPT-2 and its descendants) write the blank as 'Ġ' and the line
    feed as 'Ċ' and never contain a real blank in a token, whereas a vocabulary of raw
    text has many tokens with a leading blank. Any file that cannot be read as a
    vocabulary object is simply not recognised; loading has already succeeded or
    failed on its own by then.
    """
    try:
        with open(tokenizer_json, encoding="utf-8") as f:
            doc = json.load(f)
        vocab = doc["model"]["vocab"]
    except (OSError, ValueError, KeyError, TypeError, RecursionError):
        return False
    if not isinstance(vocab, dict) or not vocab:
        return False
    stand_in = sum(1 for token in vocab if any(c in token for c in _STAND_INS))
    raw_blank = sum(1 for token in vocab if " " in token or "\n" in token)
    return stand_in >= max(1, len(vocab) // 20) and stand_in > raw_blank


def byte_level_note(path: str) -> str:
    return (
        f"note: {path} spells bytes with printable stand-in characters (GPT-2's "
        "byte-level alphabet, where a blank is written 'Ġ'); lexmill matches raw bytes, "
        "so blanks and non-ASCII text count as unknown pieces and these counts are not "
        "that model's"
    )


def tiktoken_note(path: str) -> str:
    return (
        f"note: {path} is a .tiktoken file, which holds no merge list: every byte "
        "other than '_' counts as one token, so these counts are not that model's"
    )


def load(hf: str | None, tiktoken: str | None, wordpiece: str | None) -> Tokenizer:
    """Build the tokenizer the options ask for; at most one option is set."""
    if hf is not None:
        counter = _load("hf", hf)
        notes = [byte_level_note(hf)] if uses_byte_stand_ins(hf) else []
        return Tokenizer("hf", hf, counter, notes)
    if tiktoken is not None:
        counter = _load("tiktoken", tiktoken)
        return Tokenizer("tiktoken", tiktoken, counter, [tiktoken_note(tiktoken)])
    if wordpiece is not None:
        return Tokenizer("wordpiece", wordpiece, _load("wordpiece", wordpiece), [])
    import lexmill_core

    # An empty BPETokenizer counts whitespace-separated words.
    return Tokenizer("words", None, lexmill_core.BPETokenizer(), [])


def _safe_cut(data: bytes, i: int) -> bool:
    """Whether every tokenizer gives the same tokens for data[:i] + data[i:] as a whole.

    The cut goes right after a line feed that follows a non-whitespace byte and comes
    before an ASCII letter or digit. That line feed is a whitespace run of one byte
    and so a piece of its own both at the end of the first part and in the whole
    text; the letter or digit after it cannot join anything before the line feed
    (only a blank leads a run, and an apostrophe that could start a contraction is
    excluded). Word splitting at whitespace is trivially unaffected.
    """
    return (
        i >= 2
        and i < len(data)
        and data[i - 1] == 0x0A
        and data[i - 2] not in _WHITESPACE
        and data[i] in _WORD_START
    )


def chunks(data: bytes, size: int = CHUNK_BYTES) -> Iterator[bytes]:
    """Cut ``data`` into pieces of roughly ``size`` bytes at safe places only."""
    start = 0
    n = len(data)
    while n - start > size:
        nl = data.find(b"\n", start + size - 1)
        while nl != -1 and not _safe_cut(data, nl + 1):
            nl = data.find(b"\n", nl + 1)
        if nl == -1:
            break
        yield data[start : nl + 1]
        start = nl + 1
    if start < n or n == 0:
        yield data[start:]


def count(counter: Counter, data: bytes, progress: Callable[[int], object] | None = None) -> int:
    """Count the tokens of ``data`` piece by piece; the sum equals one whole count."""
    total = 0
    for piece in chunks(data):
        total += counter.count(piece)
        if progress is not None:
            progress(len(piece))
    return total
