"""The Unigram model stage against both peers, on normalized text so that normalization is out
of the picture: sentencepiece for .model files (its float path sums), tokenizers for .json files
(its double sums), on the real files and on crafted vocabularies with every piece type."""

from __future__ import annotations

import json
import random

import pytest
import sp_inputs
import sp_model
from conftest import data_file, run_isolated

spm = pytest.importorskip("sentencepiece")
tokenizers = pytest.importorskip("tokenizers")
_testing = pytest.importorskip("lexmill._testing")

INPUTS = {
    **{name: (lambda name=name: sp_inputs.corpus_lines(name)) for name in sp_inputs.CORPORA},
    "categories": sp_inputs.category_texts,
    "code points": sp_inputs.code_point_texts,
    "metaspace and ties": lambda: sp_inputs.metaspace_texts() + sp_inputs.hmm_texts(),
}


def first_difference(text: str, expected: list[int], got: list[int]) -> str:
    at = next((i for i, (a, b) in enumerate(zip(expected, got, strict=False)) if a != b), None)
    return f"{text[:60]!r}: at {at}, expected {expected[:12]}, got {got[:12]}"


def sp_mismatches(sp, model, texts: list[str]) -> list[str]:
    # sentencepiece's encode is its normalize followed by its model.
    expected = sp.encode(texts)
    got = model.encode_batch([sp.normalize(t) for t in texts])
    return [
        first_difference(t, e, g) for t, e, g in zip(texts, expected, got, strict=True) if e != g
    ]


@pytest.mark.parametrize("name", ["unigram-8k.model", "unigram-8k-bf.model"])
@pytest.mark.parametrize("inputs", sorted(INPUTS))
def test_model_file_equals_sentencepiece(name: str, inputs: str) -> None:
    path = data_file("sp", name)
    pieces, unk_id, byte_fallback = sp_model.load(path)
    model = _testing.Unigram(pieces, unk_id, byte_fallback, "sentencepiece")
    sp = spm.SentencePieceProcessor(model_file=str(path))
    bad = sp_mismatches(sp, model, INPUTS[inputs]())
    assert not bad, f"{len(bad)} differ: {bad[:5]}"


def read_vocab(path) -> list[tuple[str, float]]:
    """The vocabulary with each score read as tokenizers reads it (not always the nearest
    double: with exact ties between sums, that decides the segmentation)."""
    doc = json.loads(path.read_text(encoding="utf-8"), parse_float=str)
    return [(t, _testing._tokenizers_json_double(str(v))) for t, v in doc["model"]["vocab"]]


@pytest.mark.parametrize("name", ["unigram-8k.json", "unigram-8k-bf.json"])
@pytest.mark.parametrize("inputs", sorted(INPUTS))
def test_json_file_equals_tokenizers(name: str, inputs: str) -> None:
    path = data_file("sp", name)
    doc = json.loads(path.read_text(encoding="utf-8"))
    tok = tokenizers.Tokenizer.from_file(str(path))
    model = _testing.Unigram(
        [(text, score, sp_model.NORMAL) for text, score in read_vocab(path)],
        doc["model"]["unk_id"],
        doc["model"].get("byte_fallback", False),
        "tokenizers",
    )
    added = [a["content"] for a in doc["added_tokens"]]
    texts = [t for t in INPUTS[inputs]() if not any(a in t for a in added)]
    expected = [e.ids for e in tok.encode_batch(texts, add_special_tokens=False)]
    split = [
        [p for p, _ in tok.pre_tokenizer.pre_tokenize_str(tok.normalizer.normalize_str(t))]
        for t in texts
    ]
    flat = iter(model.encode_batch([p for ps in split for p in ps]))
    got = [[i for _ in ps for i in next(flat)] for ps in split]
    bad = [
        first_difference(t, e, g) for t, e, g in zip(texts, expected, got, strict=True) if e != g
    ]
    assert not bad, f"{len(bad)} differ: {bad[:5]}"


