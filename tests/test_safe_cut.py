"""Cuts that a tokenizer reports as safe: the counts of the pieces add up to the count of
the whole, checked with the peers on generated text for every kind of pipeline.

Each tokenizer names its own cuts (``Tokenizer.safe_cut``) and the command line counts
large inputs in pieces cut there. Texts are built from fragments that sit around the
candidate places (line feeds after visible characters, words, blanks, and the
pipeline's own added tokens), so most texts hold several candidates for the rule to
judge; every text is cut at all its cuts at once, as a long input is.
"""

from __future__ import annotations

import json
import random

import pytest
from conftest import data_file
from peer_tiktoken import oracle
from test_exact_hf import GPT2_REGEX, GPT2_SPLIT, added, byte_level, small_doc

import lexmill
from lexmill.cli._counting import count_bytes
from lexmill.cli._tokenizers import ExactCounter

tokenizers = pytest.importorskip("tokenizers")

FRAGMENTS = [
    "\n", "-\n", ".\n", "a\n", "\u00e9\n", "\u4e2d\n", "\u3000\n", "\u00a0\n", " ", "  ",
    "\t", "abc", "Word", "7", " x", "\n\n", "-", ".", "ab", "hello", " world", "\r\n",
    "e\u0301", "\u212a",
]  # fmt: skip


def texts_for(extra: list[str], seed: int, n: int = 400) -> list[str]:
    rng = random.Random(seed)
    pool = FRAGMENTS + extra
    texts = ["-\n" * 50 + ".\nabc\n", "x\nab\n ab\n\nab", "é\n7 x\n  y\nz"]
    texts += ["".join(rng.choices(pool, k=rng.randint(2, 40))) for _ in range(n)]
    return texts


def cuts_of(tok: lexmill.Tokenizer, data: bytes) -> list[int]:
    cuts, start = [], 0
    while (cut := tok.safe_cut(data, start)) is not None:
        assert start < cut <= len(data)
        cuts.append(cut)
        start = cut
    return cuts


def pieces(data: bytes, cuts: list[int]) -> list[str]:
    bounds = [0, *cuts, len(data)]
    return [data[a:b].decode("utf-8") for a, b in zip(bounds, bounds[1:], strict=False)]


def check_cuts(tok: lexmill.Tokenizer, count_many, texts: list[str]) -> int:
    """Asserts that every text's pieces add up; returns how many cuts were found."""
    found = 0
    for text in texts:
        data = text.encode("utf-8")
        cuts = cuts_of(tok, data)
        found += len(cuts)
        if not cuts:
            continue
        parts = pieces(data, cuts)
        whole, *counts = count_many([text, *parts])
        assert sum(counts) == whole, parts
        assert tok.count_ordinary(text) == whole
    return found


def hf_counter(peer):
    return lambda texts: [len(e.ids) for e in peer.encode_batch(texts, add_special_tokens=False)]


# --------------------------------------------------------------------------
# tiktoken encodings


@pytest.mark.parametrize("name", ["r50k_base", "cl100k_base", "o200k_base"])
def test_encodings(name: str) -> None:
    tok, peer = lexmill.get_encoding(name), oracle(name)
    found = check_cuts(
        tok, lambda texts: [len(ids) for ids in peer.encode_ordinary_batch(texts)], texts_for([], 1)
    )
    assert found > 100


# --------------------------------------------------------------------------
# tokenizer.json pipelines: crafted for each option that reaches across a line feed


def _split_prefix() -> dict:
    split = GPT2_SPLIT | {"pattern": {"Regex": GPT2_REGEX}}
    return small_doc(
        pre_tokenizer={
            "type": "Sequence",
            "pretokenizers": [split, byte_level(use_regex=False, add_prefix_space=True)],
        }
    )


CRAFTED = {
    "plain": (small_doc(), True),
    "prefix": (small_doc(pre_tokenizer=byte_level(add_prefix_space=True)), True),
    "split-prefix": (_split_prefix(), True),
    "no-regex": (small_doc(pre_tokenizer=byte_level(use_regex=False)), False),
    "lstrip-word": (small_doc(added_tokens=[added("abc", 0, lstrip=True)]), True),
    "lstrip-blank-word": (small_doc(added_tokens=[added(" x", 0, lstrip=True)]), True),
    "rstrip": (small_doc(added_tokens=[added("-", 0, rstrip=True)]), True),
    "line-feed-word": (small_doc(added_tokens=[added(".\nabc", 0), added("\nab", 0)]), True),
    "single-word-line-feed": (
        small_doc(added_tokens=[added("a\n", 0, single_word=True)]),
        True,
    ),
    "nfc-normalized": (
        small_doc(
            normalizer={"type": "NFC"},
            added_tokens=[added("\u00e9\n", 0, normalized=True), added("Word", 0, normalized=True)],
        ),
        False,
    ),
    "nfc-normalized-lstrip": (
        small_doc(
            normalizer={"type": "NFC"},
            added_tokens=[added("abc", 0, normalized=True, lstrip=True)],
        ),
        True,
    ),
}


