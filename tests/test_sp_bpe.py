"""SentencePiece's BPE model stage against sentencepiece, on the text its normalize gives: the
Mistral files (byte fallback, -1e9 whitespace pieces, control and user-defined pieces) and
crafted vocabularies where pieces of every type compete to merge."""

from __future__ import annotations

import random
from pathlib import Path

import pytest
import sp_inputs
import sp_model
from conftest import data_file, run_isolated

spm = pytest.importorskip("sentencepiece")
_testing = pytest.importorskip("lexmill._testing")

FILES = ["mistral-v1.model", "mistral-v3.model", "gemma-shape.model"]
INPUTS = {
    **{name: (lambda name=name: sp_inputs.corpus_lines(name)) for name in sp_inputs.CORPORA},
    "categories": sp_inputs.category_texts,
    "code points": sp_inputs.code_point_texts,
    "metaspace": sp_inputs.metaspace_texts,
    # Control-piece text is ordinary text to sentencepiece; user-defined pieces come out whole.
    "piece texts": lambda: [
        "<s>",
        "</s> <unk>",
        "[INST] hi [/INST]",
        "[REFERENCE_DOC_3]x",
        "a[REFERENCE_DOC_3][REFERENCE_DOC_19] b",
        "[REFERENCE_DOC_1[REFERENCE_DOC_10]",
        "<0x41>",
        "[control_12]",
    ],
}


def mismatches(sp, model, texts: list[str]) -> list[str]:
    expected = sp.encode(texts)
    got = model.encode_batch([sp.normalize(t) for t in texts])
    return [
        f"{t[:60]!r}: expected {e[:12]}, got {g[:12]}"
        for t, e, g in zip(texts, expected, got, strict=True)
        if e != g
    ]


def load(name: str):
    path = data_file("sp", name)
    pieces, unk_id, byte_fallback = sp_model.load(path)
    return spm.SentencePieceProcessor(model_file=str(path)), _testing.SpBpe(
        pieces, unk_id, byte_fallback
    )


@pytest.mark.parametrize("name", FILES)
@pytest.mark.parametrize("inputs", sorted(INPUTS))
def test_model_file_equals_sentencepiece(name: str, inputs: str) -> None:
    sp, model = load(name)
    bad = mismatches(sp, model, INPUTS[inputs]())
    assert not bad, f"{len(bad)} differ: {bad[:5]}"


@pytest.mark.parametrize("name", FILES)
def test_whole_corpus_files_equal_sentencepiece(name: str) -> None:
    sp, model = load(name)
    texts = [data_file("corpus", c).read_text(encoding="utf-8") for c in sp_inputs.CORPORA]
    assert not mismatches(sp, model, texts)


# --------------------------------------------------------------------------
# Crafted vocabularies: overlapping pieces of every type whose scores tie exactly (integers)
# or not, characters that are no piece (or a piece of a type that is never output).

BYTES = [(f"<0x{b:02X}>", 0.0, sp_model.BYTE) for b in range(256)]
KINDS = [sp_model.NORMAL] * 5 + [sp_model.USER_DEFINED, sp_model.CONTROL, sp_model.UNUSED]


def crafted(rng: random.Random, exact: bool) -> list[tuple[str, float, int]]:
    pieces = [("<unk>", 0.0, sp_model.UNKNOWN), ("<s>", 0.0, sp_model.CONTROL)]
    pieces += [(c, -float(rng.randint(0, 3)), rng.choice(KINDS)) for c in "abc"]
    seen = {p[0] for p in pieces}
    for _ in range(rng.randint(3, 20)):
        text = "".join(rng.choice("abcdé") for _ in range(rng.randint(2, 5)))
        if text not in seen:
            seen.add(text)
            score = -float(rng.randint(1, 3)) if exact else -rng.uniform(1, 10)
            pieces.append((text, score, rng.choice(KINDS)))
    return pieces


@pytest.mark.parametrize("byte_fallback", [False, True])
@pytest.mark.parametrize("exact", [True, False], ids=["exact ties", "other scores"])
def test_crafted_vocabularies_equal_sentencepiece(byte_fallback: bool, exact: bool) -> None:
    base = data_file("sp", "mistral-v1.model").read_bytes()
    rng = random.Random(7 + exact + 2 * byte_fallback)
    bad = []
    for _ in range(200):
        pieces = crafted(rng, exact) + (BYTES if byte_fallback else [])
        data = sp_model.with_pieces(base, pieces, unk_id=0, byte_fallback=byte_fallback)
        sp = spm.SentencePieceProcessor(model_proto=data)
        model = _testing.SpBpe(pieces, 0, byte_fallback)
        texts = [
            "".join(rng.choice("abcdéf ") for _ in range(rng.randint(1, 16))) for _ in range(20)
        ]
        bad += mismatches(sp, model, texts)
    assert not bad, f"{len(bad)} differ: {bad[:5]}"


def test_refusals() -> None:
    with pytest.raises(ValueError, match="byte_fallback needs the piece <0x00>"):
        _testing.SpBpe([("<unk>", 0.0, sp_model.UNKNOWN)], 0, True)
    with pytest.raises(ValueError, match="unk_id"):
        _testing.SpBpe([("a", 0.0, sp_model.NORMAL)], 3, False)
    with pytest.raises(RuntimeError, match="unk_id"):
        _testing.SpBpe([("a", 0.0, sp_model.NORMAL)], None, False).encode("ab")


# --------------------------------------------------------------------------
# Hostile input in a child process: one long piece of text (SentencePiece BPE merges a whole
# text at once), and one character that falls back to bytes, each at two sizes.

HOSTILE = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import sp_model
from lexmill import _testing
pieces, unk_id, bf = sp_model.load(sys.argv[2])
model = _testing.SpBpe(pieces, unk_id, bf)
letters = "qwertyuiopasdfghjklzxcvbnm"
cases = {
    "no spaces": lambda n: "\u2581" + "".join(letters[i * 7 % 26] for i in range(n)),
    "one letter": lambda n: "\u2581" + "a" * n,
    "blanks": lambda n: "\u2581" * (n // 3),
    "byte fallback": lambda n: "\u0fff" * (n // 3),
    "one byte": lambda n: "\x01" * n,
}
report = {}
for name, make in cases.items():
    for n in (1 << 19, 1 << 20):
        text = make(n)
        t = time.perf_counter()
        ids = model.encode(text)
        report[f"{name} {n}"] = (round(time.perf_counter() - t, 4), len(ids))
print(report)
"""


def test_hostile_inputs_finish() -> None:
    report = run_isolated(
        HOSTILE, [str(Path(__file__).parent), str(data_file("sp", "mistral-v1.model"))], timeout=300
    )
    assert isinstance(report, dict)
    assert report[f"byte fallback {1 << 20}"][1] == (1 << 20) // 3 * 3
    assert report[f"one byte {1 << 20}"][1] == 1 << 20
    print(report)
