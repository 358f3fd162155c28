"""A slow, literal Python model of the BPE tokenizer, used as the oracle of the tests.

Everything here favours being obviously right over being fast: pre-tokenisation
exists twice (Python's regex engine and a hand-written byte scan) so that each
checks the other, the merge loop rescans every pair on every pass, and both
loaders follow the file formats step by step.
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterable
from pathlib import Path

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# The six ASCII whitespace bytes; no other byte counts as whitespace anywhere.
WHITESPACE = b"\t\n\x0b\x0c\r "

# On bytes patterns Python's \s and \w are ASCII-only ([ \t\n\r\f\v] and
# [A-Za-z0-9_]) and alternation is leftmost-first, as in ECMAScript.
PATTERN = re.compile(rb"'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\s\w]+|\s+(?!\S)|\s+")

CONTRACTIONS = (b"'s", b"'t", b"'re", b"'ve", b"'m", b"'ll", b"'d")


def as_bytes(text: str | bytes | bytearray) -> bytes:
    if isinstance(text, str):
        return text.encode("utf-8")
    return bytes(text)


def wrap_int32(value: int) -> int:
    """Keep the low 32 bits of an integer, read as signed."""
    return (value + 2**31) % 2**32 - 2**31


# --------------------------------------------------------------------------
# Pre-tokenisation


def pre_tokenise(data: bytes) -> list[bytes]:
    return PATTERN.findall(data)


def _is_space(b: int) -> bool:
    return b in WHITESPACE


def _is_letter(b: int) -> bool:
    return 0x41 <= b <= 0x5A or 0x61 <= b <= 0x7A


def _is_digit(b: int) -> bool:
    return 0x30 <= b <= 0x39


def _is_other(b: int) -> bool:
    return not (_is_space(b) or _is_letter(b) or _is_digit(b) or b == 0x5F)


def pre_tokenise_scan(data: bytes) -> list[bytes]:
    """The same cut as `pre_tokenise`, found by walking the bytes without a regex."""
    out: list[bytes] = []
    n = len(data)
    i = 0
    while i < n:
        contraction = next((c for c in CONTRACTIONS if data.startswith(c, i)), None)
        if contraction is not None:
            out.append(contraction)
            i += len(contraction)
            continue
        b = data[i]
        for in_class in (_is_letter, _is_digit, _is_other):
            if b == 0x20 and i + 1 < n and in_class(data[i + 1]):
                j = i + 1
            elif in_class(b):
                j = i
            else:
                continue
            while j < n and in_class(data[j]):
                j += 1
            out.append(data[i:j])
            i = j
            break
        else:
            if _is_space(b):
                j = i
                while j < n and _is_space(data[j]):
                    j += 1
                if j == n or j - i == 1:
                    out.append(data[i:j])
                    i = j
                else:
                    # The last whitespace byte is left to start the next pre-token.
                    out.append(data[i : j - 1])
                    i = j - 1
            else:
                assert b == 0x5F, b
                i += 1
    return out


# --------------------------------------------------------------------------
# Merging, encoding, decoding


def bpe_word(
    word: bytes, merges: dict[tuple[bytes, bytes], int], vocab: dict[bytes, int]
) -> list[int]:
    pieces = [bytes([b]) for b in word]
    while len(pieces) > 1:
        best_rank = INT32_MAX
        best_idx = -1
        for i in range(len(pieces) - 1):
            rank = merges.get((pieces[i], pieces[i + 1]))
            if rank is not None and rank < best_rank:
                best_rank = rank
                best_idx = i
        if best_idx == -1:
            break
        pieces[best_idx : best_idx + 2] = [pieces[best_idx] + pieces[best_idx + 1]]
    return [vocab.get(piece, 0) for piece in pieces]


def naive_word_count(text: bytes) -> list[int]:
    words = [w for w in re.split(rb"[\t\n\x0b\x0c\r ]", text) if w]
    return list(range(len(words)))


class RefBPE:
    def __init__(
        self,
        vocab: dict[bytes, int] | None = None,
        id_to_token: dict[int, bytes] | None = None,
        merges: dict[tuple[bytes, bytes], int] | None = None,
    ) -> None:
        self.vocab = dict(vocab or {})
        self.id_to_token = dict(id_to_token or {})
        self.merges = dict(merges or {})

    def is_loaded(self) -> bool:
        return bool(self.vocab)

    def encode(self, text: str | bytes | bytearray) -> list[int]:
        data = as_bytes(text)
        if not self.vocab:
            return naive_word_count(data)
        result: list[int] = []
        for word in pre_tokenise(data):
            result.extend(bpe_word(word, self.merges, self.vocab))
        return result

    def count(self, text: str | bytes | bytearray) -> int:
        return len(self.encode(text))

    def decode(self, ids: Iterable[int]) -> bytes:
        return b"".join(self.id_to_token.get(i, b"") for i in ids)

    @classmethod
    def from_hf_json(cls, path: str | Path) -> RefBPE:
        return load_hf_json(path)

    @classmethod
    def from_tiktoken_file(cls, path: str | Path) -> RefBPE:
        return load_tiktoken(path)


# --------------------------------------------------------------------------
# tokenizer.json


def _json_kind(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int | float):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    return "object"


def _json_items(value: object) -> list[tuple[str, object]]:
    """Key/value pairs as the C++ JSON library's items() view yields them."""
    if isinstance(value, dict):
        # Objects are kept sorted by the bytes of their member names.
        return sorted(value.items(), key=lambda kv: kv[0].encode("utf-8"))
    if isinstance(value, list):
        return [(str(i), v) for i, v in enumerate(value)]
    if value is None:
        return []
    return [("", value)]