def test_json_numbers_are_read_as_tokenizers_reads_them() -> None:
    rng = random.Random(3)
    texts = []
    for _ in range(3000):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 19)))
        cut = rng.randint(0, len(digits))
        text = (
            "-"
            + (digits[:cut].lstrip("0") or "0")
            + ("." + digits[cut:] if cut < len(digits) else "")
        )
        texts.append(text + rng.choice(["", "", "e-5", "E+2", "e-20", "e10"]))
    vocab = ", ".join(f'["t{i}", {t}]' for i, t in enumerate(texts))
    doc = '{"model": {"type": "Unigram", "unk_id": null, "vocab": [' + vocab + "]}}"
    held = json.loads(tokenizers.Tokenizer.from_str(doc).to_str())["model"]["vocab"]
    got = [_testing._tokenizers_json_double(t) for t in texts]
    assert got == [score for _, score in held]
    assert got != [float(t) for t in texts]  # not the nearest doubles
    assert [_testing._tokenizers_json_double(t) for t in ["1.", "-", "1e", "x", "1" * 20]] == [
        None
    ] * 5


# --------------------------------------------------------------------------
# Crafted vocabularies: many overlapping pieces with scores that tie exactly (integers) or
# nearly (random floats), characters no piece covers, and every piece type.

BYTES = [(f"<0x{b:02X}>", 0.0, sp_model.BYTE) for b in range(256)]


def crafted(rng: random.Random, exact: bool) -> list[tuple[str, float, int]]:
    pieces = [("<pad>", 0.0, sp_model.CONTROL), ("</s>", 0.0, sp_model.CONTROL)]
    pieces.append(("<unk>", 0.0, sp_model.UNKNOWN))
    seen = {p[0] for p in pieces}
    alphabet = "abcé\u2581"
    for _ in range(rng.randint(4, 24)):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 5)))
        if text in seen:
            continue
        seen.add(text)
        score = -float(rng.randint(1, 4)) if exact else -rng.uniform(0.5, 12)
        kind = rng.choice([sp_model.NORMAL] * 6 + [sp_model.USER_DEFINED, sp_model.CONTROL])
        kind = rng.choice([kind, sp_model.UNUSED]) if rng.random() < 0.1 else kind
        pieces.append((text, score, kind))
    return pieces


def crafted_texts(rng: random.Random) -> list[str]:
    return [
        "".join(rng.choice("abcé\u2581xd😀") for _ in range(rng.randint(1, 20))) for _ in range(30)
    ]


@pytest.mark.parametrize("byte_fallback", [False, True])
@pytest.mark.parametrize("exact", [True, False], ids=["exact ties", "near ties"])
def test_crafted_vocabularies_equal_sentencepiece(byte_fallback: bool, exact: bool) -> None:
    base = data_file("sp", "unigram-8k.model").read_bytes()
    rng = random.Random(18 + exact + 2 * byte_fallback)
    bad = []
    for _ in range(150):
        pieces = crafted(rng, exact) + (BYTES if byte_fallback else [])
        data = sp_model.with_pieces(base, pieces, unk_id=2, byte_fallback=byte_fallback)
        sp = spm.SentencePieceProcessor(model_proto=data)
        model = _testing.Unigram(pieces, 2, byte_fallback, "sentencepiece")
        bad += sp_mismatches(sp, model, crafted_texts(rng))
    assert not bad, f"{len(bad)} differ: {bad[:5]}"


@pytest.mark.parametrize("byte_fallback", [False, True])
@pytest.mark.parametrize("exact", [True, False], ids=["exact ties", "near ties"])
def test_crafted_vocabularies_equal_tokenizers(byte_fallback: bool, exact: bool) -> None:
    rng = random.Random(81 + exact + 2 * byte_fallback)
    bad = []
    for _ in range(150):
        # tokenizers has no piece types: every entry is matched with its own score.
        pieces = [(t, s, sp_model.NORMAL) for t, s, _ in crafted(rng, exact)]
        if byte_fallback:
            # Some byte pieces missing: a run of unknown characters then falls back only when
            # every one of its bytes has a piece.
            pieces += [(t, s, sp_model.NORMAL) for t, s, _ in BYTES if rng.random() < 0.97]
        peer = tokenizers.Tokenizer(
            tokenizers.models.Unigram([(t, s) for t, s, _ in pieces], 2, byte_fallback)
        )
        model = _testing.Unigram(pieces, 2, byte_fallback, "tokenizers")
        for text in crafted_texts(rng):
            expected = peer.encode(text).ids
            got = model.encode(text)
            if got != expected:
                bad.append(first_difference(text, expected, got))
    assert not bad, f"{len(bad)} differ: {bad[:5]}"


