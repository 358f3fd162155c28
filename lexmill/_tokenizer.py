"""Choose and load the tokenizer that counts tokens, and count large texts in pieces."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Protocol

from lexmill._inputs import chunks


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


def uses_byte_stand_ins(counter: Counter) -> bool:
    """Whether a loaded tokenizer spells bytes with printable stand-in characters.

    Byte-level files (GPT-2 and its descendants) write the blank as 'Ġ' and the line
    feed as 'Ċ' and have no token with a real blank. The first few thousand tokens of
    the loaded tokenizer tell (an unused id decodes to nothing); reading the file a
    second time would cost a parse of many megabytes, and a named pipe cannot be read
    twice at all.
    """
    decode = getattr(counter, "decode", None)
    if decode is None:
        return False
    try:
        sample = decode(range(4096))
    except (UnicodeDecodeError, RuntimeError, ValueError, TypeError):
        return False
    stand_ins = sample.count("\u0120") + sample.count("\u010a")
    return stand_ins > 0 and stand_ins > sample.count(" ") + sample.count("\n")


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
        notes = [byte_level_note(hf)] if uses_byte_stand_ins(counter) else []
        return Tokenizer("hf", hf, counter, notes)
    if tiktoken is not None:
        counter = _load("tiktoken", tiktoken)
        return Tokenizer("tiktoken", tiktoken, counter, [tiktoken_note(tiktoken)])
    if wordpiece is not None:
        return Tokenizer("wordpiece", wordpiece, _load("wordpiece", wordpiece), [])
    import lexmill_core

    # An empty BPETokenizer counts whitespace-separated words.
    return Tokenizer("words", None, lexmill_core.BPETokenizer(), [])


def count(counter: Counter, data: bytes, progress: Callable[[int], object] | None = None) -> int:
    """Count the tokens of ``data`` piece by piece; the sum equals one whole count."""
    total = 0
    for piece in chunks(data):
        total += counter.count(piece)
        if progress is not None:
            progress(len(piece))
    return total
