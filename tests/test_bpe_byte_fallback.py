"""The tokenizer.json BPE over characters with byte_fallback and fuse_unk (SentencePiece
conversions such as Llama 2 and Mistral), against tokenizers: the real converted file on
normalized text, and small vocabularies with byte tokens missing, where the order in which
tokenizers puts out unknown and byte tokens shows."""

from __future__ import annotations

import json
import random

import pytest
import sp_inputs
from conftest import data_file

tokenizers = pytest.importorskip("tokenizers")
_testing = pytest.importorskip("lexmill._testing")

INPUTS = {
    **{name: (lambda name=name: sp_inputs.corpus_lines(name)) for name in sp_inputs.CORPORA},
    "categories": sp_inputs.category_texts,
    "code points": sp_inputs.code_point_texts,
    "metaspace": sp_inputs.metaspace_texts,
}


@pytest.mark.parametrize("inputs", sorted(INPUTS))
def test_converted_file_equals_tokenizers(inputs: str) -> None:
    path = data_file("sp", "mistral-v1-legacy.json")
    doc = json.loads(path.read_text(encoding="utf-8"))
    model = doc["model"]
    tok = tokenizers.Tokenizer.from_file(str(path))
    bpe = _testing.CharMergesBpe(
        list(model["vocab"].items()),
        [tuple(m) for m in model["merges"]],
        model["vocab"][model["unk_token"]],
        model["fuse_unk"],
        model["byte_fallback"],
    )
    added = [a["content"] for a in doc["added_tokens"]]
    texts = [t for t in INPUTS[inputs]() if not any(a in t for a in added)]
    expected = [e.ids for e in tok.encode_batch(texts, add_special_tokens=False)]
    # This shape has no pre-tokenizer: the normalized text is one piece.
    got = [bpe.encode(tok.normalizer.normalize_str(t)) for t in texts]
    bad = [(t[:60], e[:10], g[:10]) for t, e, g in zip(texts, expected, got, strict=True) if e != g]
    assert not bad, f"{len(bad)} differ: {bad[:5]}"


@pytest.mark.parametrize("fuse_unk", [False, True])
@pytest.mark.parametrize("byte_fallback", [False, True])
@pytest.mark.parametrize("with_unk", [False, True])
def test_missing_byte_tokens_equal_tokenizers(
    fuse_unk: bool, byte_fallback: bool, with_unk: bool
) -> None:
    rng = random.Random(int(fuse_unk) + 2 * int(byte_fallback) + 4 * int(with_unk))
    bad = []
    for _ in range(100):
        vocab = ["<unk>", "a", "b", "ab", "é"] + [
            f"<0x{b:02X}>" for b in range(256) if rng.random() < 0.9
        ]
        merges = [("a", "b")]
        if "<0x78>" in vocab:
            vocab.append("<0x78>a")
            merges.append(("<0x78>", "a"))
        ids = {t: i for i, t in enumerate(vocab)}
        kwargs = {"unk_token": "<unk>"} if with_unk else {}
        peer = tokenizers.Tokenizer(
            tokenizers.models.BPE(
                ids, merges, fuse_unk=fuse_unk, byte_fallback=byte_fallback, **kwargs
            )
        )
        bpe = _testing.CharMergesBpe(
            list(ids.items()), merges, 0 if with_unk else None, fuse_unk, byte_fallback
        )
        for _ in range(20):
            text = "".join(rng.choice("abéxy€😀ÿ") for _ in range(rng.randint(1, 12)))
            if peer.encode(text).ids != bpe.encode(text):
                bad.append((text, peer.encode(text).tokens, bpe.encode(text)))
    assert not bad, f"{len(bad)} differ: {bad[:5]}"
