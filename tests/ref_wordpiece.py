"""Pure-Python model of WordPieceTokenizer, written for clarity rather than speed.

The tests compare the native tokenizer against this model on generated inputs, so every
function here mirrors the native algorithm step by step, including its cubic candidate loop.
"""

from __future__ import annotations

import os
from collections.abc import Iterable

UNK_ID = 100
CONTINUATION = b"##"


def parse_vocab(data: bytes) -> tuple[dict[bytes, int], dict[int, bytes]]:
    """Return (vocab, id_to_token) for the raw bytes of a vocab.txt file."""
    lines = data.split(b"\n")
    # A final line feed ends the last line; it does not open an extra empty one.
    if data.endswith(b"\n") or not data:
        lines.pop()
    vocab: dict[bytes, int] = {}
    id_to_token: dict[int, bytes] = {}
    for line_no, line in enumerate(lines):
        if not line:
            # An empty line still uses up its id.
            continue
        vocab[line] = line_no  # a repeated token: the last repetition wins
        id_to_token[line_no] = line  # ...but every repetition keeps its own id here
    return vocab, id_to_token


class RefWordPiece:
    def __init__(self, vocab: dict[bytes, int], id_to_token: dict[int, bytes]) -> None:
        self.vocab = vocab
        self.id_to_token = id_to_token

    @classmethod
    def from_bytes(cls, data: bytes) -> RefWordPiece:
        vocab, id_to_token = parse_vocab(data)
        if not vocab:
            raise ValueError("vocab holds no token")
        return cls(vocab, id_to_token)

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> RefWordPiece:
        with open(path, "rb") as fh:
            return cls.from_bytes(fh.read())

    def wordpiece_tokenize(self, word: bytes) -> list[int]:
        ids: list[int] = []
        start = 0
        length = len(word)
        while start < length:
            end = length
            cur_id = -1
            while start < end:
                candidate = word[start:end]
                if start > 0:
                    candidate = CONTINUATION + candidate
                if candidate in self.vocab:
                    cur_id = self.vocab[candidate]
                    break
                end -= 1
            if cur_id < 0:
                # One failed position spoils the whole word, pieces found so far included.
                return [UNK_ID]
            ids.append(cur_id)
            start = end
        return ids

    def encode(self, text: bytes) -> list[int]:
        ids: list[int] = []
        # bytes.split() with no argument splits at runs of exactly the six ASCII
        # whitespace bytes 0x09-0x0D and 0x20, and drops empty words.
        for word in text.split():
            ids.extend(self.wordpiece_tokenize(word))
        return ids

    def count(self, text: bytes) -> int:
        return len(self.encode(text))

    def decode(self, ids: Iterable[int]) -> bytes:
        result = b""
        for token_id in ids:
            tok = self.id_to_token.get(token_id)
            if tok is None:
                continue
            if len(tok) >= 3 and tok.startswith(CONTINUATION):
                result += tok[2:]
            else:
                result += b" " + tok
        if result.startswith(b" "):
            result = result[1:]
        return result
