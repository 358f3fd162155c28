"""The `.model` reader: every field as protobuf's own parser reads it, on the real files and
on crafted wire data (unknown fields of every wire type, repeated and merged fields, unknown
enum values); truncated, overlong or malformed bytes refused with an error, as protobuf
refuses them; and the models whose encoding the engine does not run refused by name.
"""

from __future__ import annotations

import random
import struct

import pytest
from conftest import data_file, run_isolated

engine = pytest.importorskip("lexmill._testing")
pb = pytest.importorskip("sentencepiece.sentencepiece_model_pb2")
from google.protobuf.message import DecodeError  # noqa: E402  (after the skip)

MODELS = [
    "mistral-v1.model",
    "mistral-v3.model",
    "gemma-shape.model",
    "unigram-8k.model",
    "unigram-8k-bf.model",
]
TRAINER_FIELDS = [
    "model_type",
    "vocab_size",
    "byte_fallback",
    "treat_whitespace_as_suffix",
    "allow_whitespace_only_pieces",
    "split_digits",
    "split_by_whitespace",
    "split_by_number",
    "split_by_unicode_script",
    "max_sentencepiece_length",
    "unk_id",
    "bos_id",
    "eos_id",
    "pad_id",
    "unk_piece",
    "bos_piece",
    "eos_piece",
    "pad_piece",
    "unk_surface",
    "pretokenization_delimiter",
]
NORMALIZER_FIELDS = [
    "name",
    "precompiled_charsmap",
    "add_dummy_prefix",
    "remove_extra_whitespaces",
    "escape_whitespaces",
    "normalization_rule_tsv",
]


def as_read(value):
    return value.encode() if isinstance(value, str) else value


def expected(data: bytes) -> dict:
    """What our reader should give, from protobuf's parse of the same bytes."""
    m = pb.ModelProto.FromString(data)

    def spec(s) -> dict:
        return {f: as_read(getattr(s, f)) for f in NORMALIZER_FIELDS}

    return {
        "pieces": [(as_read(p.piece), p.score, p.type) for p in m.pieces],
        "trainer_spec": {f: as_read(getattr(m.trainer_spec, f)) for f in TRAINER_FIELDS},
        "normalizer_spec": spec(m.normalizer_spec),
        "denormalizer_spec": spec(m.denormalizer_spec) if m.HasField("denormalizer_spec") else None,
        "has_trainer_spec": m.HasField("trainer_spec"),
        "has_normalizer_spec": m.HasField("normalizer_spec"),
    }


def read(data: bytes) -> dict:
    got = engine._sp_read_model(data)
    # float32 scores come back as doubles; protobuf gives the same float32 widened.
    got["pieces"] = [(p, s, t) for p, s, t in got["pieces"]]
    return got


@pytest.mark.parametrize("name", MODELS)
def test_real_models_read_as_protobuf_reads_them(name: str) -> None:
    data = data_file("sp", name).read_bytes()
    got = read(data)
    assert got == expected(data)
    engine._sp_check_model(data)  # every shipped file is one the engine runs


# --------------------------------------------------------------------------
# Crafted wire data


def varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def tag(field: int, wire: int) -> bytes:
    return varint(field << 3 | wire)


def ld(field: int, body: bytes) -> bytes:
    return tag(field, 2) + varint(len(body)) + body


def vf(field: int, v: int) -> bytes:
    return tag(field, 0) + varint(v)


def f32(field: int, x: float) -> bytes:
    return tag(field, 5) + struct.pack("<f", x)


def piece(text: bytes, score: float = 0.0, kind: int | None = None, extra: bytes = b"") -> bytes:
    body = ld(1, text) + f32(2, score) + (vf(3, kind) if kind is not None else b"") + extra
    return ld(1, body)


UNKNOWN_FIELDS = (
    vf(1000, 5)
    + tag(1001, 1)
    + b"\1" * 8
    + ld(1002, b"junk")
    + tag(1003, 5)
    + b"\2" * 4
    + tag(1004, 3)
    + vf(1, 7)
    + tag(1005, 3)
    + tag(1005, 4)
    + tag(1004, 4)
)

