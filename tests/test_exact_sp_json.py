"""SentencePiece-shaped tokenizer.json pipelines (Mistral, Llama 2, Gemma), against tokenizers.

The corpora, every Unicode category and the code point sweeps run in test_exact_hf.py
with the other real files; here are the cases these shapes add: the leading blank that
Metaspace does not double, the text of added tokens (split out before normalizing, so the
legacy shape's Prepend comes again after each), the word-start marker itself, characters
that only byte fallback can spell, and long inputs that the word cut keeps linear.
"""

from __future__ import annotations

import json

import pytest
from conftest import data_file, run_isolated

import lexmill

tokenizers = pytest.importorskip("tokenizers")

FILES = [
    "mistral-v1-legacy",
    "mistral-v1-metaspace",
    "mistral-v3-legacy",
    "mistral-v3-metaspace",
    "mistral-v3-idorder",
    "gemma-shape",
]

TEXTS = [
    "",
    " ",
    "  ",
    "\u2581",
    "\u2581\u2581x",
    " x",
    "x ",
    "   dogma",
    "\t\n \u3000x",
    "\u2581\u2581 \u2581",
    "<s>",
    "<s>hello",
    "hello<s>",
    "[INST] </s>",
    "[INST]hello[/INST] world",
    "a[INST]b",
    "[REFERENCE_DOC_3]x",
    "<unk> <pad>",
    "\U0010fffd\U000e0041 \x00\x7f",
    "caf\u00e9 e\u0301 \ud55c\uad6d\uc5b4 \U0001f469\u200d\U0001f4bb",
    "com  Thu",
]


@pytest.fixture(scope="module", params=FILES)
def pair(request: pytest.FixtureRequest) -> tuple[lexmill.Tokenizer, object]:
    path = data_file("sp", request.param + ".json")
    return lexmill.Tokenizer.from_file(path), tokenizers.Tokenizer.from_file(str(path))


def test_shape_specific_texts_equal_peer(pair) -> None:
    tok, peer = pair
    for text in TEXTS:
        ids = peer.encode(text, add_special_tokens=False).ids
        assert tok.encode(text) == ids, repr(text)
        assert tok.count(text) == len(ids)
        assert tok.decode(ids) == peer.decode(ids, skip_special_tokens=False), repr(text)


def test_add_special_tokens_follows_the_template(pair) -> None:
    tok, peer = pair
    for text in ["hello", " world", ""]:
        want = peer.encode(text, add_special_tokens=True).ids
        assert tok.encode(text, add_special_tokens=True) == want, repr(text)


def test_long_runs_stay_linear_in_child_process() -> None:
    """One piece of a megabyte (no word starts), a megabyte of word starts, and characters
    that fall back to four bytes each: exact on a prefix the peer can do, and done in time."""
    path = data_file("sp", "mistral-v3-metaspace.json")
    out = run_isolated(
        """
        import sys, lexmill, tokenizers
        tok = lexmill.Tokenizer.from_file(sys.argv[1])
        peer = tokenizers.Tokenizer.from_file(sys.argv[1])
        n = 1 << 20
        texts = ["a" * n, " " * n, "\\u2581" * n, "\\U0010fffd" * (n // 4), "x\\u2581" * (n // 2)]
        ok = []
        for t in texts:
            tok.count(t)
            head = t[:30000]
            ok.append(tok.encode(head) == peer.encode(head, add_special_tokens=False).ids)
        print(ok)
        """,
        [str(path)],
        timeout=600,
    )
    assert out == [True] * 5


def _with_model(**changes: object) -> bytes:
    doc = json.loads(data_file("sp", "mistral-v1-legacy.json").read_text(encoding="utf-8"))
    doc["model"].update(changes)
    return json.dumps(doc).encode()


def test_a_vocabulary_whose_tokens_span_a_word_start_is_merged_whole() -> None:
    """A token with the marker after another character can join across it: the engine
    must then merge the stretch whole, as the peer does, not word by word."""
    doc = json.loads(data_file("sp", "mistral-v1-legacy.json").read_text(encoding="utf-8"))
    vocab = doc["model"]["vocab"]
    vocab["e\u2581"] = max(vocab.values()) + 1
    doc["model"]["merges"].insert(0, ["e", "\u2581"])
    data = json.dumps(doc).encode()
    tok = lexmill.Tokenizer.from_hf_json_bytes(data)
    peer = tokenizers.Tokenizer.from_str(data.decode())
    for text in ["the end of the line", "see  me", "e e e"]:
        want = peer.encode(text, add_special_tokens=False).ids
        assert vocab["e\u2581"] in want
        assert tok.encode(text) == want


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (_with_model(dropout=0.1), "dropout"),
        (_with_model(continuing_subword_prefix="##"), "continuing_subword_prefix"),
    ],
)
def test_options_not_run_exactly_are_refused(data: bytes, message: str) -> None:
    with pytest.raises(RuntimeError, match=message):
        lexmill.Tokenizer.from_hf_json_bytes(data)