def _json_id(value: object) -> int:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return wrap_int32(value)
    if isinstance(value, float):
        return int(value)
    raise RuntimeError(
        f"[json.exception.type_error.302] type must be number, but is {_json_kind(value)}"
    )


def _json_str(value: object) -> str:
    if isinstance(value, str):
        return value
    raise RuntimeError(
        f"[json.exception.type_error.302] type must be string, but is {_json_kind(value)}"
    )


def parse_json_document(raw: bytes) -> object:
    """The first JSON value of the file; a leading BOM is skipped, trailing text ignored."""
    text = raw.decode("utf-8")
    text = text.removeprefix("\ufeff").lstrip(" \t\n\r")
    value, _ = json.JSONDecoder().raw_decode(text)
    return value


def load_hf_json(path: str | Path) -> RefBPE:
    try:
        raw = Path(path).read_bytes()
    except OSError as e:
        raise RuntimeError(f"Cannot open tokenizer.json: {path}") from e
    try:
        doc = parse_json_document(raw)
    except ValueError as e:
        # The message of the real parser cannot be modelled; the prefix can.
        raise RuntimeError(f"JSON parse error: {e}") from e

    tok = RefBPE()
    model = doc.get("model") if isinstance(doc, dict) else None
    if isinstance(model, dict) and "vocab" in model:
        for token, value in _json_items(model["vocab"]):
            token_bytes = token.encode("utf-8")
            tok.vocab[token_bytes] = _json_id(value)
            tok.id_to_token[_json_id(value)] = token_bytes
    if isinstance(model, dict) and "merges" in model:
        merges = model["merges"]
        if isinstance(merges, dict):
            elements = [v for _, v in _json_items(merges)]
        elif isinstance(merges, list):
            elements = merges
        elif merges is None:
            elements = []
        else:
            elements = [merges]
        for rank, element in enumerate(elements):
            entry = _json_str(element).encode("utf-8")
            sp = entry.find(b" ")
            if sp >= 0:
                tok.merges[(entry[:sp], entry[sp + 1 :])] = rank
    if not tok.vocab:
        raise RuntimeError("tokenizer.json loaded but vocab is empty.")
    return tok


# --------------------------------------------------------------------------
# .tiktoken

B64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def base64_decode(data: bytes) -> bytes:
    """Decode up to the first byte outside the alphabet; leftover bits are dropped."""
    out = bytearray()
    val = 0
    valb = -8
    for c in data:
        pos = B64_ALPHABET.find(bytes([c]))
        if pos < 0:
            break
        val = ((val << 6) + pos) & 0xFFFF
        valb += 6
        if valb >= 0:
            out.append((val >> valb) & 0xFF)
            valb -= 8
    return bytes(out)


def stoi(text: bytes) -> int:
    """Read a decimal int the way std::stoi does: "stoi" errors as ValueError/IndexError."""
    i = 0
    while i < len(text) and text[i] in WHITESPACE:
        i += 1
    j = i
    if j < len(text) and text[j] in b"+-":
        j += 1
    k = j
    while k < len(text) and _is_digit(text[k]):
        k += 1
    if k == j:
        raise ValueError("stoi")
    value = int(text[i:k])
    if not INT32_MIN <= value <= INT32_MAX:
        raise IndexError("stoi")
    return value


def load_tiktoken(path: str | Path) -> RefBPE:
    try:
        raw = Path(path).read_bytes()
    except OSError as e:
        raise RuntimeError(f"Cannot open tiktoken file: {path}") from e
    tok = RefBPE()
    for line in raw.split(b"\n"):
        if not line:
            continue
        sp = line.rfind(b" ")
        if sp < 0:
            continue
        rank = stoi(line[sp + 1 :])
        token = base64_decode(line[:sp])
        tok.vocab[token] = rank
        tok.id_to_token[rank] = token
    if not tok.vocab:
        raise RuntimeError("tiktoken file loaded but vocab is empty.")
    return tok