def test_a_large_dense_vocabulary_equals_tokenizers() -> None:
    """Tens of thousands of overlapping pieces over a few letters, so that the trie's states
    crowd each other and the placement of children takes every path it has."""
    rng = random.Random(99)
    texts = {
        "".join(rng.choice("abcdefgh") for _ in range(rng.randint(1, 8))) for _ in range(40000)
    }
    vocab = [("<unk>", 0.0)] + [(t, -rng.uniform(1, 20)) for t in sorted(texts)]
    peer = tokenizers.Tokenizer(tokenizers.models.Unigram(vocab, 0, False))
    model = _testing.Unigram([(t, s, sp_model.NORMAL) for t, s in vocab], 0, False, "tokenizers")
    inputs = [
        "".join(rng.choice("abcdefghz") for _ in range(rng.randint(1, 200))) for _ in range(300)
    ]
    expected = [e.ids for e in peer.encode_batch(inputs)]
    assert model.encode_batch(inputs) == expected


def test_the_two_arithmetics_break_the_readme_tie_differently() -> None:
    """`hmmm.`: the float sums of sentencepiece and the double sums of tokenizers."""
    path = data_file("sp", "unigram-8k.model")
    pieces, unk_id, _ = sp_model.load(path)
    sp = spm.SentencePieceProcessor(model_file=str(path))
    text = sp.normalize("hmmm.")
    as_sp = _testing.Unigram(pieces, unk_id, False, "sentencepiece").encode(text)
    as_tok = _testing.Unigram(pieces, unk_id, False, "tokenizers").encode(text)
    assert [sp.id_to_piece(i) for i in as_sp] == ["▁h", "mm", "m", "."]
    assert [sp.id_to_piece(i) for i in as_tok] == ["▁h", "m", "mm", "."]


def test_lookups_and_refusals() -> None:
    pieces = [("<unk>", 0.0, sp_model.UNKNOWN), ("a", -1.0, sp_model.NORMAL)]
    model = _testing.Unigram(pieces, 0, False, "sentencepiece")
    assert (model.token_id("a"), model.token_id("b"), model.id_end) == (1, -1, 2)
    assert (model.token_text(0), model.token_text(2)) == (b"<unk>", None)
    with pytest.raises(ValueError, match="unk_id"):
        _testing.Unigram(pieces, 5, False, "sentencepiece")
    with pytest.raises(ValueError, match="finite"):
        _testing.Unigram([("a", float("nan"), 1)], None, False, "tokenizers")
    with pytest.raises(RuntimeError, match="unk_id"):
        _testing.Unigram([("a", -1.0, 1)], None, False, "tokenizers").encode("ab")


# --------------------------------------------------------------------------
# Hostile input, in a child process with a generous limit; the child reports its timings at two
# sizes, which show linear time (no test asserts a time).

HOSTILE = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import sp_model
from lexmill import _testing
pieces, unk_id, _ = sp_model.load(sys.argv[2])
_, _, bf = sp_model.load(sys.argv[3])
plain = _testing.Unigram(pieces, unk_id, False, "sentencepiece")
fallback = _testing.Unigram(sp_model.load(sys.argv[3])[0], unk_id, True, "sentencepiece")
runs = [("a" * n, -float(n) / 2, 1) for n in range(1, 65)]
overlapping = _testing.Unigram([("<unk>", 0.0, 2)] + runs, 0, False, "tokenizers")
letters = "qwertyuiopasdfghjklzxcvbnm"
cases = {
    "no spaces": (plain, lambda n: "\u2581" + "".join(letters[i * 7 % 26] for i in range(n))),
    "byte fallback": (fallback, lambda n: "\u0fff" * (n // 3)),
    "one byte": (fallback, lambda n: "\x01" * n),
    "overlapping pieces": (overlapping, lambda n: "a" * n),
}
report = {}
for name, (model, make) in cases.items():
    for n in (1 << 19, 1 << 20):
        text = make(n)
        t = time.perf_counter()
        ids = model.encode(text)
        report[f"{name} {n}"] = (round(time.perf_counter() - t, 4), len(ids))
print(report)
"""


def test_hostile_inputs_finish() -> None:
    from pathlib import Path

    report = run_isolated(
        HOSTILE,
        [
            str(Path(__file__).parent),
            str(data_file("sp", "unigram-8k.model")),
            str(data_file("sp", "unigram-8k-bf.model")),
        ],
        timeout=300,
    )
    assert isinstance(report, dict)
    n = 1 << 20
    # One unknown character repeated is 3 byte pieces each; 64 a's score best as one piece.
    assert report[f"byte fallback {n}"][1] == n // 3 * 3
    assert report[f"one byte {n}"][1] == n
    assert report[f"overlapping pieces {n}"][1] == n // 64
    print(report)
