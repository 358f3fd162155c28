"""SentencePiece .model files without a protobuf dependency: the wire format is read and written
by hand, for the few fields the model tests need (pieces, unk_id, byte_fallback)."""

from __future__ import annotations

import struct
from pathlib import Path

# The model message: 1 pieces (repeated), 2 trainer settings. A piece: 1 text, 2 score, 3 type.
# Trainer settings: 3 model_type, 35 byte_fallback, 40 unk_id, 41-43 bos/eos/pad ids.
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6


def _varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def _fields(data: bytes) -> list[tuple[int, int, bytes | int]]:
    out: list[tuple[int, int, bytes | int]] = []
    pos = 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(data, pos)
            out.append((field, wire, value))
        elif wire == 2:
            n, pos = _varint(data, pos)
            out.append((field, wire, data[pos : pos + n]))
            pos += n
        elif wire == 5:
            out.append((field, wire, data[pos : pos + 4]))
            pos += 4
        elif wire == 1:
            out.append((field, wire, data[pos : pos + 8]))
            pos += 8
        else:
            raise ValueError(f"wire type {wire}")
    return out


def _put_varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _serialize(fields: list[tuple[int, int, bytes | int]]) -> bytes:
    out = bytearray()
    for field, wire, value in fields:
        out += _put_varint(field << 3 | wire)
        if wire == 0:
            assert isinstance(value, int)
            out += _put_varint(value)
        elif wire == 2:
            assert isinstance(value, bytes)
            out += _put_varint(len(value)) + value
        else:
            assert isinstance(value, bytes)
            out += value
    return bytes(out)


def read_pieces(data: bytes) -> list[tuple[str, float, int]]:
    """(text, score, type) of every piece, in id order; scores are the file's floats."""
    pieces = []
    for field, _, value in _fields(data):
        if field != 1:
            continue
        assert isinstance(value, bytes)
        text, score, kind = "", 0.0, NORMAL
        for f, _, v in _fields(value):
            if f == 1:
                assert isinstance(v, bytes)
                text = v.decode("utf-8")
            elif f == 2:
                assert isinstance(v, bytes)
                score = struct.unpack("<f", v)[0]
            elif f == 3:
                assert isinstance(v, int)
                kind = v
        pieces.append((text, score, kind))
    return pieces


def trainer_fields(data: bytes) -> dict[int, int]:
    """The varint fields of the trainer settings, by field number."""
    for field, _, value in _fields(data):
        if field == 2:
            assert isinstance(value, bytes)
            return {f: v for f, w, v in _fields(value) if w == 0 and isinstance(v, int)}
    return {}


def load(path: str | Path) -> tuple[list[tuple[str, float, int]], int, bool]:
    """Pieces, unk_id and byte_fallback of a .model file."""
    data = Path(path).read_bytes()
    trainer = trainer_fields(data)
    return read_pieces(data), trainer.get(40, 0), bool(trainer.get(35, 0))


def with_pieces(
    data: bytes, pieces: list[tuple[str, float, int]], *, unk_id: int, byte_fallback: bool
) -> bytes:
    """The model `data` with its pieces replaced and its unk_id and byte_fallback set (the
    special-token ids of the trainer settings are cleared, so any unk_id is accepted)."""
    out: list[tuple[int, int, bytes | int]] = []
    for field, wire, value in _fields(data):
        if field == 1:
            continue
        if field == 2:
            assert isinstance(value, bytes)
            kept = [(f, w, v) for f, w, v in _fields(value) if f not in (35, 40, 41, 42, 43)]
            kept += [(35, 0, int(byte_fallback)), (40, 0, unk_id)]
            kept += [(41, 0, -1), (42, 0, -1), (43, 0, -1)]  # bos, eos, pad ids
            value = _serialize(kept)
        out.append((field, wire, value))
    encoded = [
        (
            1,
            2,
            _serialize(
                [(1, 2, text.encode("utf-8")), (2, 5, struct.pack("<f", score)), (3, 0, kind)]
            ),
        )
        for text, score, kind in pieces
    ]
    return _serialize(encoded + out)
