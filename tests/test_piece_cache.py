"""The memory of pieces across calls: it never changes an id, whatever its size, however
many threads share it, and however the texts are crafted; and it stays within its bound."""

from __future__ import annotations

import random
import threading

import pytest
from conftest import data_file, needs_plain_memory, run_isolated
from peer_tiktoken import oracle

import lexmill


def _fresh(name: str) -> lexmill.Tokenizer:
    """A tokenizer of its own: get_encoding hands every caller the one shared instance,
    and with it its cache."""
    return lexmill.Tokenizer.from_file(data_file("tiktoken", name + ".tiktoken"))


def _texts(seed: int) -> list[str]:
    rng = random.Random(seed)
    words = ["the", " the", " cat", "caf\u00e9", " \u65e5\u672c", "12345", "  ", "\n", "ing", "'s"]
    words += [
        "".join(rng.choice("abcdefghij\u00e9\u0436 ") for _ in range(rng.randint(1, 20)))
        for _ in range(300)
    ]
    # Pieces past 16 bytes, some past the 64 bytes and the 12 ids the cache keeps.
    cyrillic = "".join(chr(c) for c in range(0x430, 0x450))
    words += [
        " " + "".join(rng.choice(cyrillic) for _ in range(rng.randint(8, 40))) for _ in range(100)
    ]
    words += [
        "".join(chr(rng.randint(0x4E00, 0x9FFF)) for _ in range(rng.randint(5, 30)))
        for _ in range(100)
    ]
    words += [" " + rng.choice("ab") * rng.randint(17, 80) for _ in range(30)]
    # Pieces of up to 16 bytes that are many ids: up to nine fit a short slot.
    thai = "".join(chr(c) for c in range(0x0E01, 0x0E2F))
    words += [
        rng.choice(["", " "]) + "".join(rng.choice(thai) for _ in range(rng.randint(2, 5)))
        for _ in range(100)
    ]
    return ["".join(rng.choice(words) for _ in range(rng.randint(0, 60))) for _ in range(3000)]


@pytest.mark.parametrize(
    "make",
    [
        lambda: _fresh("o200k_base"),
        lambda: lexmill.Tokenizer.from_file(data_file("hf", "cl100k-llama3.json")),
        lambda: lexmill.Tokenizer.from_file(data_file("hf", "bert-base-uncased.json")),
        lambda: lexmill.Tokenizer.from_file(data_file("sp", "mistral-v3-metaspace.json")),
    ],
    ids=["o200k", "llama3", "bert", "mistral"],
)
def test_ids_do_not_depend_on_the_cache(make) -> None:
    texts = _texts(1)
    off = make()
    off.piece_cache_bytes = 0
    want = [off.encode(t) for t in texts]
    for size in (64, 4096, 1 << 22):
        tok = make()
        tok.piece_cache_bytes = size
        # Twice: the second pass reads what the first one left.
        for _ in range(2):
            assert [tok.encode(t) for t in texts] == want
        assert tok.encode_batch(texts, num_threads=4) == want
        assert tok.count_batch(texts, num_threads=4) == [len(w) for w in want]


def test_threads_sharing_one_small_cache_get_the_same_ids() -> None:
    """A cache of 64 slots: writers overwrite each other's slots all the time."""
    tok = _fresh("o200k_base")
    tok.piece_cache_bytes = 64 * 64
    texts = _texts(2)
    ref = _fresh("o200k_base")
    ref.piece_cache_bytes = 0
    want = [ref.encode(t) for t in texts]
    errors: list[int] = []

    def work(k: int) -> None:
        order = list(range(len(texts)))
        random.Random(k).shuffle(order)
        for i in order:
            if tok.encode(texts[i]) != want[i]:
                errors.append(i)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize(
    ("asked", "got"),
    [
        (0, 0),
        (63, 0),
        (64, 64),
        (1151, 512),
        (1152, 1024 + 128),
        (5000, 4096 + 512),
        (1 << 40, (1 << 26) + (1 << 23)),
    ],
)
def test_the_bound_is_a_power_of_two_of_slots(asked: int, got: int) -> None:
    """64-byte slots for pieces of up to 16 bytes, and from 16 of those up a 128-byte
    slot beside every 16 for longer pieces."""
    tok = _fresh("r50k_base")
    assert tok.piece_cache_bytes == (1 << 22) + (1 << 19)
    tok.piece_cache_bytes = asked
    assert tok.piece_cache_bytes == got
    with pytest.raises(ValueError):
        tok.piece_cache_bytes = -1


@needs_plain_memory
def test_distinct_pieces_stay_within_the_bound_in_child_process() -> None:
    """Forty megabytes of pieces that never repeat: resident memory grows by the bound at
    most; after a smaller bound it grows no further, however much more is counted."""
    out = run_isolated(
        """
        import random, sys, lexmill
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        tok = lexmill.Tokenizer.from_bytes(
            open(sys.argv[1], "rb").read(), pattern="o200k_base"
        )
        tok.piece_cache_bytes = 1 << 22
        rng = random.Random(0)
        def text():
            return " ".join("%x" % rng.getrandbits(48) for _ in range(80000))
        base = rss()
        for _ in range(40):
            tok.count(text())
        grown = rss() - base
        tok.piece_cache_bytes = 1 << 12
        for _ in range(20):
            tok.count(text())
        print([grown, rss() - base - grown])
        """,
        [str(data_file("tiktoken", "o200k_base.tiktoken"))],
        timeout=600,
    )
    grown, more = out
    assert grown < (1 << 22) + (24 << 20)
    assert more < 8 << 20


@needs_plain_memory
def test_sessions_kept_between_calls_keep_little_in_child_process() -> None:
    """A tokenizer keeps per-thread state between calls; long pieces merged by a batch
    on eight threads must not leave their buffers behind in it."""
    out = run_isolated(
        """
        import ctypes, gc, lexmill
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        tok = lexmill.get_encoding("cl100k_base")
        tok.count("warm up " * 1000)
        texts = [c * (6 << 20) for c in "xqzjkvwy"]
        base = rss()
        for _ in range(2):
            tok.count_batch(texts, num_threads=8)
            tok.encode_batch(texts[:2], num_threads=2)
        gc.collect()
        ctypes.CDLL(None).malloc_trim(0)
        print(rss() - base)
        """,
        [],
        timeout=600,
    )
    assert out < 24 << 20


@pytest.mark.parametrize("cache", [0, 1 << 22])
def test_more_distinct_pieces_than_a_call_remembers(cache) -> None:
    """Sixty thousand distinct words, each several times, in calls long and short: the
    per-call memo stops growing part way, and what it no longer learns is merged again
    or found in the piece cache, never taken from a wrong slot."""
    rng = random.Random(7)
    words = [
        " " + "".join(rng.choice("bcdfghjklmnpqrstvwxz") for _ in range(6)) for _ in range(60_000)
    ]
    text = "".join(rng.choice(words) for _ in range(300_000))
    tok = _fresh("o200k_base")
    tok.piece_cache_bytes = cache
    want = oracle("o200k_base").encode(text, disallowed_special=())
    assert tok.encode(text) == want
    chunks = [text[i : i + 20_000] for i in range(0, len(text), 20_000)]
    assert tok.encode_batch(chunks, num_threads=4) == [
        oracle("o200k_base").encode(c, disallowed_special=()) for c in chunks
    ]
