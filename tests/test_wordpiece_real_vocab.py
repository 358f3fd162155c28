"""WordPieceTokenizer with the real bert-base-uncased vocabulary on slices of the corpora."""

from __future__ import annotations

from pathlib import Path

import pytest
from ref_wordpiece import UNK_ID, RefWordPiece

from lexmill_core import WordPieceTokenizer

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"
BERT_VOCAB = DATA / "bert" / "vocab.txt"
CORPORA = ["email.txt", "code.txt", "mixed.txt"]

# The model's candidate loop is cubic in the word length; words longer than this make it slow
# while adding nothing that the generated tests do not already cover.
MAX_WORD = 128
WINDOWS = 12
WINDOW_LINES = 1000

pytestmark = pytest.mark.skipif(not BERT_VOCAB.is_file(), reason="bert vocab.txt not available")


@pytest.fixture(scope="module")
def bert() -> tuple[WordPieceTokenizer, RefWordPiece]:
    return WordPieceTokenizer(str(BERT_VOCAB)), RefWordPiece.from_file(BERT_VOCAB)


def corpus_slice(name: str) -> bytes:
    path = DATA / "corpus" / name
    if not path.is_file():
        pytest.skip(f"{name} not available")
    lines = path.read_bytes().splitlines(keepends=True)
    step = max(1, len(lines) // WINDOWS)
    picked: list[bytes] = []
    for first in range(0, len(lines), step):
        for line in lines[first : first + WINDOW_LINES]:
            if all(len(word) <= MAX_WORD for word in line.split()):
                picked.append(line)
    return b"".join(picked)


def test_vocab_shape(bert) -> None:
    tok, ref = bert
    assert len(ref.id_to_token) == 30522
    assert tok.decode([0, 100, 101, 102, 103, 1996]) == "[PAD] [UNK] [CLS] [SEP] [MASK] the"
    assert tok.encode("the") == [1996]


def test_decode_every_id(bert) -> None:
    tok, ref = bert
    every_id = list(range(-3, 30525))
    assert tok.decode(every_id) == ref.decode(every_id).decode("utf-8")


@pytest.mark.parametrize("name", CORPORA)
def test_corpus_slice_matches_model(bert, name: str) -> None:
    tok, ref = bert
    text = corpus_slice(name)
    expected = ref.encode(text)
    assert expected, "the slice should hold words"
    ids = tok.encode(text.decode("utf-8"))
    assert ids == expected
    assert tok.encode(text) == expected
    assert tok.count(text.decode("utf-8")) == len(expected)
    assert tok.decode(ids) == ref.decode(expected).decode("utf-8")


@pytest.mark.parametrize("name", CORPORA)
def test_corpus_lines_one_by_one(bert, name: str) -> None:
    # Line by line shows where a mismatch starts, and covers text with no trailing newline.
    tok, ref = bert
    lines = corpus_slice(name).splitlines()[:400]
    for line in lines:
        expected = ref.encode(line)
        assert tok.encode(line) == expected, line
        assert tok.count(line) == len(expected)


def test_uncased_vocab_is_not_lowercased(bert) -> None:
    tok, _ = bert
    assert tok.encode("The") == [UNK_ID]
    assert tok.encode("the The the") == [1996, UNK_ID, 1996]
