"""Real vocabularies on slices of the real corpora, compared with the reference model.

The tokenizer.json files spell bytes in GPT-2's printable alphabet while the
tokenizer matches raw bytes only, so many pieces get id 0 there; that is the
intended behaviour and the comparison stays exact.
"""

from __future__ import annotations

import functools
import random

import pytest
import ref_bpe
from conftest import assert_decode_matches, data_file

import lexmill_core

BPE = lexmill_core.BPETokenizer

VOCABULARIES = {
    "gpt2": (("gpt2", "tokenizer.json"), BPE.from_hf_json, ref_bpe.load_hf_json),
    "gpt4o": (("gpt4o", "tokenizer.json"), BPE.from_hf_json, ref_bpe.load_hf_json),
    "cl100k": (
        ("tiktoken", "cl100k_base.tiktoken"),
        BPE.from_tiktoken_file,
        ref_bpe.load_tiktoken,
    ),
}
CORPORA = ["email.txt", "code.txt", "mixed.txt"]
WINDOW = 50_000


@functools.cache
def _load(name: str):
    parts, load, load_ref = VOCABULARIES[name]
    path = data_file(*parts)
    return load(str(path)), load_ref(path)


@pytest.fixture(scope="module", params=list(VOCABULARIES))
def vocabulary(request):
    return (request.param, *_load(request.param))


@pytest.fixture(scope="module", params=CORPORA)
def windows(request) -> list[bytes]:
    """Three slices of a corpus: its start, its middle and its end.

    Slices are cut at arbitrary byte offsets, so they may start or end inside a
    UTF-8 character; they are passed as bytes.
    """
    data = data_file("corpus", request.param).read_bytes()
    middle = len(data) // 2
    return [data[:WINDOW], data[middle : middle + WINDOW], data[-WINDOW:]]


def test_corpus_windows_match_reference(vocabulary, windows) -> None:
    _, tok, ref = vocabulary
    for text in windows:
        ids = ref.encode(text)
        assert tok.encode(text) == ids
        assert tok.count(text) == len(ids)
        assert_decode_matches(tok, ids, ref.decode(ids))


def test_corpus_lines_match_reference(vocabulary, windows) -> None:
    _, tok, ref = vocabulary
    lines = windows[1].split(b"\n")[1:-1][:500]
    for line in lines:
        ids = ref.encode(line)
        assert tok.encode(line) == ids
        # A line is valid UTF-8 here, so the str form must behave the same.
        assert tok.encode(line.decode("utf-8")) == ids


def test_decode_of_vocabulary_ids(vocabulary) -> None:
    _, tok, ref = vocabulary
    ids = sorted(ref.id_to_token)
    rng = random.Random(20240601)
    sample = rng.sample(ids, 2_000) + [-1, ids[-1] + 1, 2**31 - 1, -(2**31)]
    for i in sample:
        assert_decode_matches(tok, [i], ref.decode([i]))
    for _ in range(50):
        run = rng.sample(ids, 40)
        assert_decode_matches(tok, run, ref.decode(run))


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("gpt2", "the", [1169]),
        ("gpt2", " the", [0, 1169]),  # the blank byte is no token: only "\u0120" is
        ("gpt2", "Hello world", [15496, 0, 6894]),
    ],
)
def test_known_answers(name: str, text: str, expected: list[int]) -> None:
    tok, _ = _load(name)
    assert tok.encode(text) == expected


def test_tiktoken_vocabulary_encodes_one_id_per_byte() -> None:
    tok, _ = _load("cl100k")
    text = "Hello, wörld_ 2024!\n"
    ids = tok.encode(text)
    assert len(ids) == len(text.encode()) - 1
    assert tok.decode(ids) == text.replace("_", "")