@pytest.mark.parametrize("name", CRAFTED)
def test_crafted_pipelines(name: str) -> None:
    doc, has_cuts = CRAFTED[name]
    data = json.dumps(doc)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data.encode())
    peer = tokenizers.Tokenizer.from_str(data)
    extra = [t["content"] for t in doc["added_tokens"]]
    found = check_cuts(tok, hf_counter(peer), texts_for(extra, 2))
    assert (found > 0) == has_cuts


REAL = ["hf/gpt2.json", "hf/cl100k-llama3.json", "hf/cl100k-qwen2.json", "gpt4o/tokenizer.json"]


@pytest.mark.parametrize("path", REAL)
@pytest.mark.parametrize("prefix", [False, True], ids=["as-shipped", "add-prefix-space"])
def test_real_files(path: str, prefix: bool) -> None:
    doc = json.loads(data_file(*path.split("/")).read_text(encoding="utf-8"))
    if prefix:
        if doc["pre_tokenizer"]["type"] != "ByteLevel":
            pytest.skip("the prefix blank is ByteLevel's option")
        doc["pre_tokenizer"]["add_prefix_space"] = True
    data = json.dumps(doc)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data.encode())
    peer = tokenizers.Tokenizer.from_str(data)
    extra = [t["content"] for t in doc["added_tokens"][:20]]
    assert check_cuts(tok, hf_counter(peer), texts_for(extra, 3, 200)) > 0


# --------------------------------------------------------------------------
# BERT


@pytest.mark.parametrize(
    "tokens",
    [
        [],
        [added("[X]", 0)],
        [added("[y]", 0, normalized=True)],
        [added("a b", 0, normalized=True)],
        [added("ab", 0, lstrip=True)],
    ],
    ids=["plain", "raw-token", "normalized-token", "normalized-blank", "lstrip"],
)
def test_bert(tmp_path, tokens: list[dict]) -> None:
    path = tmp_path / "vocab.txt"
    words = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a", "ab", "##c", "word", "-", "."]
    path.write_text("\n".join(words + ["hello", "x", "7", "##b", "\u00e9"]) + "\n")
    doc = json.loads(lexmill.Tokenizer.from_vocab_txt(path)._core.hf_json())
    doc["added_tokens"] += [t | {"id": 100 + i} for i, t in enumerate(tokens)]
    data = json.dumps(doc)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data.encode())
    peer = tokenizers.Tokenizer.from_str(data)
    extra = [t["content"] for t in tokens] + ["[CLS]", "Word"]
    found = check_cuts(tok, hf_counter(peer), texts_for(extra, 4))
    assert (found > 0) == (tokens != [added("a b", 0, normalized=True)])


def test_bert_real_file() -> None:
    path = data_file("hf", "bert-base-uncased.json")
    tok = lexmill.Tokenizer.from_file(path)
    peer = tokenizers.Tokenizer.from_file(str(path))
    assert check_cuts(tok, hf_counter(peer), texts_for(["[CLS]", "[MASK]"], 5, 200)) > 0


# --------------------------------------------------------------------------
# The command line counts in pieces cut by the tokenizer's rule


@pytest.mark.parametrize("name", ["prefix", "lstrip-word", "line-feed-word", "plain"])
def test_command_line_pieces_add_up(name: str) -> None:
    doc, _ = CRAFTED[name]
    data = json.dumps(doc)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data.encode())
    peer = tokenizers.Tokenizer.from_str(data)
    text = "-\n" * 600_000 + ".\nabc\n" + "ab\nabc word\n" * 20_000
    expected = len(peer.encode(text, add_special_tokens=False).ids)
    assert count_bytes(ExactCounter(tok), text.encode(), size=4096) == expected


def test_command_line_reproduction_with_gpt2_and_a_prefix_blank() -> None:
    doc = json.loads(data_file("hf", "gpt2.json").read_text(encoding="utf-8"))
    doc["pre_tokenizer"]["add_prefix_space"] = True
    data = json.dumps(doc)
    tok = lexmill.Tokenizer.from_hf_json_bytes(data.encode())
    text = "-\n" * 600_000 + ".\nabc\n"
    expected = len(tokenizers.Tokenizer.from_str(data).encode(text, add_special_tokens=False).ids)
    assert expected == 1_200_004
    assert count_bytes(ExactCounter(tok), text.encode()) == expected
