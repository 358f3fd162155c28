"""Inputs shared by the SentencePiece model tests: corpus lines, text from every Unicode general
category with whitespace runs and blanks at both ends, every code point in context, and runs of
the `▁` character that SentencePiece writes for a space."""

from __future__ import annotations

import random

import pytest
from conftest import data_file

unicodedata2 = pytest.importorskip("unicodedata2")

CORPORA = ["email.txt", "code.txt", "mixed.txt"]


def corpus_lines(name: str) -> list[str]:
    return data_file("corpus", name).read_text(encoding="utf-8").split("\n")


def _by_category() -> dict[str, list[str]]:
    by_cat: dict[str, list[str]] = {}
    for cp in range(0x110000):
        if not 0xD800 <= cp < 0xE000:
            by_cat.setdefault(unicodedata2.category(chr(cp)), []).append(chr(cp))
    return by_cat


def category_texts(seed: int = 18) -> list[str]:
    """Strings of every general category, glued with blanks and letters, some with leading or
    trailing whitespace runs."""
    by_cat = _by_category()
    rng = random.Random(seed)
    cats = sorted(by_cat)
    glue = ["", " ", "  ", "   ", "\t", "\n", "a", "A", "1", ".", "\u00a0", "\u3000", "\u2581"]
    texts = []
    for cat in cats:
        chars = rng.sample(by_cat[cat], min(len(by_cat[cat]), 200))
        texts.append("".join(chars))
        texts.append(" ".join(chars[:60]))
        for _ in range(25):
            body = "".join(
                rng.choice(chars if rng.random() < 0.6 else by_cat[rng.choice(cats)])
                + rng.choice(glue)
                for _ in range(rng.randint(1, 14))
            )
            texts.append(rng.choice(["", " ", "  ", "\t"]) + body + rng.choice(["", " ", "   "]))
    return texts


CONTEXTS = ["{c}", " {c}a", "x{c}{c} 1"]


def code_point_texts(per_text: int = 64) -> list[str]:
    """Every code point (surrogates aside) in three contexts, `per_text` to a string."""
    chars = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
    return [
        "".join(ctx.format(c=c) for c in chars[i : i + per_text])
        for ctx in CONTEXTS
        for i in range(0, len(chars), per_text)
    ]


def metaspace_texts() -> list[str]:
    """`▁` alone, in runs, beside spaces and words."""
    out = []
    for n in range(1, 20):
        out += ["\u2581" * n, "a" + "\u2581" * n + "b", " " * n + "\u2581", "\u2581 " * n]
    out += ["\u2581hello", "hello\u2581", "\u2581\u2581 \u2581x", " \u2581 ", "\u2581\u2581\u2581."]
    return out


def hmm_texts() -> list[str]:
    """Runs where the two libraries' Unigram sums differ in the last bit."""
    out = []
    for ch in "m_~03)*-=.!ab":
        for n in range(1, 24):
            out += [ch * n, "h" + ch * n + ".", f"x {ch * n} y"]
    return out
