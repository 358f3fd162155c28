"""Ids identical to tiktoken's for the shipped encodings: real corpora, generated text
aimed at the pre-tokeniser's corners, and a sweep over every code point."""

from __future__ import annotations

import random
import sys

import pytest
from conftest import data_file
from peer_tiktoken import NAMES, first_difference, oracle

import lexmill

CORPORA = ["email.txt", "code.txt", "mixed.txt"]


def assert_same(name: str, text: str) -> None:
    enc = oracle(name)
    expected = enc.encode_ordinary(text)
    got = lexmill.get_encoding(name).encode_ordinary(text)
    assert got == expected, first_difference(expected, got, enc)


@pytest.mark.parametrize("corpus", CORPORA)
@pytest.mark.parametrize("name", NAMES)
def test_corpora_match_tiktoken(name: str, corpus: str) -> None:
    text = data_file("corpus", corpus).read_text(encoding="utf-8")
    enc = oracle(name)
    tok = lexmill.get_encoding(name)
    expected = enc.encode_ordinary(text)
    got = tok.encode_ordinary(text)
    assert got == expected, first_difference(expected, got, enc)
    assert tok.count(text, disallowed_special=()) == len(expected)


# Fragments that sit on the pre-tokenisers' edges: letter case classes, marks,
# contractions in odd spellings (long s, Kelvin sign), digit runs, every kind of
# blank and line break, and punctuation next to all of them.
FRAGMENTS = [
    "hello",
    "World",
    "HELLO",
    "camelCase",
    "ABCdef",
    "aBc",
    "x",
    "Ǆemal",
    "ǅx",
    "ǈ",
    "ﬁ",
    "'s",
    "'S",
    "'t",
    "'T",
    "'re",
    "'RE",
    "'Re",
    "'ve",
    "'m",
    "'M",
    "'ll",
    "'LL",
    "'d",
    "'D",
    "'ſ",
    "'K",
    "'\u212a",
    "'",
    "''",
    "’s",
    "\u212a",
    "ſ",
    "İ",
    "ß",
    "ẞ",
    "0",
    "7",
    "42",
    "123",
    "2024",
    "1234567",
    "٣٤٥",
    "²",
    "Ⅻ",
    "½",
    "𝟙𝟚",
    " ",
    "  ",
    "   ",
    "\t",
    "\n",
    "\r",
    "\r\n",
    "\n\n",
    " \n ",
    "\v",
    "\f",
    "\x85",
    "\xa0",
    "\u2000",
    "\u2028",
    "\u2029",
    "\u3000",
    "\u200b",
    "\ufeff",
    ".",
    ",",
    "!?",
    "...",
    "/",
    "//",
    "://",
    "-",
    "_",
    "__init__",
    "#",
    "@",
    "$5",
    "€",
    "(",
    ")",
    "[]",
    "{}",
    "<|",
    "|>",
    "\\",
    '"',
    "`",
    "é",
    "e\u0301",
    "ñ",
    "Ω",
    "ω",
    "Привет",
    "мир",
    "中文",
    "日本語",
    "한국어",
    "עברית",
    "العربية",
    "हिन्दी",
    "ไทย",
    "ü",
    "̀",
    "a̐",
    "\u0301x",
    "🙂",
    "👍🏽",
    "👨‍👩‍👧",
    "🇫🇷",
    "\U0001f600",
    "\U000e0041",
    "\ue000",
    "\U0010fffd",
    "\x00",
    "\x1b",
    "\x7f",
]


def generated_texts(seed: int, count: int) -> list[str]:
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        parts = rng.choices(FRAGMENTS, k=rng.randint(1, 24))
        texts.append("".join(parts))
    return texts


@pytest.mark.parametrize("name", NAMES)
def test_generated_text_matches_tiktoken(name: str) -> None:
    enc = oracle(name)
    tok = lexmill.get_encoding(name)
    texts = generated_texts(1234, 4000)
    expected = enc.encode_ordinary_batch(texts)
    got = tok.encode_ordinary_batch(texts)
    for text, e, g in zip(texts, expected, got, strict=True):
        assert g == e, f"{text!r}: {first_difference(e, g, enc)}"


# Long runs, where merge order decides everything and the peer's merge loop is
# quadratic; kept to a size the peer finishes quickly.
RUNS = [
    "a" * 3000,
    "ab" * 1500,
    "ACGT" * 800,
    "1" * 3000,
    " " * 3000,
    "\n" * 3000,
    "!" * 3000,
    "é" * 1500,
    "中" * 1000,
    " a" * 1500,
    "x" + " " * 2999 + "y",
    "".join(random.Random(5).choices("ACGT", k=3000)),
    "".join(random.Random(6).choices("abc", k=3000)),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("text", RUNS, ids=lambda t: f"{t[:4]!r}x{len(t)}")
def test_long_runs_match_tiktoken(name: str, text: str) -> None:
    assert_same(name, text)


# Every code point in a few contexts, many code points to a string, so that the
# sweep costs a handful of calls per encoding.
CONTEXTS = ["{c}", " {c}a", "A{c}'s1", "\n{c} "]
SWEEP_END = 0x32400  # planes 0-3 hold every assigned code point but tags


def code_points() -> list[str]:
    cps = [cp for cp in range(SWEEP_END) if not 0xD800 <= cp <= 0xDFFF]
    cps += list(range(0xE0000, 0xE0200)) + [0xF0000, 0xFFFFD, 0x100000, 0x10FFFD]
    return [chr(cp) for cp in cps]


@pytest.mark.parametrize("name", NAMES)
def test_every_code_point_matches_tiktoken(name: str) -> None:
    enc = oracle(name)
    tok = lexmill.get_encoding(name)
    chars = code_points()
    step = 4096
    texts = [
        "".join(ctx.format(c=c) for c in chars[i : i + step])
        for ctx in CONTEXTS
        for i in range(0, len(chars), step)
    ]
    expected = enc.encode_ordinary_batch(texts)
    got = tok.encode_ordinary_batch(texts)
    for text, e, g in zip(texts, expected, got, strict=True):
        assert g == e, (
            f"code points U+{ord(text[0]):04X}.. in context: {first_difference(e, g, enc)}"
        )


def test_patterns_and_specials_match_the_published_table() -> None:
    import json

    from lexmill.models import ENCODINGS

    table = json.loads(data_file("tiktoken", "patterns.json").read_text())
    for name, spec in ENCODINGS.items():
        if name not in table:
            # Newer than the published table: o200k_harmony splits as o200k_base does (its
            # special tokens are compared with tiktoken's own in test_models).
            assert spec.pattern == table["o200k_base"]["pat_str"]
            continue
        assert spec.pattern == table[name]["pat_str"]
        assert spec.special_tokens == table[name]["special_tokens"]


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
