"""Byte-rank merging on generated vocabularies, checked against tiktoken built on the
same ranks: short and long pieces, vocabularies that rank every token after its parts
(as trained ones do) and vocabularies that do not."""

from __future__ import annotations

import base64
import random

import pytest
import tiktoken

import lexmill
from lexmill.models import ENCODINGS

GPT2 = ENCODINGS["r50k_base"].pattern


def trained_vocab(rng: random.Random, alphabet: str, merges: int) -> dict[bytes, int]:
    """Ranks as training makes them: each new token joins two earlier ones."""
    ranks = {bytes([b]): b for b in range(256)}
    pool = [c.encode() for c in alphabet]
    while len(ranks) < 256 + merges:
        tok = rng.choice(pool) + rng.choice(pool)
        if len(tok) <= 12 and tok not in ranks:
            ranks[tok] = len(ranks)
            pool.append(tok)
    return ranks


def shuffled_vocab(rng: random.Random, alphabet: str, merges: int) -> dict[bytes, int]:
    """Tokens with ranks in no particular order: a token may rank before its parts."""
    tokens = list(trained_vocab(rng, alphabet, merges))[256:]
    order = list(range(256, 256 + len(tokens)))
    rng.shuffle(order)
    ranks = {bytes([b]): b for b in range(256)}
    ranks.update(zip(tokens, order, strict=True))
    return ranks


def build(ranks: dict[bytes, int]) -> tuple[lexmill.Tokenizer, tiktoken.Encoding]:
    data = b"".join(
        base64.b64encode(t) + b" %d\n" % r for t, r in sorted(ranks.items(), key=lambda kv: kv[1])
    )
    ours = lexmill.Tokenizer.from_tiktoken_bytes(data, "gpt2", special_tokens={})
    peer = tiktoken.Encoding("generated", pat_str=GPT2, mergeable_ranks=ranks, special_tokens={})
    return ours, peer


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("make", [trained_vocab, shuffled_vocab])
def test_generated_vocabularies_match_tiktoken(make, seed) -> None:
    rng = random.Random(seed)
    alphabet = "ab" if seed % 2 else "abcd"
    ours, peer = build(make(rng, alphabet, 40 + 30 * seed))
    # One pre-token per text (letters only), from one byte to well past the
    # length where merging switches method.
    texts = [
        "".join(rng.choices(alphabet, k=rng.choice([1, 2, 3, 7, 8, 16, 17, 30, 127, 128, 129, 200, 1500])))
        for _ in range(300)
    ]
    texts += [alphabet[0] * 2000, (alphabet[:2] * 1000), alphabet * 500]
    for text in texts:
        assert ours.encode_ordinary(text) == peer.encode_ordinary(text), text


def test_token_ranked_before_its_parts() -> None:
    # "abab" ranks before "ab": merging "ab" first creates a pair of lower rank.
    ranks = {bytes([b]): b for b in range(256)}
    ranks.update({b"abab": 256, b"ab": 300, b"ababab": 257})
    ours, peer = build(ranks)
    for n in (3, 40, 41, 500):
        text = "ab" * n
        assert ours.encode_ordinary(text) == peer.encode_ordinary(text)