CRAFTED = {
    "empty": b"",
    "unknown fields of every wire type everywhere": (
        UNKNOWN_FIELDS
        + piece(b"a", 1.5, 1, UNKNOWN_FIELDS)
        + ld(2, vf(3, 2) + UNKNOWN_FIELDS + vf(35, 1))
        + ld(3, UNKNOWN_FIELDS + ld(1, b"nmt") + vf(3, 0))
        + tag(4, 2)
        + varint(3)
        + b"abc"  # self_test_data, not read
    ),
    "last scalar wins, messages merge": (
        ld(2, vf(40, 3) + vf(4, 10))
        + ld(2, vf(40, 4) + vf(24, 1))
        + ld(3, vf(3, 0) + ld(1, b"x"))
        + ld(3, ld(1, b"y"))
        + piece(b"p", 1.0, 2)
        + piece(b"q", -2.0, 3)
    ),
    "negative int32 as ten-byte varints": ld(2, vf(40, -1) + vf(43, -7) + vf(4, -100)),
    "int32 from a varint wider than 32 bits": ld(2, vf(40, (1 << 40) + 5)),
    "unknown enum values leave the field as it was": (
        piece(b"a", 0.0, 9) + piece(b"b", 0.0, 0) + ld(2, vf(3, 2) + vf(3, 77))
    ),
    "known field numbers with another wire type": (
        ld(2, ld(3, b"xx") + ld(35, b"y") + f32(40, 1.0))
        + ld(3, vf(1, 4) + f32(3, 0.0))
        + ld(1, vf(1, 5) + ld(2, b"abcd") + ld(3, b"z"))
        + vf(1, 3)
        + vf(2, 3)
    ),
    "a denormalizer": ld(5, ld(1, b"identity") + vf(3, 0)),
    "bools from big varints": ld(3, vf(3, 1 << 63) + vf(4, 2)),
    "bits past the 64th of a ten-byte varint": ld(2, tag(40, 0) + b"\xff" * 9 + b"\x7f"),
    "odd floats": piece(b"n", float("inf")) + piece(b"m", -0.0) + piece(b"s", 1e-45),
    "bytes that are not UTF-8 in a piece": piece(b"\xff\xfe", 1.0),
}


@pytest.mark.parametrize("name", sorted(CRAFTED))
def test_crafted_wire_data_reads_as_protobuf_reads_it(name: str) -> None:
    data = CRAFTED[name]
    try:
        want = expected(data)
    except (DecodeError, UnicodeDecodeError) as e:
        pytest.skip(f"protobuf itself refuses this: {e}")
    assert read(data) == want


MALFORMED = {
    "truncated varint": b"\x08",
    "varint longer than ten bytes": b"\x08" + b"\xff" * 10 + b"\x01",
    "field number 0": b"\x00\x01",
    "wire type 6": tag(7, 6),
    "wire type 7": tag(7, 7),
    "length past the end": tag(1, 2) + varint(100) + b"abc",
    "huge length": tag(1, 2) + varint(1 << 62) + b"abc",
    "length past its message": ld(1, tag(1, 2) + varint(50)),
    "truncated fixed32": ld(1, tag(2, 5) + b"\0\0"),
    "truncated fixed64": tag(99, 1) + b"\0" * 7,
    "unterminated group": tag(99, 3) + vf(1, 1),
    "group ended by another field": tag(99, 3) + tag(98, 4),
    "end of group outside a group": tag(99, 4),
    "tag over 32 bits": varint(1 << 35),
    "groups nested past the limit": tag(99, 3) * 200 + tag(99, 4) * 200,
}


@pytest.mark.parametrize("name", sorted(MALFORMED))
def test_malformed_wire_data_is_refused(name: str) -> None:
    data = MALFORMED[name]
    with pytest.raises(DecodeError):
        pb.ModelProto.FromString(data)
    with pytest.raises(RuntimeError, match="malformed SentencePiece model"):
        engine._sp_read_model(data)


def test_every_cut_of_a_model_is_refused_or_read_as_protobuf_does() -> None:
    """Each prefix of a real file: where protobuf refuses it we do, elsewhere we agree."""
    data = data_file("sp", "unigram-8k.model").read_bytes()
    # Cut inside the pieces, across the specs, and at every byte of the tail.
    cuts = list(range(0, 3000)) + list(range(len(data) - 245_000, len(data) - 239_000, 7))
    cuts += list(range(len(data) - 2000, len(data) + 1))
    refused = 0
    for n in cuts:
        cut = data[:n]
        try:
            want = expected(cut)
        except DecodeError:
            refused += 1
            with pytest.raises(RuntimeError, match="malformed SentencePiece model"):
                engine._sp_read_model(cut)
            continue
        assert read(cut) == want, n
    assert refused > len(cuts) // 2


def test_random_bytes_never_crash() -> None:
    """Garbage and byte-flipped models give an error or a model, never a crash."""
    code = """
        import random, sys
        from lexmill import _testing as t
        real = open(sys.argv[1], "rb").read()[:20000]
        rng = random.Random(13)
        outcomes = [0, 0]
        for i in range(4000):
            if i % 2:
                data = bytearray(real[: rng.randint(0, len(real))])
                for _ in range(rng.randint(1, 8)):
                    if data:
                        data[rng.randrange(len(data))] = rng.randrange(256)
            else:
                data = rng.randbytes(rng.randint(0, 300))
            try:
                t._sp_read_model(bytes(data))
                t._sp_normalize(bytes(data), ["a b\\uff21 \\u00bd"])
                outcomes[0] += 1
            except RuntimeError:
                outcomes[1] += 1
        print(outcomes)
    """
    outcomes = run_isolated(code, [str(data_file("sp", "unigram-8k.model"))], timeout=300)
    assert sum(outcomes) == 4000


# --------------------------------------------------------------------------
# What the engine refuses to run


def variant(name: str, change) -> bytes:
    m = pb.ModelProto.FromString(data_file("sp", name).read_bytes())
    change(m)
    return m.SerializeToString()


def set_trainer(field: str, value):
    return lambda m: setattr(m.trainer_spec, field, value)


def set_piece(i: int, **fields):
    def change(m):
        for k, v in fields.items():
            setattr(m.pieces[i], k, v)

    return change


def drop_pieces(m) -> None:
    del m.pieces[:]


REFUSED = [
    ("mistral-v1.model", set_trainer("model_type", 3), "model_type WORD"),
    ("mistral-v1.model", set_trainer("model_type", 4), "model_type CHAR"),
    (
        "unigram-8k.model",
        set_trainer("treat_whitespace_as_suffix", True),
        "treat_whitespace_as_suffix",
    ),
    ("unigram-8k.model", set_piece(300, piece=""), "piece 300 is empty"),
    ("unigram-8k.model", set_piece(300, piece="\u2581the"), "repeats piece"),
    ("unigram-8k.model", set_piece(5, type=2), "a second unknown piece"),
    ("mistral-v1.model", set_piece(300, type=6), "is not <0xHH>"),
    ("mistral-v1.model", set_trainer("byte_fallback", False), "byte pieces without byte_fallback"),
    ("unigram-8k.model", set_trainer("byte_fallback", True), "byte_fallback with 0 byte pieces"),
    ("mistral-v1.model", drop_pieces, "no pieces"),
]


@pytest.mark.parametrize("name,change,message", REFUSED, ids=[r[2] for r in REFUSED])
def test_models_the_engine_does_not_run_are_refused_by_name(name, change, message) -> None:
    spm = pytest.importorskip("sentencepiece")
    data = variant(name, change)
    with pytest.raises(RuntimeError, match="unsupported SentencePiece model: .*" + message):
        engine._sp_check_model(data)
    # Either sentencepiece refuses the file too, or it encodes text differently.
    try:
        sp = spm.SentencePieceProcessor(model_proto=data)
    except RuntimeError:
        return
    base = spm.SentencePieceProcessor(model_proto=data_file("sp", name).read_bytes())
    lines = data_file("corpus", "mixed.txt").read_text(encoding="utf-8").split("\n")[:500]
    assert any(sp.encode(t) != base.encode(t) for t in lines)


def test_training_options_that_do_not_change_encoding_are_accepted() -> None:
    spm = pytest.importorskip("sentencepiece")
    options = [
        ("split_digits", False),
        ("split_by_whitespace", False),
        ("split_by_number", False),
        ("split_by_unicode_script", False),
        ("allow_whitespace_only_pieces", False),
        ("max_sentencepiece_length", 2),
        ("vocab_size", 5),
        ("pretokenization_delimiter", "\u2581"),
    ]
    lines = data_file("corpus", "mixed.txt").read_text(encoding="utf-8").split("\n")[:500]
    rng = random.Random(1)
    lines += [" " * rng.randint(0, 3) + "12345 abc\u3000def  " for _ in range(20)]
    base = spm.SentencePieceProcessor(model_proto=data_file("sp", "mistral-v1.model").read_bytes())
    for field, value in options:
        data = variant("mistral-v1.model", set_trainer(field, value))
        engine._sp_check_model(data)
        sp = spm.SentencePieceProcessor(model_proto=data)
        assert all(sp.encode(t) == base.encode(t) for t in lines), field
